// Cost of running a command for the service: foreground `run` calls of `true` through the real
// tunnel session on loopback (call, checks, start of the login shell, the job's readers and waiter,
// the report, the result message), against starting the same login shell (`$SHELL -l -c true`)
// directly and waiting for it. Goal: at most 1.2x. Also the same calls with the sandbox in force,
// where this machine allows it.
//
// The two alternate run by run, on the fake service's own thread: when a result comes in, that
// thread starts the shell directly once, then sends the next call. Load on a shared machine moves
// by more than the difference being measured within a second, so both sides see the same moments;
// and no hop through the test's thread is added to the agent's side. Results are matched as text:
// parsing every information message on the way would add the service's own work to the figure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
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
#include "agent/startup.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 250;
constexpr int kWarmUpRuns = 200;

rt::ChildSpec direct_spec() {
  rt::ChildSpec spec;
  spec.program = platform::user_shell();
  spec.argv = {spec.program, "-l", "-c", "true"};
  spec.env = jobs::command_environment();
  spec.new_session = true;
  spec.capture_output = false;
  return spec;
}

std::string run_call(std::uint32_t id) {
  return R"({"t":"call","id":)" + std::to_string(id) + R"(,"op":"run","args":{"command":"true"}})";
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Times of one series, in milliseconds per run.
struct Series {
  std::vector<double> direct;
  std::vector<double> run;
};

// `runs` calls of `run` one after the other, each followed by one direct start of the shell when
// `with_direct`. The calls are chained on the service's thread (TunnelConn::answer_with). Empty
// when a call failed.
std::optional<Series> run_series(testing::TunnelConn& conn, std::uint32_t& id, int runs, bool with_direct) {
  struct Chain {
    std::uint32_t next = 0;
    std::uint32_t last = 0;
    Clock::time_point sent;
    rt::ChildSpec spec = direct_spec();
    Series series;
    bool direct_failed = false;
  };
  // Touched by the service's thread only, until the last result (or a failed one) is recorded.
  auto chain = std::make_shared<Chain>();
  chain->next = id + 1;
  chain->last = id + static_cast<std::uint32_t>(runs);
  id = chain->last;
  conn.answer_with([chain, with_direct](std::string_view t) -> std::optional<std::string> {
    Chain& c = *chain;
    if (t.find(R"("t":"result")") == std::string_view::npos) return std::nullopt;
    if (t.find(",\"id\":" + std::to_string(c.next) + ",\"ok\":true") == std::string_view::npos) return std::nullopt;
    c.series.run.push_back(ms_since(c.sent));
    if (c.next == c.last) return std::nullopt;
    if (with_direct) {
      const auto t0 = Clock::now();
      auto child = rt::spawn_child(c.spec);
      if (!child || !child->wait_blocking()) {
        c.direct_failed = true;
        return std::nullopt;
      }
      c.series.direct.push_back(ms_since(t0));
    }
    c.sent = Clock::now();
    return run_call(++c.next);
  });
  const std::string last_tail = ",\"id\":" + std::to_string(chain->last) + ",\"ok\":";
  // The first call goes from this thread; its time is left out below.
  chain->sent = Clock::now();
  conn.send_text(run_call(chain->next));
  auto r = conn.wait_for_text([&](std::string_view t) {
    return t.find(R"("t":"result")") != std::string_view::npos &&
           (t.find(last_tail) != std::string_view::npos || t.find(R"("ok":false)") != std::string_view::npos);
  });
  conn.answer_with({});
  if (!r || r->find(last_tail + "true") == std::string::npos || chain->direct_failed) {
    std::fprintf(stderr, "run failed: %s\n", r ? r->c_str() : "no answer");
    return std::nullopt;
  }
  Series out = std::move(chain->series);
  out.run.erase(out.run.begin());
  return out;
}

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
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
  if (!run_series(*conn, id, kWarmUpRuns, false)) return 1;
  auto pairs = run_series(*conn, id, kPairs + 1, true);
  if (!pairs) return 1;
  std::optional<Series> sandboxed;
  if (platform::sandbox_available()) {
    (void)update_config(*hand, [](HandConfig& c) { c.sandbox = true; });
    sandboxed = run_series(*conn, id, 21, false);
  }
  hand->session_stop.notify_all();
  session.wait();

  using testing::median;
  const Series& p = *pairs;
  const double direct_ms = mean(p.direct);
  const double run_ms = mean(p.run);
  std::printf("foreground runs of `true` (%s -l -c true), %zu pairs of a direct start and a `run` call\n",
              platform::user_shell().c_str(), p.run.size());
  std::printf("  shell started directly     %6.2f ms each (median %.2f)\n", direct_ms, median(p.direct));
  std::printf("  `run` through the session  %6.2f ms each (median %.2f)  ratio %.2f (goal <= 1.20; of the medians %.2f)\n",
              run_ms, median(p.run), run_ms / direct_ms, median(p.run) / median(p.direct));
  if (sandboxed) {
    std::printf("  the same, sandboxed        %6.2f ms each (median of 20)\n", median(sandboxed->run));
  }
  hand.reset();
  rt::shutdown_executor();
  return 0;
}
