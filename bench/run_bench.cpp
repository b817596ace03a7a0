// Cost of running a command for the service: 200 foreground `run` calls of `true`, one after the
// other, through the real tunnel session on loopback (call, checks, start of the login shell, the
// job's readers and waiter, the report, the result message), against starting the same login
// shell (`$SHELL -l -c true`) directly the same number of times and waiting for it. Goal: at most
// 1.2x. Also the same calls with the sandbox in force, where this machine allows it.
//
// The two run interleaved, a batch of each per round, and the figures printed are medians over the
// rounds: on a shared machine the load moves between two runs taken one after the other by more
// than the difference being measured.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench_timer.hpp"
#include "fake_service.hpp"
#include "hand/changes.hpp"
#include "hand/hand.hpp"
#include "jobs/run_command.hpp"
#include "platform/sandbox_runner.hpp"
#include "platform/system_info.hpp"
#include "rt/child.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "tunnel/session.hpp"
#include "tunnel/startup.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 25;
constexpr int kRunsPerRound = 10;
constexpr int kWarmUpRuns = 200;

// Seconds for `runs` starts of the shell, one after the other.
double direct_shell_s(int runs) {
  rt::ChildSpec spec;
  spec.program = platform::user_shell();
  spec.argv = {spec.program, "-l", "-c", "true"};
  spec.env = jobs::command_environment();
  spec.new_session = true;
  spec.capture_output = false;
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto child = rt::spawn_child(spec);
    if (!child || !child->wait_blocking()) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds for `runs` calls of `run`, one after the other.
double through_session_s(testing::TunnelConn& conn, std::uint32_t& id, int runs) {
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    conn.send_json({{"t", "call"}, {"id", ++id}, {"op", "run"}, {"args", {{"command", "true"}}}});
    // Matched as text: parsing every information message on the way would add the service's own
    // work to the figure.
    const std::string tail = ",\"id\":" + std::to_string(id) + ",\"ok\":";
    auto r = conn.wait_for_text([&](std::string_view t) {
      return t.find("\"t\":\"result\"") != std::string_view::npos && t.find(tail) != std::string_view::npos;
    });
    if (!r || r->find(tail + "true") == std::string::npos) {
      std::fprintf(stderr, "run failed: %s\n", r ? r->c_str() : "no answer");
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  testing::TempDir tmp;
  testing::TempDir work;
  // A home folder of its own: the user's profile (which may start a language manager or two)
  // would otherwise dominate both figures and hide the agent's own cost.
  std::filesystem::create_directories(work / "home");
  ::setenv("HOME", (work / "home").c_str(), 1);
  testing::FakeService service;
  service.auto_hello_ok("bench", "bench");
  std::ofstream(tmp / "config.json") << json{{"server", service.base_url()}, {"token", "t"},
                                             {"machine_id", "0123456789abcdef0123456789abcdef"}}
                                            .dump();
  HandPtr hand = make_hand(tmp.path());
  install_agent_hooks(*hand);
  (void)update_config(*hand, [&](HandConfig& c) {
    c.roots = {{work.path().string(), true}};
    c.sandbox = false;
  });
  auto session = asio::co_spawn(rt::executor(), tunnel::tunnel_session(hand, service.base_url(), "t"), asio::use_future);
  auto conn = service.wait_connection();
  if (!conn || !conn->wait_for_type("info")) return 1;

  std::uint32_t id = 0;
  // Warm-up: first start, page cache, and the list of recent jobs a service sees in real use.
  if (through_session_s(*conn, id, kWarmUpRuns) < 0) return 1;
  std::vector<double> direct, run, ratio;
  for (int round = 0; round < kRounds; ++round) {
    direct.push_back(direct_shell_s(kRunsPerRound) * 1000 / kRunsPerRound);
    run.push_back(through_session_s(*conn, id, kRunsPerRound) * 1000 / kRunsPerRound);
    if (direct.back() <= 0 || run.back() <= 0) return 1;
    ratio.push_back(run.back() / direct.back());
  }
  double sandboxed = -1;
  if (platform::sandbox_available()) {
    (void)update_config(*hand, [](HandConfig& c) { c.sandbox = true; });
    sandboxed = through_session_s(*conn, id, kRunsPerRound) * 1000 / kRunsPerRound;
  }
  hand->session_stop.notify_all();
  session.wait();

  using testing::median;
  std::printf("foreground runs of `true` (%s -l -c true), %d interleaved rounds of %d, medians\n",
              platform::user_shell().c_str(), kRounds, kRunsPerRound);
  std::printf("  shell started directly     %6.2f ms each\n", median(direct));
  std::printf("  `run` through the session  %6.2f ms each  ratio %.2f (goal <= 1.20; rounds %.2f..%.2f)\n",
              median(run), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
  if (sandboxed > 0) {
    std::printf("  the same, sandboxed        %6.2f ms each  (one round)\n", sandboxed);
  }
  hand.reset();
  rt::shutdown_executor();
  return 0;
}
