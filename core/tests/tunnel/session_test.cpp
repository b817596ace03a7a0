// The tunnel session against the fake service on 127.0.0.1: the upgrade, the hello and its
// failures, keep-alive, silence, junk, call admission and a service that stops reading.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "hand/outbox.hpp"
#include "hand/ui_events.hpp"
#include "rt/broadcast.hpp"
#include "session_fixture.hpp"
#include "hand/state_files.hpp"
#include "net/tls.hpp"
#include "rt/call_slots.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "hand/frame.hpp"
#include "tunnel/router.hpp"
#include "tunnel/session.hpp"

namespace tolvane::tunnel {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using testing::TempDir;
using testing::TunnelConn;
using Kind = SessionOutcome::Kind;

TEST(TunnelSession, UpgradeRequestAndHello) {
  Fixture f;
  auto fut = f.start(quick(), f.service.base_url() + "/base/path//?x=1&y=%20");
  auto conn = f.service.wait_connection();
  ASSERT_TRUE(conn);
  const auto& req = conn->request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/hand/tunnel?x=1&y=%20");
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(f.service.port()));
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) {
    std::string lower;
    for (char c : k) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));

  auto hello = conn->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["token"], "tok-1");
  EXPECT_EQ((*hello)["name"], "书房的Mac");
  EXPECT_EQ((*hello)["os"], "linux");
  EXPECT_EQ((*hello)["version"], "0.1.6");
  EXPECT_TRUE((*hello)["arch"] == "x86_64" || (*hello)["arch"] == "aarch64");
  EXPECT_TRUE((*hello)["info"].is_object());
  EXPECT_EQ(hello->size(), 7u);
  conn->drop();
  EXPECT_EQ(outcome(fut), SessionOutcome::failed("服务器断开了连接"));
}

TEST(TunnelSession, OnlineSendsInfoThenPendingEventsAndShowsStatus) {
  Fixture f;
  queue_job_done_event(*f.hand, {{"job", "j1"}});
  (void)f.hand->config.write([](HandConfig& c) { c.device_id = "dev-9"; });
  // Queued before this device id existed: stamped null, so it stays.
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  auto done = conn->wait_for_type("job_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["event"]["job"], "j1");
  EXPECT_EQ(link_status(*f.hand), LinkStatus(LinkOnline{"dev-9", "书房的Mac", std::nullopt}));
  ASSERT_TRUE(outbox_sender(*f.hand));

  conn->send_json({{"t", "ping"}});
  EXPECT_TRUE(conn->wait_for_type("pong"));
  conn->send_json({{"t", "revoked"}});
  EXPECT_EQ(outcome(fut), SessionOutcome::signed_out("这台电脑已经在网页上被移除"));
}

TEST(TunnelSession, HelloFailures) {
  struct Case {
    const char* name;
    std::function<void(TunnelConn&)> answer;
    SessionOutcome want;
  };
  const Case cases[] = {
      {"a JSON message first", [](TunnelConn& c) { c.send_json({{"t", "ping"}}); }, SessionOutcome::failed("服务器回应不对")},
      {"not JSON", [](TunnelConn& c) { c.send_text("{oops"); }, SessionOutcome::failed("服务器回应不对")},
      {"nested past the JSON depth limit",
       [](TunnelConn& c) { c.send_text(R"({"t":"hello_ok","device":{"id":"d","name":)" + nested_json(kHostileJsonDepth) + "}}"); },
       SessionOutcome::failed("服务器回应不对")},
      {"binary first", [](TunnelConn& c) { c.send_binary(std::string("\x01\0\0\0\1", 5)); }, SessionOutcome::failed("服务器回应不对")},
      {"protocol ping first", [](TunnelConn& c) { c.send_ping(); }, SessionOutcome::failed("服务器回应不对")},
      {"close first", [](TunnelConn& c) { c.send_close(); }, SessionOutcome::failed("服务器回应不对")},
      {"stream ends", [](TunnelConn& c) { c.drop(); }, SessionOutcome::failed("服务器断开了连接")},
      {"bad_token without text", [](TunnelConn& c) { c.send_json({{"t", "hello_err"}, {"code", "bad_token"}}); },
       SessionOutcome::signed_out("登录失效")},
      {"revoked with text", [](TunnelConn& c) { c.send_json({{"t", "hello_err"}, {"code", "revoked"}, {"error", "x"}}); },
       SessionOutcome::signed_out("x")},
      {"other code", [](TunnelConn& c) { c.send_json({{"t", "hello_err"}, {"code", "other"}, {"error", "x\ny"}}); },
       SessionOutcome::failed("xy")},
      {"no code", [](TunnelConn& c) { c.send_json({{"t", "hello_err"}}); }, SessionOutcome::failed("登录失效")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto fut = f.start();
    auto conn = f.service.wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("hello"));
    c.answer(*conn);
    EXPECT_EQ(outcome(fut), c.want);
    EXPECT_FALSE(outbox_sender(*f.hand)) << "never online";
  }
  {
    SCOPED_TRACE("no answer");
    Fixture f;
    auto t = quick();
    t.hello_limit = 200ms;
    auto fut = f.start(t);
    EXPECT_EQ(outcome(fut), SessionOutcome::failed("服务器没有回应握手"));
  }
}

TEST(TunnelSession, HelloOkAfterSignInMovedOnIsStopped) {
  Fixture f;
  auto fut = f.start();
  auto conn = f.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("hello"));
  ++f.hand->link_attempt;
  conn->send_json({{"t", "hello_ok"}, {"device", {{"id", "d"}, {"name", "n"}}}});
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
  EXPECT_FALSE(std::holds_alternative<LinkOnline>(link_status(*f.hand)));
}

