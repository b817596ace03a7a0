// The agent as a child process for black-box tests and benchmarks (HAND_HARNESS_PATH names the
// executable): starts hand-harness with its own environment, its output in files, and makes sure
// it is gone when the test ends (SIGKILL and reaped in the destructor if it is still running), so
// no test leaves a process behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_env.hpp"

#include "temp_dir.hpp"

extern char** environ;

namespace tolvane::testing {

// Variables the tests set themselves; inherited values would change what the agent does.
inline bool is_agent_variable(std::string_view entry) {
  for (std::string_view name : {"TOLVANE_HAND_DIR=", "TOLVANE_HAND_SERVER=", "TOLVANE_TEST_TIME_SCALE="}) {
    if (entry.substr(0, name.size()) == name) return true;
  }
  return false;
}

class HarnessProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts hand-harness with `args`; stdout and stderr go to files in `log_dir`.
  HarnessProcess(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& log_dir)
      : out_(log_dir / ("harness-" + std::to_string(++counter()) + ".out")), err_(out_.string() + ".err") {
    std::vector<std::string> argv_s{HAND_HARNESS_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      bool overridden = false;
      for (const auto& [k, v] : env) overridden = overridden || entry.substr(0, k.size() + 1) == k + "=";
      if (!is_agent_variable(entry) && !overridden) env_s.emplace_back(entry);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~HarnessProcess() { kill_now(); }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  pid_t pid() const { return pid_; }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // The wait status once the process has ended within `limit`; none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    wait_until([&] { return reap(WNOHANG); }, limit);
    return status_;
  }

  void kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    reap(0);
  }

  std::string output() const { return read(out_); }
  std::string errors() const { return read(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool running() const { return pid_ > 0 && !status_; }
  bool reap(int flags) {
    if (!running()) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, flags);
    if (r == pid_) {
      status_ = st;
      return true;
    }
    return false;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline nlohmann::json read_json_file(const std::filesystem::path& p) {
  return nlohmann::json::parse(read_file(p), nullptr, /*allow_exceptions=*/false);
}


}  // namespace tolvane::testing
