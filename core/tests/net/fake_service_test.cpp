// The fake service's tunnel side, driven by a plain Beast WebSocket client: proves that what later
// tests script (messages, pings, closes, drops, refusals, a stalled reader) reaches a real client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "fake_service.hpp"
#include "net/tls.hpp"
#include "temp_dir.hpp"

namespace tolvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client; the sync read answers pings and close frames by itself.
template <class Stream>
struct Client {
  asio::io_context io;
  websocket::stream<Stream> ws;

  template <class... Args>
  explicit Client(Args&&... args) : ws(io, std::forward<Args>(args)...) {}

  void write_text(std::string_view text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  std::string read(bool* binary = nullptr) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (binary) *binary = !ws.got_text();
    return beast::buffers_to_string(buffer.data());
  }
  // Sends back every message until the connection ends; returns how it ended.
  boost::system::error_code echo() {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec) return ec;
      ws.binary(!ws.got_text());
      ws.write(buffer.data(), ec);
      if (ec) return ec;
    }
  }
};

struct PlainClient : Client<tcp::socket> {
  explicit PlainClient(std::uint16_t port, const std::string& target = "/api/hand/tunnel") {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
  }
};

TEST(FakeService, TunnelEchoExchange) {
  FakeService svc;
  svc.auto_hello_ok("dev-1", "Studio Mac");
  PlainClient client(svc.port(), "/api/hand/tunnel?v=1");

  client.write_text(R"({"t":"hello","token":"tok-1"})");
  auto answer = nlohmann::json::parse(client.read());
  EXPECT_EQ(answer, (nlohmann::json{{"t", "hello_ok"}, {"device", {{"id", "dev-1"}, {"name", "Studio Mac"}}}}));

  auto conn = svc.wait_connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request().method, "GET");
  EXPECT_EQ(conn->request().target, "/api/hand/tunnel?v=1");
  EXPECT_EQ(conn->request().header("upgrade"), "websocket");
  EXPECT_EQ(conn->request().header("sec-websocket-version"), "13");
  EXPECT_TRUE(conn->request().header("Sec-WebSocket-Key").has_value());
  auto hello = conn->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["token"], "tok-1");

  boost::system::error_code ended;
  std::thread echo([&] { ended = client.echo(); });
  conn->send_text("one");
  conn->send_binary(std::string("\0\x01two", 5));
  conn->send_json({{"t", "call"}, {"id", 7}});
  auto m1 = conn->wait_message();
  auto m2 = conn->wait_message();
  ASSERT_TRUE(m1 && m2);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "one");
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, std::string("\0\x01two", 5));
  auto call = conn->wait_for_type("call");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["id"], 7);
  EXPECT_EQ(conn->messages().size(), 4u);  // hello and the three echoes

  conn->send_ping("are you there");
  EXPECT_TRUE(conn->wait_pongs(1));

  conn->send_close(4001, "bye");
  EXPECT_TRUE(conn->wait_closed());
  echo.join();
  EXPECT_EQ(ended, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 4001);
  EXPECT_FALSE(conn->wait_message(50ms));  // nothing after the end
}

// A service that answers by itself: each echo of "n" comes back as "n+1" from the service's own
// thread, without the test sending anything, until the answer declines at 5; binary messages and
// texts it declines are only recorded.
TEST(FakeService, AnswersFromItsOwnThread) {
  FakeService svc;
  PlainClient client(svc.port());
  auto conn = svc.wait_connection();
  ASSERT_TRUE(conn);
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> on_test_thread = false;
  conn->answer_with([&](std::string_view t) -> std::optional<std::string> {
    if (std::this_thread::get_id() == test_thread) on_test_thread = true;
    const int n = t.empty() ? 0 : t.front() - '0';
    if (t.size() != 1 || n >= 5) return std::nullopt;
    return std::to_string(n + 1);
  });
  boost::system::error_code ended;
  std::thread echo([&] { ended = client.echo(); });
  conn->send_text("1");
  ASSERT_TRUE(conn->wait_for_text([](std::string_view t) { return t == "5"; }));
  conn->answer_with({});
  conn->send_text("1");  // no longer answered: the echo is recorded, nothing follows
  conn->send_binary("2");
  auto last = conn->wait_message();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "1");
  ASSERT_TRUE(conn->wait_message());
  EXPECT_FALSE(conn->wait_message(50ms));
  std::vector<std::string> texts;
  for (const auto& m : conn->messages()) texts.push_back(m.data);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3", "4", "5", "1", "2"}));
  EXPECT_FALSE(on_test_thread);
  conn->send_close();
  EXPECT_TRUE(conn->wait_closed());
  echo.join();
}