TEST(TunnelSession, HelloOkStoresServiceNameCleaned) {
  Fixture f;
  auto fut = f.start();
  auto conn = f.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("hello"));
  conn->send_json({{"t", "hello_ok"}, {"device", {{"id", "d"}, {"name", "新\x07名字"}}}});
  ASSERT_TRUE(conn->wait_for_type("info"));
  EXPECT_EQ(config_snapshot(*f.hand).device_name, "新名字");
  EXPECT_EQ(link_status(*f.hand), LinkStatus(LinkOnline{"d", "新名字", std::nullopt}));
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(TunnelSession, AddressesRefusedWithoutConnecting) {
  Fixture f;
  auto a = f.start(quick(), "ftp://127.0.0.1:1");
  EXPECT_EQ(outcome(a), SessionOutcome::failed("服务器地址不对:ftp"));
  auto b = f.start(quick(), "http://example.com");
  auto r = outcome(b);
  EXPECT_EQ(r.kind, Kind::failed);
  EXPECT_EQ(r.text.rfind("连不上服务器:", 0), 0u) << r.text;
  EXPECT_EQ(f.service.connection_count(), 0u);
}

TEST(TunnelSession, StopAndTimeoutWhileConnecting) {
  Fixture f;
  f.service.stall_upgrades();
  auto fut = f.start();
  ASSERT_TRUE(testing::wait_until([&] { return !f.service.upgrade_requests().empty(); }));
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut, 2s), SessionOutcome::stopped());

  auto t = quick();
  t.connect_limit = 200ms;
  auto late = f.start(t);
  EXPECT_EQ(outcome(late), SessionOutcome::failed("连接服务器超时"));

  f.service.refuse_upgrades(403);
  auto refused = f.start();
  auto r = outcome(refused);
  EXPECT_EQ(r.kind, Kind::failed);
  EXPECT_EQ(r.text.rfind("连不上服务器:upgrade: ", 0), 0u) << "the client's error names its step: " << r.text;
}

TEST(TunnelSession, KeepAliveAndSilence) {
  Fixture f;
  SessionTimings t = quick(100ms, 450ms);
  queue_job_done_event(*f.hand, {{"job", "j1"}});
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut, t);
  ASSERT_TRUE(conn->wait_for_type("job_done"));  // at online
  // First tick: ping only; second: ping and the pending events again.
  ASSERT_TRUE(conn->wait_for_type("ping"));
  ASSERT_TRUE(conn->wait_for_type("ping"));
  ASSERT_TRUE(conn->wait_for_type("job_done"));
  // The service says nothing: the session ends as lost after the silence limit.
  EXPECT_EQ(outcome(fut), SessionOutcome::lost("和服务器失去联系"));
}

TEST(TunnelSession, ProtocolPingsCountAsHeardFrom) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut, quick(50ms, 300ms));
  // Paced by the agent's own clock: one protocol ping after each of its keep-alive ticks, for
  // 15 ticks (750 ms, well past the 300 ms silence limit).
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(conn->wait_for_type("ping")) << "tick " << i;
    conn->send_ping();
  }
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "pings kept the session alive";
  EXPECT_EQ(outcome(fut), SessionOutcome::lost("和服务器失去联系"));
}

TEST(TunnelSession, JunkIsIgnored) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  for (std::string junk : {"{oops", "[1,2]", R"({"t":5})", R"({"x":1})", R"({"t":"hello_ok"})", R"({"t":"nope"})", "null"}) {
    conn->send_text(junk);
  }
  conn->send_binary("");
  conn->send_binary("\x01\x00");
  conn->send_binary(std::string("\x02\0\0\0\x01hi", 7));
  conn->send_binary(std::string("\x01\0\0\0\x09" "data", 9));  // no such stream
  conn->send_json({{"t", "ping"}});
  EXPECT_TRUE(conn->wait_for_type("pong"));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  conn->send_close();
  EXPECT_EQ(outcome(fut), SessionOutcome::lost("服务器关闭了连接"));
}

