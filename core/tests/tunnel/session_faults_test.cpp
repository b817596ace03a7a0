// The tunnel session under faults of the link and of the service: a close frame with the TCP
// connection held open, a flood of messages that must not starve the keep-alive, connection
// attempts given up at every step, a slow but working link, disk work that must not hold up the
// link thread, and a service that stops reading while large results are asked for.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "hand/changes.hpp"
#include "hand/outbox.hpp"
#include "hand/term_rows.hpp"
#include "hand/ui_events.hpp"
#include "rt/broadcast.hpp"
#include "rt/call_slots.hpp"
#include "session_fixture.hpp"
#include "hand/frame.hpp"

namespace tolvane::tunnel {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Heap bytes in use by the whole process (the agent and the in-process fake service alike).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // in use from the arenas, and blocks mapped on their own
#endif
}

// A TCP listener on 127.0.0.1 that accepts one connection and never says a word: a TLS server
// that never answers the handshake. Notes when the peer closes the connection.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool peer_gone() const { return peer_gone_.load(); }

 private:
  // Polls with a short period so that the destructor is never kept waiting.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!wait_readable(fd_)) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    ++accepted_;
    char buf[4096];
    while (wait_readable(conn)) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) {
        peer_gone_ = true;
        break;
      }
    }
    ::close(conn);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> peer_gone_{false};
};

TEST(SessionFaults, CloseFrameEndsTheSessionAtOnceAndTheHandshakeIsCut) {
  Fixture f;
  SessionTimings t = quick();
  t.close_limit = 300ms;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut, t);
  const auto sent = Clock::now();
  // The service sends its close frame and then keeps the connection open, reading nothing.
  conn->send_close_and_hold();
  EXPECT_EQ(outcome(fut, 5s), SessionOutcome::lost("服务器关闭了连接"));
  EXPECT_LT(Clock::now() - sent, 3s) << "ended by the close frame, not by the silence check";
  EXPECT_TRUE(conn->wait_closed(5s)) << "the close handshake has a time limit";
}

