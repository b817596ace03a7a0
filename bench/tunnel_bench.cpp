// Round trips through the real tunnel session, against the floor of a bare WebSocket client that
// echoes every message over the same loopback and the same fake service.
//
//   ping -> pong        one message answered by the session's router
//   32 calls -> results 32 concurrent calls admitted, dispatched and answered (an unknown name, so
//                       nothing but the call path itself is measured)
//   stat, 32 in flight  a real `stat` of a file in an authorized folder, kept 32 deep, against the
//                       echo's message rate kept 32 deep
//
// The floor has an io_context and a thread of its own, so that it pays none of the agent's runtime
// costs and does not move when the runtime changes. The machine is shared and noisy: the floor and
// the session run interleaved, round after round, and the ratios printed are the medians of the
// per-round ratios.
//
// Then the idle figures of the agent as a process of its own (hand-harness): resident memory,
// threads and wake-ups (context switches of all its threads) over 10 s, online with no traffic and
// waiting for a sign-in.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_timer.hpp"
#include "fake_service.hpp"
#include "hand/changes.hpp"
#include "hand/hand.hpp"
#include "harness_process.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "agent/startup.hpp"
#include "tunnel/session.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tolvane::testing::FakeService;
using tolvane::testing::TunnelConn;
using tolvane::testing::median;