TEST(TunnelSession, CallsBeyondTheSlotsAreBusy) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  std::vector<rt::CallPermit> held;
  while (auto p = rt::call_slots().try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), 32u);
  conn->send_json({{"t", "call"}, {"id", 33}, {"op", "info"}});
  auto busy = conn->wait_for_type("result");
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (json{{"t", "result"}, {"id", 33}, {"ok", false}, {"code", "busy"},
                         {"error", "这台电脑上同时进行的操作太多(最多 32 个),请等前面的做完再试"}}));
  held.pop_back();
  conn->send_json({{"t", "call"}, {"id", 34}, {"op", "info"}});
  auto ok = conn->wait_for_type("result");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], 34);
  EXPECT_NE((*ok).value("code", ""), "busy");
  held.clear();
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(TunnelSession, NotifyIsCleanedAndChecked) {
  Fixture f;
  auto rx = f.hand->ui_events->subscribe();
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  conn->send_json({{"t", "notify"}, {"title", "a\nb\tc"}, {"body", 5}, {"link", "x:1"}});
  conn->send_json({{"t", "notify"}, {"title", "t"}, {"body", "b"}, {"link", "c:123"}});
  conn->send_json({{"t", "ping"}});
  ASSERT_TRUE(conn->wait_for_type("pong"));
  std::vector<ui::Notify> seen;
  while (auto r = rx.try_recv()) {
    if (r->has_value())
      if (auto* n = std::get_if<ui::Notify>(&r->value())) seen.push_back(*n);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "abc");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].link, "");
  EXPECT_EQ(seen[1].link, "c:123");
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(TunnelSession, StalledServiceDoesNotWedgeStop) {
  FakeService::Options o;
  o.receive_buffer_bytes = 4096;
  Fixture f(o);
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  conn->pause_reading();
  // Fill the socket and the outbox while the service reads nothing.
  auto outbox = *outbox_sender(*f.hand);
  const std::string frame = binary_frame(FrameKind::live_output, 1, std::string(256 * 1024, 'x'));
  // Until the session itself waits for room to answer a ping. The writer may still be moving bytes
  // into socket buffers that the system grows while the outbox fills, so the filling goes on, and a
  // ping is asked again, until a waiting sender is seen: once the socket takes nothing more, that
  // cannot change.
  ASSERT_TRUE(testing::wait_until([&] {
    while (outbox->offer(OutMessage::binary(frame))) {
    }
    if (outbox->waiting_senders() > 0) return true;
    conn->send_json({{"t", "ping"}});
    return false;
  }));
  // A stop still gets through.
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut, 5s), SessionOutcome::stopped());
  EXPECT_TRUE(outbox->closed()) << "later senders fail at once";
}

TEST(TunnelSession, StalledWriteClosesTheConnection) {
  FakeService::Options o;
  o.receive_buffer_bytes = 4096;
  Fixture f(o);
  SessionTimings t = quick();
  t.write_limit = 300ms;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut, t);
  conn->pause_reading();
  auto outbox = *outbox_sender(*f.hand);
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 64; ++i) (void)outbox->offer(OutMessage::binary(binary_frame(FrameKind::live_output, 1, big)));
  auto r = outcome(fut, 10s);
  EXPECT_EQ(r.kind, Kind::lost) << r.text;
}

// The descriptors of this process's TCP sockets whose local or peer port is `port`.
std::vector<int> sockets_on_port(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    bool on_port = (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && local.sin_family == AF_INET &&
                    ntohs(local.sin_port) == port) ||
                   (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && peer.sin_family == AF_INET &&
                    ntohs(peer.sin_port) == port);
    if (on_port) out.push_back(fd);
  }
  return out;
}

TEST(TunnelSession, ConnectionIsNotInheritedByChildren) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  // Both ends of the link (the agent's and the fake service's) are close-on-exec, so a command the
  // agent starts never holds the link to the service.
  auto fds = sockets_on_port(f.service.port());
  EXPECT_GE(fds.size(), 2u);
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(TunnelSession, OverTlsWithTrustedCa) {
  FakeService::Options o;
  o.tls = true;
  Fixture f(o);
  ASSERT_TRUE(net::add_test_ca(f.service.ca_pem()));
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  ASSERT_TRUE(conn);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

}  // namespace
}  // namespace tolvane::tunnel