TEST(SessionFaults, AFloodOfMessagesDoesNotStarveTheKeepAlive) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut, quick(50ms, 30s));
  constexpr auto kFlood = 1500ms;
  conn->flood_text(R"({"t":"nothing"})", kFlood);
  const auto until = Clock::now() + kFlood;
  int pings = 0;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (conn->wait_for_type("ping", std::max(left, 1ms))) ++pings;
  }
  // About 30 ticks fall in the flood; half of them is far above what a starved tick lets out.
  EXPECT_GE(pings, 15);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(SessionFaults, AnUpgradeGivenUpIsClosed) {
  struct Case {
    const char* name;
    bool by_stop;
  };
  for (const Case& c : {Case{"stop", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service.stall_upgrades();
    SessionTimings t = quick();
    if (!c.by_stop) t.connect_limit = 300ms;
    auto fut = f.start(t);
    ASSERT_TRUE(testing::wait_until([&] { return !f.service.upgrade_requests().empty(); }));
    if (c.by_stop) f.hand->session_stop.notify_all();
    EXPECT_EQ(outcome(fut, 5s), c.by_stop ? SessionOutcome::stopped() : SessionOutcome::failed("连接服务器超时"));
    EXPECT_TRUE(f.service.wait_stalled_upgrades_ended(1, 5s)) << "the upgrade did not go on after the attempt ended";
  }
}

TEST(SessionFaults, ATlsHandshakeGivenUpIsClosed) {
  Fixture f;
  SilentListener listener;
  auto fut = f.start(quick(), "https://127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_TRUE(testing::wait_until([&] { return listener.accepted() == 1; }));
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut, 5s), SessionOutcome::stopped());
  EXPECT_TRUE(testing::wait_until([&] { return listener.peer_gone(); }, 5s)) << "the TLS handshake went on";
}

TEST(SessionFaults, AStopBeforeTheConnectionLeavesNoSocketBehind) {
  Fixture f;
  f.service.auto_hello_ok("dev-9", "书房的Mac");
  for (int i = 0; i < 20; ++i) {
    // The stop lands before the attempt has got anywhere, most often while the name is resolved.
    const auto ticket = f.hand->session_stop.prepare();
    f.hand->session_stop.notify_all();
    auto fut = asio::co_spawn(rt::executor(), tunnel_session(f.hand, f.service.base_url(), f.token, quick(), ticket),
                              asio::use_future);
    EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
  }
  // Nothing of the attempts given up goes on to reach the service later.
  EXPECT_FALSE(testing::wait_until([&] { return f.service.tcp_connection_count() > 0; }, 500ms));
}

TEST(SessionFaults, ASlowButWorkingLinkKeepsTheSession) {
  FakeService::Options o;
  o.receive_buffer_bytes = 64 * 1024;
  Fixture f(o);
  SessionTimings t = quick();
  t.write_limit = 400ms;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut, t);
  // About 1.3 MB/s: the message is larger than the system's buffers on both ends (4 MiB at most
  // for sending here) and takes seconds to leave, far longer than the write limit, but its bytes
  // never stop moving for long.
  conn->read_slowly(64 * 1024, 50ms);
  conn->send_json({{"t", "ping"}});  // the read under way when the pace was set ends with the pong
  ASSERT_TRUE(conn->wait_for_type("pong"));
  const std::string payload(6u << 20, 'x');
  ASSERT_TRUE((*outbox_sender(*f.hand))->offer(OutMessage::binary(binary_frame(FrameKind::live_output, 1, payload))));
  auto got = conn->wait_message(30s);
  ASSERT_TRUE(got) << (fut.wait_for(0s) == std::future_status::ready ? fut.get().text : "session still up");
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data.size(), payload.size() + kFrameHeaderBytes);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "the session is still up";
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(SessionFaults, DiskWorkNeverHoldsUpTheLinkThread) {
  Fixture f;
  // The information object asks for the terminal records: a stand-in for its disk work, which
  // notes where it runs and can be held up like a slow disk.
  std::atomic<int> built{0}, on_executor{0};
  std::atomic<bool> hold{false};
  auto release = std::make_shared<std::latch>(1);
  f.hand->hooks.term_records = [&, release](Hand&) {
    ++built;
    if (rt::on_executor_thread()) ++on_executor;
    if (hold.load()) release->wait();
    return TermRows{};
  };
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);  // the hello's info, and the info sent once online
  EXPECT_EQ(built.load(), 2);

  // A rename saves the configuration and sends the information object again; while that is held
  // up, the session still answers.
  hold = true;
  conn->send_json({{"t", "renamed"}, {"name", "新名字"}});
  ASSERT_TRUE(testing::wait_until([&] { return built.load() == 3; }));
  conn->send_json({{"t", "ping"}});
  EXPECT_TRUE(conn->wait_for_type("pong", 5s)) << "the link thread waited for the disk";
  release->count_down();
  EXPECT_TRUE(conn->wait_for_type("info"));
  EXPECT_EQ(config_snapshot(*f.hand).device_name, "新名字");
  EXPECT_EQ(on_executor.load(), 0) << "the information object was built on an executor thread";
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(SessionFaults, ResultsForAServiceThatStopsReadingStayBounded) {
  FakeService::Options o;
  o.receive_buffer_bytes = 4096;
  Fixture f(o);
  TempDir files;
  const fs::path root = files / "root";
  fs::create_directories(root);
  // A listing of 2,000 long names answers with about 0.5 MB.
  const std::string long_name(200, 'n');
  for (int i = 0; i < 2000; ++i) std::ofstream(root / (long_name + std::to_string(i)));
  ASSERT_TRUE(update_config(*f.hand, [&](HandConfig& c) { c.roots = {{root.string(), false}}; }));
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  conn->send_json({{"t", "call"}, {"id", 1}, {"op", "ls"}, {"args", {{"path", root.string()}}}});
  auto first = conn->wait_for_type("result");
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["ok"], true);
  const std::size_t result_bytes = first->dump().size();
  ASSERT_GT(result_bytes, 400'000u);

  conn->pause_reading();
  auto events = f.hand->ui_events->subscribe();
  const std::size_t before = heap_in_use();
  auto box = *outbox_sender(*f.hand);
  auto in_use = [] { return rt::kCallSlots - rt::call_slots().available(); };
  // Every call the agent took has its result queued, or waits for room holding its slot.
  auto settled = [&] { return box->waiting_senders() >= in_use(); };
  // The session itself waits for room (for the byte budget to take a call, or to refuse one as
  // busy): it reads nothing more.
  auto session_blocked = [&] { return box->waiting_senders() + box->waiting_for_budget() > in_use(); };
  // The calls come in waves, each once the agent has read the one before (a notification after each
  // wave marks it) and settled: the pace of a service that sends more as answers stop coming back.
  // An agent that gave a slot back before its result was queued would take every wave, and the
  // results would pile up.
  constexpr int kWaves = 12;
  for (int wave = 0; wave < kWaves; ++wave) {
    for (std::size_t i = 0; i < rt::kCallSlots; ++i) {
      conn->send_json({{"t", "call"}, {"id", 100 + wave * 100 + static_cast<int>(i)}, {"op", "ls"},
                       {"args", {{"path", root.string()}}}});
    }
    const std::string marker = "wave " + std::to_string(wave);
    conn->send_json({{"t", "notify"}, {"title", marker}});
    ASSERT_TRUE(testing::wait_until(
        [&] {
          while (auto r = events.try_recv()) {
            if (!r->has_value()) continue;
            if (auto* n = std::get_if<ui::Notify>(&r->value()); n && n->title == marker) return true;
          }
          return session_blocked();
        },
        60s))
        << marker;
    ASSERT_TRUE(testing::wait_until(settled, 60s)) << marker;
  }
  // Settled, and no listing is being built any more: the memory in use holds still.
  auto sampled_at = Clock::now();
  std::size_t last = heap_in_use();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        if (Clock::now() - sampled_at < 200ms) return false;
        const std::size_t now = heap_in_use();
        const bool still = (now > last ? now - last : last - now) < (1u << 20);
        last = now;
        sampled_at = Clock::now();
        return still && settled();
      },
      60s));
  const std::size_t held = last > before ? last - before : 0;
  // What waits: the outbox's byte budget, and the results of the 32 slots. Far below the 384
  // results (over 200 MB) that were asked for. A sanitizer's count also holds freed blocks it keeps
  // back for a while.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::size_t bound = kTunnelOutboxMaxBytes + 128 * result_bytes;
#else
  const std::size_t bound = kTunnelOutboxMaxBytes + 64 * result_bytes;
#endif
  EXPECT_LT(held, bound) << "holds " << held / 1024 / 1024 << " MiB";
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut, 30s), SessionOutcome::stopped());
  EXPECT_TRUE(testing::wait_until([] { return rt::call_slots().available() == rt::kCallSlots; }, 30s));
}

}  // namespace
}  // namespace tolvane::tunnel
