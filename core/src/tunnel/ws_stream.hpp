// Private to the tunnel's WebSocket connection: the Beast-based WsConnection as a template over
// the WebSocket stream type. ws_plain.cpp instantiates it over TCP and the ws_tls*.cpp files over
// TLS (adding the TLS handshake through `secure`; ws_tls.hpp says which file holds which part), so
// that each file carries one stream type's templates. Nothing outside those files includes this
// header.
//
// Under the WebSocket (and under TLS) sits ProgressStream, which notes when the socket's write side
// last moved bytes: the writer's time limit measures progress, so a large message on a slow but
// working link is not mistaken for a stalled one.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/connect.hpp"
#include "platform/socket_progress.hpp"
#include "tunnel/ws_connection.hpp"

namespace tolvane::tunnel::ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline bool is_end_of_stream(const error_code& ec) {
  // A peer that drops the TCP connection without a close frame; over TLS it shows as a truncated
  // stream. Both are an ordinary end, not a fault of the link.
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

// The completion of one write_some through ProgressStream: notes the time when bytes moved, then
// hands on. Associated executor, allocator and cancellation slot are the inner handler's.
template <class Handler>
struct NoteProgress {
  Handler inner;
  std::shared_ptr<Clock::time_point> note;

  void operator()(error_code ec, std::size_t n) {
    if (n > 0) *note = Clock::now();
    std::move(inner)(ec, n);
  }
};

// A stream that passes everything through to `Next` and notes when its write side last moved
// bytes. The note is shared with pending handlers, which may complete after the stream is gone.
template <class Next>
class ProgressStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // what asio's TLS stream asks for

  template <class... A>
  explicit ProgressStream(A&&... a) : next_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  Clock::time_point last_write() const { return *note_; }
  void note_now() { *note_ = Clock::now(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          using H = decltype(handler);
          next_.async_write_some(buffers, NoteProgress<H>{std::move(handler), note_});
        },
        token, b);
  }

 private:
  Next next_;
  std::shared_ptr<Clock::time_point> note_ = std::make_shared<Clock::time_point>(Clock::now());
};

// The WebSocket's close handshake tears down the layer under it; ProgressStream hands it on.
template <class Next>
void teardown(beast::role_type role, ProgressStream<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, ProgressStream<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using TcpLayer = ProgressStream<beast::tcp_stream>;

// The buffer a message is read into: its std::string, as a DynamicBuffer that zero-fills each byte
// once. Asio's dynamic_string_buffer cuts the string back to its content at every commit and fills
// the whole prepared area again at the next prepare, and the WebSocket read prepares the rest of
// the frame each time: a message of tens of MB read in socket-sized pieces would be filled once per
// piece. Here the string keeps its prepared length until `finish` cuts it to the content.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  MessageBuffer(std::string& s, std::size_t max) : s_(s), max_(max) { s_.clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (size_ > max_ || max_ - size_ < n) throw std::length_error("message buffer too long");
    if (s_.size() < size_ + n) s_.resize(size_ + n);
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  // The string holds the message and nothing after it.
  void finish() { s_.resize(size_); }

 private:
  std::string& s_;
  std::size_t size_ = 0;
  const std::size_t max_;
};

// Bytes a client's frame is masked in per write: the masking copies the payload through one buffer
// of this size, and each fill is one write to the socket and one completion on the link thread.
// Beast's default (4 KiB) makes a 256 KiB transfer frame sixty-four of each; this makes it four,
// for one buffer of this size per connection.
inline constexpr std::size_t kMaskedWriteBytes = 64 * 1024;

template <class Ws>
void configure(Ws& ws) {
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kMaskedWriteBytes);
  ws.read_message_max(kMaxIncomingMessage);
  // The upgrade carries the standard headers only: the token travels in the hello.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
  // Time limits are the session's: no idle pings or timeouts of the stream's own.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

template <class Ws>
class Connection : public WsConnection, public std::enable_shared_from_this<Connection<Ws>> {
 public:
  template <class... A>
  explicit Connection(asio::any_io_executor ex, A&&... a)
      : ws_(std::forward<A>(a)...), ex_(ex), close_timer_(ex) {}

  // Defined below the class (so not inline): the TLS connection leaves each of these three to a file
  // of its own with `extern template` (see ws_tls.hpp).
  asio::awaitable<Expected<void, rt::Failure>> connect(net::Endpoint ep, Clock::time_point deadline) override;
  asio::awaitable<WsRead> read() override;
  asio::awaitable<error_code> write(bool text, std::string_view data) override;

