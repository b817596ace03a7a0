// What the agent's exit does to its terminals: nothing. Their descriptors go with the process, and
// the system hangs the sessions up as it does when any terminal window closes; what the user
// started there to outlive the terminal lives on.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "fake_service.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

namespace tolvane::testing {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

bool alive(pid_t pid) { return pid > 1 && ::kill(pid, 0) == 0; }

TEST(TerminalExitE2e, TheAgentsExitKillsNothingStartedInATerminal) {
  TempDir tmp;
  TempDir work;
  FakeService service;
  service.auto_hello_ok("dev-1", "书房的Mac");
  write_file(tmp / "config.json",
             json{{"server", service.base_url()},
                  {"token", "tok-1"},
                  {"device_name", "书房的Mac"},
                  {"machine_id", "0123456789abcdef0123456789abcdef"},
                  {"roots", {{{"path", work.path().string()}, {"write", true}}}},
                  {"sandbox", false}}
                 .dump());
  HarnessProcess agent({"--dir", tmp.path().string()}, {{"SHELL", "/bin/sh"}}, tmp.path());
  ASSERT_TRUE(wait_until([&] { return agent.output() == "running\n"; })) << agent.errors();
  auto conn = service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));

  conn->send_json({{"t", "call"}, {"id", 1}, {"op", "term_open"}, {"by", "agent"}, {"args", json::object()}});
  auto opened = conn->wait_for_type("result");
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["ok"], true) << opened->dump();
  const std::uint32_t sid = (*opened)["data"]["sid"];
  const std::string pids = (work / "pids").string();
  const std::string line = "nohup sleep 1001 >/dev/null 2>&1 & echo $! > '" + pids + ".1'; (trap '' HUP; exec sleep 1002) & echo $! > '" +
                           pids + ".2'\n";
  conn->send_json({{"t", "call"}, {"id", 2}, {"op", "term_send"}, {"by", "owner"},
                   {"args", {{"sid", sid}, {"text", line}, {"wait", 0.2}}}});
  pid_t nohup_pid = 0, trap_pid = 0;
  ASSERT_TRUE(wait_until([&] {
    nohup_pid = static_cast<pid_t>(std::atoi(read_file(pids + ".1").c_str()));
    trap_pid = static_cast<pid_t>(std::atoi(read_file(pids + ".2").c_str()));
    return alive(nohup_pid) && alive(trap_pid);
  }));

  agent.signal(SIGTERM);
  auto st = agent.wait_exit(10s);
  ASSERT_TRUE(st) << "the agent did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << agent.errors();
  // Whatever the hang-up does takes a moment; nothing else may come for them.
  EXPECT_FALSE(wait_until([&] { return !alive(nohup_pid) || !alive(trap_pid); }, 500ms));
  EXPECT_TRUE(alive(nohup_pid)) << "nohup";
  EXPECT_TRUE(alive(trap_pid)) << "a process that ignores the hang-up";
  for (pid_t p : {nohup_pid, trap_pid}) {
    if (p > 1) ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace tolvane::testing