namespace {

constexpr int kRounds = 7;
constexpr int kPings = 1000;        // per round
constexpr int kCallBursts = 100;    // per round
constexpr int kBurst = 32;          // messages or calls in flight
constexpr int kStatCalls = 10000;   // per round
constexpr auto kIdleWindow = 10s;

// The floor: a client that sends back every message it receives.
asio::awaitable<void> echo_client(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ex);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  co_await ws.next_layer().async_connect(ep, asio::use_awaitable);
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1", "/api/hand/tunnel", asio::use_awaitable);
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Microseconds per ping round trip.
double ping_us(TunnelConn& conn) {
  const std::string ping = R"({"t":"ping"})";
  for (int i = 0; i < 50; ++i) {
    conn.send_text(ping);
    if (!conn.wait_message()) return -1;
  }
  auto start = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    conn.send_text(ping);
    if (!conn.wait_message()) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPings;
}

// Microseconds per burst of 32 messages sent at once and all answered.
double burst_us(TunnelConn& conn) {
  std::vector<std::string> calls;
  for (int i = 0; i < kBurst; ++i) calls.push_back(json{{"t", "call"}, {"id", i + 1}, {"op", "nope"}}.dump());
  auto start = Clock::now();
  for (int b = 0; b < kCallBursts; ++b) {
    for (const auto& c : calls) conn.send_text(c);
    for (int i = 0; i < kBurst; ++i) {
      if (!conn.wait_message()) return -1;
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallBursts;
}

// Messages per second with 32 always in flight: each answer sends the next one. `make` builds
// message number i; `check` looks at each answer (false: the run is not what it claims to be).
template <class Make, class Check>
double rate_in_flight(TunnelConn& conn, int total, Make make, Check check) {
  int next = 1;
  auto start = Clock::now();
  for (int i = 0; i < kBurst && next <= total; ++i) conn.send_text(make(next++));
  for (int done = 0; done < total; ++done) {
    auto m = conn.wait_message();
    if (!m || !check(*m)) {
      std::fprintf(stderr, "unexpected answer: %s\n", m ? m->data.substr(0, 300).c_str() : "(none)");
      return -1;
    }
    if (next <= total) conn.send_text(make(next++));
  }
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- idle figures of the agent process ----

struct ProcFigures {
  double rss_mb = 0;
  int threads = 0;
  std::map<std::string, long long> switches;  // per thread id
};

ProcFigures proc_figures(pid_t pid) {
  ProcFigures f;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream st(base + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
  }
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream ts(base + "/task/" + e->d_name + "/status");
      long long n = 0;
      for (std::string line; std::getline(ts, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stoll(line.substr(24));
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) n += std::stoll(line.substr(27));
      }
      f.switches[e->d_name] = n;
    }
    ::closedir(d);
  }
  return f;
}

// Context switches of the process between two snapshots (threads that appeared count whole).
long long switches_between(const ProcFigures& a, const ProcFigures& b) {
  long long n = 0;
  for (const auto& [tid, count] : b.switches) {
    auto it = a.switches.find(tid);
    n += count - (it == a.switches.end() ? 0 : it->second);
  }
  return n;
}

struct Idle {
  double rss_mb = 0;
  int threads = 0;
  double wakeups_per_s = 0;
};

Idle idle_figures(bool online) {
  tolvane::testing::TempDir tmp;
  FakeService service;
  service.auto_hello_ok("bench", "bench");
  json config = {{"server", service.base_url()}, {"machine_id", "0123456789abcdef0123456789abcdef"}};
  if (online) config["token"] = "t";
  std::ofstream(tmp / "config.json") << config.dump();
  tolvane::testing::HarnessProcess agent({"--dir", tmp.path().string()}, {}, tmp.path());
  if (!tolvane::testing::wait_until([&] { return agent.output() == "running\n"; })) return {};
  if (online) {
    auto conn = service.wait_connection();
    if (!conn || !conn->wait_for_type("info")) return {};
  }
  // Settle: start-up work done, a pool thread from the hello gone idle.
  std::this_thread::sleep_for(2s);
  ProcFigures a = proc_figures(agent.pid());
  std::this_thread::sleep_for(kIdleWindow);
  ProcFigures b = proc_figures(agent.pid());
  agent.signal(SIGTERM);
  (void)agent.wait_exit(5s);
  return {b.rss_mb, b.threads,
          static_cast<double>(switches_between(a, b)) / std::chrono::duration<double>(kIdleWindow).count()};
}

}  // namespace

int main(int argc, char** argv) {
  // --ratios-only: the round trips without the idle figures (quicker, for comparing variants).
  const bool ratios_only = argc > 1 && std::string_view(argv[1]) == "--ratios-only";
  tolvane::testing::TempDir tmp;
  tolvane::testing::TempDir data;  // apart from the configuration folder, which the agent never serves
  const auto files = data / "files";
  std::filesystem::create_directories(files);
  std::ofstream(files / "data.txt") << "some bytes";
  const std::string stat_path = (files / "data.txt").string();

  FakeService service;
  service.auto_hello_ok("bench", "bench");

  // The floor's own io_context and thread.
  asio::io_context floor_io(1);
  auto floor_client = asio::co_spawn(floor_io, echo_client(service.port()), asio::use_future);
  std::thread floor_thread([&] { floor_io.run(); });
  auto echo = service.wait_connection();
  if (!echo) return 1;

  std::ofstream(tmp / "config.json") << json{{"server", service.base_url()}, {"token", "t"},
                                             {"machine_id", "0123456789abcdef0123456789abcdef"}}
                                            .dump();
  auto hand = tolvane::make_hand(tmp.path());
  tolvane::install_agent_hooks(*hand);
  (void)tolvane::update_config(*hand, [&](tolvane::HandConfig& c) { c.roots = {{files.string(), false}}; });
  // No keep-alive pings in the middle of the measured answers.
  tolvane::tunnel::SessionTimings timings;
  timings.tick = std::chrono::hours(1);
  timings.silence_limit = std::chrono::hours(2);
  auto session = asio::co_spawn(tolvane::rt::executor(),
                                tolvane::tunnel::tunnel_session(hand, service.base_url(), "t", timings), asio::use_future);
  auto agent = service.wait_connection();
  if (!agent || !agent->wait_for_type("info")) return 1;
  while (agent->wait_message(200ms)) {
  }

  auto stat_call = [&](int id) {
    return json{{"t", "call"}, {"id", id}, {"op", "stat"}, {"args", {{"path", stat_path}}}}.dump();
  };
  auto stat_ok = [](const tolvane::testing::WsMessage& m) {
    // Every answer must be a successful stat, or the figure measures a refusal.
    return m.data.find(R"("ok":true)") != std::string::npos && m.data.find(R"("size":10)") != std::string::npos;
  };
  auto echoed = [](const tolvane::testing::WsMessage&) { return true; };
  auto echo_msg = [&](int id) { return stat_call(id); };

  std::vector<double> ping_ratio, burst_ratio, stat_share;
  std::vector<double> floor_ping, agent_ping, floor_burst, agent_burst, floor_rate, agent_rate;
  for (int round = 0; round < kRounds; ++round) {
    floor_ping.push_back(ping_us(*echo));
    agent_ping.push_back(ping_us(*agent));
    floor_burst.push_back(burst_us(*echo));
    agent_burst.push_back(burst_us(*agent));
    floor_rate.push_back(rate_in_flight(*echo, kStatCalls, echo_msg, echoed));
    agent_rate.push_back(rate_in_flight(*agent, kStatCalls, stat_call, stat_ok));
    if (floor_ping.back() < 0 || agent_ping.back() < 0 || floor_burst.back() < 0 || agent_burst.back() < 0 ||
        floor_rate.back() < 0 || agent_rate.back() < 0) {
      std::fprintf(stderr, "round %d failed (a message was missing or a stat was refused)\n", round);
      std::_Exit(1);  // threads still run; nothing to clean up in a failed benchmark
    }
    ping_ratio.push_back(agent_ping.back() / floor_ping.back());
    burst_ratio.push_back(agent_burst.back() / floor_burst.back());
    stat_share.push_back(agent_rate.back() / floor_rate.back());
  }
  hand->session_stop.notify_all();
  session.wait();
  echo->drop();
  floor_client.wait();
  floor_io.stop();
  floor_thread.join();
  tolvane::rt::shutdown_executor();

  std::printf("tunnel round trips over loopback, %d interleaved rounds, medians\n", kRounds);
  std::printf("  ping->pong         floor %8.1f us   session %8.1f us   ratio %.2f  (goal <= 1.5)\n",
              median(floor_ping), median(agent_ping), median(ping_ratio));
  std::printf("  32 calls           floor %8.1f us   session %8.1f us   ratio %.2f  (goal <= 2)\n",
              median(floor_burst), median(agent_burst), median(burst_ratio));
  std::printf("  stat, 32 in flight floor %8.0f /s   session %8.0f /s   share %.2f  (goal >= 0.5)\n",
              median(floor_rate), median(agent_rate), median(stat_share));

  if (ratios_only) return 0;
  Idle on = idle_figures(true);
  Idle off = idle_figures(false);
  std::printf("idle agent process (hand-harness), %lld s windows\n", static_cast<long long>(kIdleWindow.count()));
  std::printf("  online, no traffic      %5.1f MB resident   %2d threads   %.2f wake-ups/s\n", on.rss_mb, on.threads,
              on.wakeups_per_s);
  std::printf("  waiting for a sign-in   %5.1f MB resident   %2d threads   %.2f wake-ups/s\n", off.rss_mb, off.threads,
              off.wakeups_per_s);
  return 0;
}
