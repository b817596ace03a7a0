// What a hostile or careless service costs the agent process (hand-harness), in memory and time,
// against the agent's own idle figures measured in the same process just before:
//
//   stalled flood   the service stops reading and sends 25 calls whose answers are large (an
//                   unknown operation name of 4 MiB; then reads of a 1 MiB file whose text the
//                   answer escapes to 6 MiB), then reads again: the peak resident memory above the
//                   idle peak (goal: under 150 MiB), and whether every call is answered
//   large write     one 60 MB `write` message followed by a ping: the peak above idle as a ratio to
//                   the message's size (goal: at most 2), and the time from the ping's sending to
//                   its answer (goal: under 0.5 s)
//   rename flood    100,000 `renamed` messages as fast as the link takes them: how long after the
//                   last one was sent the configuration file holds the last name, and the synced
//                   saves per message (goal: far below one)
//
// Peaks are the kernel's high-water mark of the process's resident memory (VmHWM), so nothing is
// sampled and no peak is missed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "fake_service.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using tolvane::testing::FakeService;
using tolvane::testing::HarnessProcess;
using tolvane::testing::TempDir;
using tolvane::testing::TunnelConn;

constexpr double MiB = 1024.0 * 1024.0;

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), as MiB; -1 when unreadable.
double status_mib(pid_t pid, const char* field) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(st, line);) {
    if (line.rfind(want, 0) == 0) return std::stod(line.substr(want.size())) / 1024.0;
  }
  return -1;
}

// Waits until the process's resident memory has not grown for `quiet`, at most `limit`.
void wait_settled(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  double last = status_mib(pid, "VmRSS");
  auto still_since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const double now = status_mib(pid, "VmRSS");
    if (now > last + 0.5) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= quiet) {
      return;
    }
  }
}

struct Agent {
  TempDir tmp;
  TempDir files;
  FakeService service;
  std::unique_ptr<HarnessProcess> process;
  std::shared_ptr<TunnelConn> conn;

  explicit Agent(FakeService::Options o = {}) : service(o) {
    service.auto_hello_ok("dev-1", "bench");
    json config = {{"server", service.base_url()},
                   {"token", "t"},
                   {"machine_id", "0123456789abcdef0123456789abcdef"},
                   {"roots", json::array({{{"path", files.path().string()}, {"write", true}}})}};
    std::ofstream(tmp / "config.json") << config.dump();
  }
  bool start() {
    process = std::make_unique<HarnessProcess>(std::vector<std::string>{"--dir", tmp.path().string()},
                                               HarnessProcess::Env{}, tmp.path());
    if (!tolvane::testing::wait_until([&] { return process->output() == "running\n"; })) return false;
    conn = service.wait_connection();
    if (!conn || !conn->wait_for_type("info")) return false;
    // Start-up work done, the pool's threads from the hello idle again.
    wait_settled(process->pid(), 500ms, 5s);
    return true;
  }
  ~Agent() {
    if (process) {
      process->signal(SIGTERM);
      (void)process->wait_exit(10s);
    }
  }
  double hwm() const { return status_mib(process->pid(), "VmHWM"); }
  double rss() const { return status_mib(process->pid(), "VmRSS"); }
};

void stalled_flood(const char* label, const std::function<std::string(int)>& call, Agent& a) {
  const double idle = a.hwm();
  a.conn->pause_reading();
  for (int i = 1; i <= 25; ++i) a.conn->send_text(call(i));
  wait_settled(a.process->pid(), 1500ms, 20s);
  const double stalled = a.hwm();
  a.conn->resume_reading();
  int answered = 0;
  while (answered < 25 && a.conn->wait_for_type("result", 60s)) ++answered;
  a.conn->send_json({{"t", "ping"}});
  const bool pong = a.conn->wait_for_type("pong", 20s).has_value();
  std::printf("  %-28s idle peak %6.1f MiB   peak above idle %6.1f MiB (while stalled %6.1f)   answered %d/25%s\n",
              label, idle, a.hwm() - idle, stalled - idle, answered, pong ? "" : "   NO PONG");
}

