// What a hostile or careless service costs the agent process (hand-harness), in memory and time,
// against the agent's own idle figures measured in the same process just before:
//
//   stalled flood   the service stops reading and sends 25 calls, then reads again: the peak
//                   resident memory above the idle peak, and whether every call is answered. The
//                   calls name an unknown operation of 4 MiB (goal: under 150 MiB); or they read a
//                   1 MiB file of control characters, which the answer escapes to 6 MiB (no goal:
//                   all 25 are taken before any answer waits, so the call slots bound it, not the
//                   outbox's byte budget)
//   large write     one 60 MB `write` message followed by a ping: the peak above idle as a ratio to
//                   the message's size (goal: at most 2), and the time from the ping's sending to
//                   its answer (goal: under 0.5 s), against a bare WebSocket client that reads the
//                   same message and answers the ping (its ratio: what the agent adds to the wire)
//   rename flood    100,000 `renamed` messages as fast as the link takes them: how long after the
//                   last one was sent the configuration file holds the last name, and the synced
//                   saves per message (goal: far below one)
//
// Peaks are the kernel's high-water mark of the process's resident memory (VmHWM), so nothing is
// sampled and no peak is missed.
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "fake_service.hpp"
#include "harness_process.hpp"
#include "proc_memory.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using tolvane::testing::FakeService;
using tolvane::testing::HarnessProcess;
using tolvane::testing::TempDir;
using tolvane::testing::TunnelConn;

constexpr double MiB = 1024.0 * 1024.0;

using tolvane::testing::peak_resident_mib;
using tolvane::testing::resident_mib;
using tolvane::testing::wait_resident_settled;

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
    wait_resident_settled(process->pid(), 500ms, 5s);
    return true;
  }
  ~Agent() {
    if (process) {
      process->signal(SIGTERM);
      (void)process->wait_exit(10s);
    }
  }
  double hwm() const { return peak_resident_mib(process->pid()); }
};

void stalled_flood(const char* label, const std::function<std::string(int)>& call, Agent& a) {
  const double idle = a.hwm();
  a.conn->pause_reading();
  for (int i = 1; i <= 25; ++i) a.conn->send_text(call(i));
  wait_resident_settled(a.process->pid(), 1500ms, 20s);
  const double stalled = a.hwm();
  a.conn->resume_reading();
  int answered = 0;
  while (answered < 25 && a.conn->wait_for_type("result", 60s)) ++answered;
  a.conn->send_json({{"t", "ping"}});
  const bool pong = a.conn->wait_for_type("pong", 20s).has_value();
  std::printf("  %-28s idle peak %6.1f MiB   peak above idle %6.1f MiB (while stalled %6.1f)   answered %d/25%s\n",
              label, idle, a.hwm() - idle, stalled - idle, answered, pong ? "" : "   NO PONG");
}

// The floor of the ping's wait: a bare WebSocket client on a thread of its own that reads every
// message whole and answers only the short ones, over the same loopback from the same fake service.
asio::awaitable<void> answering_client(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ex);
  ws.read_message_max(64u << 20);
  co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/api/hand/tunnel", asio::use_awaitable);
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (n > 100) continue;
    ws.text(true);
    auto [wec, m] = co_await ws.async_write(asio::buffer(std::string(R"({"t":"pong"})")), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Seconds from queuing `message` and a ping to the pong.
double ping_behind(TunnelConn& conn, const std::string& message) {
  conn.send_text(message);
  conn.send_json({{"t", "ping"}});
  const auto sent = Clock::now();
  if (!conn.wait_for_type("pong", 60s)) return -1;
  return std::chrono::duration<double>(Clock::now() - sent).count();
}

double floor_ping_behind(const std::string& message) {
  FakeService service;
  asio::io_context io(1);
  auto client = asio::co_spawn(io, answering_client(service.port()), asio::use_future);
  std::thread thread([&] { io.run(); });
  auto conn = service.wait_connection();
  const double s = conn ? ping_behind(*conn, message) : -1;
  if (conn) conn->drop();
  client.wait();
  thread.join();
  return s;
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
  const double pong_s = ping_behind(*a.conn, msg);
  auto result = a.conn->wait_for_type("result", 60s);
  const double peak = a.hwm() - idle;
  const double floor_s = floor_ping_behind(msg);
  std::printf("  60 MB write message         peak above idle %6.1f MiB = %.2f x the message (goal <= 2)%s\n", peak,
              peak * MiB / static_cast<double>(msg.size()), result ? "" : "   NO RESULT");
  std::printf("  ping behind it              answered after %.3f s (goal < 0.5 s); a bare client %.3f s, ratio %.1f\n",
              pong_s, floor_s, pong_s / floor_s);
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