TEST(FakeService, ConnectionsOneAfterAnother) {
  FakeService svc;
  {
    PlainClient first(svc.port());
    auto conn = svc.wait_connection();
    ASSERT_TRUE(conn);
    first.ws.close(websocket::close_code::going_away);
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_EQ(conn->close_code(), 1001);
  }
  {
    PlainClient second(svc.port());
    auto conn = svc.wait_connection();
    ASSERT_TRUE(conn);
    conn->drop();
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    second.ws.read(buffer, ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_FALSE(conn->close_code().has_value());
  }
  {
    PlainClient third(svc.port());
    auto conn = svc.wait_connection();
    ASSERT_TRUE(conn);
    conn->reset();
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    third.ws.read(buffer, ec);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  }
  EXPECT_EQ(svc.connection_count(), 3u);
  EXPECT_EQ(svc.upgrade_requests().size(), 3u);
  EXPECT_FALSE(svc.wait_connection(50ms));
}

TEST(FakeService, RefusedUpgradesAreRecorded) {
  FakeService svc;
  svc.refuse_upgrades(403, "go away");
  try {
    PlainClient refused(svc.port());
    ADD_FAILURE() << "upgrade was accepted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << e.what();
  }
  svc.accept_upgrades();
  try {
    PlainClient wrong_path(svc.port(), "/api/other");
    ADD_FAILURE() << "upgrade on another path was accepted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << e.what();
  }
  PlainClient accepted(svc.port());
  EXPECT_TRUE(svc.wait_connection());
  EXPECT_EQ(svc.connection_count(), 1u);
  auto upgrades = svc.upgrade_requests();
  ASSERT_EQ(upgrades.size(), 3u);
  EXPECT_EQ(upgrades[1].target, "/api/other");
  EXPECT_TRUE(svc.http_requests().empty());  // upgrades are kept apart from plain requests
}

TEST(FakeService, StalledUpgradeIsNeverAnswered) {
  FakeService svc;
  svc.stall_upgrades();
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc.port()));
  beast::get_lowest_layer(ws).expires_after(300ms);
  boost::system::error_code ec;
  ws.async_handshake("127.0.0.1", "/api/hand/tunnel", [&](boost::system::error_code e) { ec = e; });
  io.run();
  EXPECT_EQ(ec, beast::error::timeout) << ec.message();
  EXPECT_EQ(svc.upgrade_requests().size(), 1u);
  EXPECT_EQ(svc.connection_count(), 0u);
}

TEST(FakeService, PausedReaderPushesBack) {
  FakeService svc({.receive_buffer_bytes = 4096});
  PlainClient client(svc.port());
  auto conn = svc.wait_connection();
  ASSERT_TRUE(conn);
  conn->pause_reading();
  client.write_text("first");  // completes the read that was already waiting
  ASSERT_TRUE(conn->wait_for_text([](std::string_view t) { return t == "first"; }));

  // Far more than the socket buffers of both ends hold while nobody reads.
  const std::string big(16 * 1024 * 1024, 'b');
  std::atomic<bool> written = false;
  std::thread writer([&] {
    client.ws.binary(true);
    boost::system::error_code ec;
    client.ws.write(asio::buffer(big), ec);
    written = true;
  });
  EXPECT_FALSE(conn->wait_message(300ms));
  EXPECT_FALSE(written);
  conn->resume_reading();
  auto got = conn->wait_message();
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data.size(), big.size());
}

TEST(FakeService, TlsTunnelWithTrustedCa) {
  auto ca = std::make_shared<TestCa>();
  ASSERT_TRUE(net::add_test_ca(ca->pem()).has_value());
  FakeService svc({.tls = true, .ca = ca});

  Client<beast::ssl_stream<tcp::socket>> client(net::tls_client_context());
  auto prepared = net::prepare_tls_stream(client.ws.next_layer().native_handle(), "localhost");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  beast::get_lowest_layer(client.ws).connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  client.ws.next_layer().handshake(asio::ssl::stream_base::client);
  client.ws.handshake("localhost:" + std::to_string(svc.port()), "/api/hand/tunnel");

  auto conn = svc.wait_connection();
  ASSERT_TRUE(conn);
  client.write_text("over tls");
  EXPECT_EQ(conn->wait_for_text([](std::string_view) { return true; }), "over tls");
  conn->send_text("back");
  EXPECT_EQ(client.read(), "back");
}

TEST(FakeService, CaFileForProcessesUnderTest) {
  TempDir dir;
  FakeService svc({.tls = true});
  svc.write_ca_file(dir / "ca.pem");
  std::ifstream in(dir / "ca.pem");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, svc.ca_pem());
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(svc.base_url(), "https://127.0.0.1:" + std::to_string(svc.port()));
  FakeService plain;
  EXPECT_THROW(plain.ca_pem(), std::logic_error);
}

}  // namespace
}  // namespace tolvane::testing
