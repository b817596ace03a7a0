// Private to the fake service: what its files share (see fake_service.hpp for the public side).
//
// Structure: one accept loop (service.cpp); per TCP connection one coroutine that (after the TLS
// handshake, for TLS) reads HTTP requests (http_server.hpp) and either answers them through the
// handlers or turns the connection into a WebSocket session (tunnel_session.hpp). A session has one
// reader coroutine (records what the agent sends) and one writer coroutine (drains the commands the
// test queued), as a WebSocket stream allows one of each at a time. Everything runs on the
// service's single thread; the test's threads reach a session only by posting to it through the
// Gate, which stops accepting posts before the io_context goes away.
//
// Beast's HTTP and WebSocket templates are instantiated in parts, one part for one stream type
// per file (instances.hpp), so that no single file carries them all; this header names only the
// types that cross between those files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_service.hpp"

namespace tolvane::testing {

namespace fake {

inline constexpr std::string_view kTunnelPath = "/api/hand/tunnel";
// Requests from the agent are small JSON objects; transfers may send large binary messages.
inline constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;  // bytes
inline constexpr std::uint64_t kMaxWsMessage = 64 * 1024 * 1024;    // bytes
inline constexpr std::size_t kPeerWatchBuffer = 4096;               // bytes, discarded

bool iequals(std::string_view a, std::string_view b);

// Reports an exception that escaped one of the service's coroutines (a fault in the test double
// itself: make it visible instead of losing it).
void log_exception(std::exception_ptr e);

// The test threads' way into the io_context; closed before the io_context is destroyed.
struct Gate {
  std::mutex m;
  boost::asio::io_context* io = nullptr;

  void post(std::function<void()> f);
};

struct Command {
  enum class Kind {
    text,
    binary,
    ping,
    close,
    drop,
    reset,
    flood,           // `data` as text messages, again and again for `duration`
    close_and_hold,  // a close frame written raw, then the connection held open and never read
  } kind;
  std::string data;
  std::uint16_t code = 0;
  std::chrono::milliseconds duration{0};
};

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Command command) = 0;
  virtual void set_paused(bool paused) = 0;
  // Reads at most `bytes` at a time with `pause` between reads (0 bytes: at full speed again).
  virtual void set_pace(std::size_t bytes, std::chrono::milliseconds pause) = 0;
};

enum class UpgradeMode { accept, refuse, stall };

// Serves one accepted connection: HTTP requests until the peer leaves or the connection becomes a
// tunnel. serve_tls runs the server side of the TLS handshake first.
boost::asio::awaitable<void> serve_plain(FakeService::Impl* impl, boost::beast::tcp_stream stream);
boost::asio::awaitable<void> serve_tls(FakeService::Impl* impl, boost::beast::tcp_stream stream);

}  // namespace fake

struct TunnelConn::State {
  HttpRequest request;
  std::shared_ptr<fake::Gate> gate;
  std::weak_ptr<fake::SessionBase> session;  // set before the connection is handed out

  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<WsMessage> messages;
  std::size_t cursor = 0;
  std::size_t pings = 0;
  std::size_t pongs = 0;
  bool closed = false;
  std::optional<std::uint16_t> close_code;
  std::shared_ptr<const TunnelConn::Answer> answer;

  void post(fake::Command command);
  void post_paused(bool paused);
  void post_pace(std::size_t bytes, std::chrono::milliseconds pause);
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(m);
      f();
    }
    cv.notify_all();
  }
  // Waits for the first message after the cursor that `pred` accepts; moves the cursor past it.
  std::optional<WsMessage> wait_match(const std::function<bool(const WsMessage&)>& pred,
                                      std::chrono::milliseconds timeout);
};

struct FakeService::Impl {
  Options options;
  std::shared_ptr<const TestCa> ca;
  std::optional<boost::asio::ssl::context> server_ctx;  // before io: streams refer to it until io is gone
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::shared_ptr<fake::Gate> gate = std::make_shared<fake::Gate>();
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, HttpHandler, std::less<>> handlers;
  std::vector<HttpRequest> http_log;
  std::vector<HttpRequest> upgrade_log;
  fake::UpgradeMode upgrade_mode = fake::UpgradeMode::accept;
  unsigned refuse_status = 0;
  std::string refuse_body;
  std::optional<std::pair<std::string, std::string>> auto_hello;  // device id, name
  std::deque<std::shared_ptr<TunnelConn>> unclaimed;
  std::size_t connections = 0;
  std::size_t stalled_ended = 0;  // stalled upgrades whose peer closed the connection
  std::size_t tcp_accepted = 0;

  ~Impl();
};

}  // namespace tolvane::testing