void large_write() {
  Agent a;
  if (!a.start()) {
    std::printf("  large write: the agent did not come online\n");
    return;
  }
  constexpr std::size_t kContent = 60'000'000;
  const std::string msg = json{{"t", "call"},
                               {"id", 1},
                               {"op", "write"},
                               {"args", {{"path", (a.files / "big.txt").string()}, {"content", std::string(kContent, 'x')}}}}
                              .dump();
  const double idle = a.hwm();
  a.conn->send_text(msg);
  a.conn->send_json({{"t", "ping"}});
  const auto sent = Clock::now();
  std::optional<std::string> first;
  double pong_s = -1;
  for (int i = 0; i < 2; ++i) {
    auto m = a.conn->wait_for_text([](std::string_view t) { return t.find(R"("t":"pong")") != std::string_view::npos ||
                                                                 t.find(R"("t":"result")") != std::string_view::npos; },
                                   60s);
    if (!m) break;
    if (!first) first = *m;
    if (m->find("pong") != std::string::npos) pong_s = std::chrono::duration<double>(Clock::now() - sent).count();
  }
  const double peak = a.hwm() - idle;
  std::printf("  60 MB write message         peak above idle %6.1f MiB = %.2f x the message (goal <= 2)\n", peak,
              peak * MiB / static_cast<double>(msg.size()));
  std::printf("  ping behind it              answered after %.3f s (goal < 0.5 s), %s\n", pong_s,
              first && first->find("pong") != std::string::npos ? "before the write's result" : "AFTER the write's result");
}

void rename_flood() {
  Agent a;
  if (!a.start()) {
    std::printf("  rename flood: the agent did not come online\n");
    return;
  }
  constexpr int kRenames = 100'000;
  for (int i = 0; i < kRenames; ++i) a.conn->send_json({{"t", "renamed"}, {"name", "name-" + std::to_string(i)}});
  a.conn->send_json({{"t", "ping"}});
  // The pong follows the last rename through the link: from here on the agent has them all.
  const auto start = Clock::now();
  const bool pong = a.conn->wait_for_type("pong", 300s).has_value();
  const auto all_read = Clock::now();
  const std::string last = "name-" + std::to_string(kRenames - 1);
  const bool saved = tolvane::testing::wait_until(
      [&] {
        json c = tolvane::testing::read_json_file(a.tmp / "config.json");
        return c.is_object() && c.value("device_name", "") == last;
      },
      300s);
  const auto done = Clock::now();
  std::size_t infos = 0;
  for (const auto& m : a.conn->messages()) {
    if (!m.binary && m.data.find(R"("t":"info")") != std::string::npos) ++infos;
  }
  std::printf("  %d renames                read in %.1f s%s; last name saved %.2f s after that%s; info messages %zu\n",
              kRenames, std::chrono::duration<double>(all_read - start).count(), pong ? "" : " (NO PONG)",
              std::chrono::duration<double>(done - all_read).count(), saved ? "" : " (NEVER)", infos);
}

}  // namespace

int main() {
  std::printf("agent process (hand-harness) against a hostile service\n");
  {
    Agent a;
    if (!a.start()) return 1;
    stalled_flood("25 x unknown op of 4 MiB", [](int id) {
      return json{{"t", "call"}, {"id", id}, {"op", std::string(4u << 20, 'o')}}.dump();
    }, a);
  }
  {
    Agent a;
    // A 1 MiB text file of control characters: each is escaped to six bytes in the answer.
    std::ofstream(a.files / "ctl.txt") << std::string(1u << 20, '\x01');
    if (!a.start()) return 1;
    const std::string path = (a.files / "ctl.txt").string();
    stalled_flood("25 x read, 6 MiB answers", [&](int id) {
      return json{{"t", "call"}, {"id", id}, {"op", "read"}, {"args", {{"path", path}, {"limit", 1u << 20}}}}.dump();
    }, a);
  }
  large_write();
  rename_flood();
  return 0;
}