  void abandon() override {
    abandoned_ = true;
    shutdown();
  }

  Clock::time_point last_write_progress() const override { return progress().last_write(); }

  std::optional<std::uint64_t> bytes_acked() const override {
    auto& socket = const_cast<Connection*>(this)->progress().next_layer().socket();
    return socket.is_open() ? platform::tcp_bytes_acked(socket.native_handle()) : std::nullopt;
  }

  void shutdown() override {
    error_code ec;
    close_timer_.cancel();
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    tcp.close();
  }

  void shutdown_after(std::chrono::milliseconds limit) override {
    close_timer_.expires_after(limit);
    close_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->shutdown();
    });
  }

  void on_control(std::function<void(ControlFrame)> fn) override { control_ = std::move(fn); }

  asio::any_io_executor executor() const override { return ex_; }

 protected:
  // The step between the TCP connection and the WebSocket upgrade: nothing over plain TCP, the
  // verified TLS handshake over TLS.
  virtual asio::awaitable<Expected<void, rt::Failure>> secure(const net::Endpoint&) {
    co_return Expected<void, rt::Failure>{};
  }

  // The ProgressStream under the WebSocket (under TLS for a secure connection).
  virtual TcpLayer& progress() = 0;
  virtual const TcpLayer& progress() const = 0;

  static Unexpected<rt::Failure> gave_up() {
    return unexpected(rt::Failure{"connect", asio::error::operation_aborted, {}});
  }

  Ws ws_;

 private:
  asio::any_io_executor ex_;
  asio::steady_timer close_timer_;
  std::function<void(ControlFrame)> control_;
  bool abandoned_ = false;
};

template <class Ws>
asio::awaitable<Expected<void, rt::Failure>> Connection<Ws>::connect(net::Endpoint ep, Clock::time_point deadline) {
  auto self = this->shared_from_this();
  auto& tcp = beast::get_lowest_layer(ws_);
  auto opened = co_await net::connect_tcp(tcp, ep, deadline);
  if (abandoned_) co_return gave_up();
  if (!opened) co_return unexpected(opened.error());
  tcp.expires_never();
  if (auto secured = co_await secure(ep); !secured) co_return secured;
  if (abandoned_) co_return gave_up();
  configure(ws_);
  ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
    auto me = weak.lock();
    if (!me || !me->control_) return;
    me->control_(kind == websocket::frame_type::ping   ? ControlFrame::ping
                 : kind == websocket::frame_type::pong ? ControlFrame::pong
                                                       : ControlFrame::close);
  });
  auto [wec] = co_await ws_.async_handshake(ep.host_header, ep.target, kTuple);
  if (abandoned_) co_return gave_up();
  if (wec) co_return unexpected(rt::Failure{"upgrade", wec, {}});
  progress().note_now();
  co_return Expected<void, rt::Failure>{};
}

template <class Ws>
asio::awaitable<WsRead> Connection<Ws>::read() {
  auto self = this->shared_from_this();
  WsRead r;
  MessageBuffer buffer(r.data, kMaxIncomingMessage);
  auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
  (void)n;
  buffer.finish();
  if (ec == websocket::error::closed) {
    r.kind = WsRead::Kind::closed;
  } else if (is_end_of_stream(ec)) {
    r.kind = WsRead::Kind::eof;
  } else if (ec) {
    r.kind = WsRead::Kind::error;
    r.ec = ec;
  } else {
    r.kind = ws_.got_text() ? WsRead::Kind::text : WsRead::Kind::binary;
    co_return r;
  }
  r.data.clear();
  co_return r;
}

template <class Ws>
asio::awaitable<error_code> Connection<Ws>::write(bool text, std::string_view data) {
  auto self = this->shared_from_this();
  ws_.text(text);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  co_return ec;
}

// One per stream type (ws_plain.cpp, ws_tls.cpp).
std::shared_ptr<WsConnection> make_plain_connection(asio::any_io_executor ex);
std::shared_ptr<WsConnection> make_tls_connection(asio::any_io_executor ex);

}  // namespace tolvane::tunnel::ws_detail

// ProgressStream's completion hands every associated characteristic of the inner handler on (as
// Asio's own binders do), so the write keeps its executor, allocator and cancellation slot.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, tolvane::tunnel::ws_detail::NoteProgress<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;

  static type get(const tolvane::tunnel::ws_detail::NoteProgress<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner);
  }
  static auto get(const tolvane::tunnel::ws_detail::NoteProgress<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.inner, c);
  }
};
