// instance-probe: the single-instance guard alone, as a process of its own, for the tests that need
// another process (two first starts at once) or another user (run under setpriv).
//
//   instance-probe --socket PATH --private DIR [--runtime DIR] [--limit-ms N] [ARG...]
//
// Prints one line: "primary PATH" (then one line per hand-over received, as JSON {"args", "cwd"},
// until standard input ends), "handed-over ACK" (ACK 1 or 0) or "error: TEXT" (exit 1).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/single_instance.hpp"

using namespace tolvane::shell;

namespace {

std::mutex g_out;

void line(const std::string& text) {
  std::lock_guard lock(g_out);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  GuardOptions o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      o.socket_path = argv[++i];
    } else if (a == "--private" && i + 1 < argc) {
      o.config_private_dir = argv[++i];
    } else if (a == "--runtime" && i + 1 < argc) {
      o.runtime_dir = argv[++i];
    } else if (a == "--limit-ms" && i + 1 < argc) {
      o.hand_over_limit = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else {
      rest.push_back(a);
    }
  }
  char cwd[4096];
  HandOver mine{rest, ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""};
  auto got = acquire_single_instance(o, mine);
  if (!got) {
    line("error: " + got.error());
    return 1;
  }
  if (auto* handed = std::get_if<HandedOver>(&*got)) {
    line(std::string("handed-over ") + (handed->acknowledged ? "1" : "0"));
    return 0;
  }
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*got);
  line("primary " + instance->socket_path().string());
  instance->listen([](HandOver h) {
    nlohmann::json j = {{"args", h.args}, {"cwd", h.cwd}};
    line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  instance->close();
  return 0;
}
