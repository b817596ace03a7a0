// Private to the fake service: the WebSocket side of a tunnel connection, as templates over the
// stream type. An accepted upgrade becomes a WsSession with one reader coroutine (records what the
// agent sends, answers the first hello when asked to, at full speed or paced like a slow link) and
// one writer coroutine (drains the commands the test queued). Instantiated in the files named in
// instances.hpp.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "http_server.hpp"

namespace tolvane::testing::fake {

namespace websocket = beast::websocket;

template <class Stream>
class WsSession : public SessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, std::shared_ptr<TunnelConn::State> state,
            std::optional<std::pair<std::string, std::string>> auto_hello)
      : ws_(std::move(stream)),
        state_(std::move(state)),
        auto_hello_(std::move(auto_hello)),
        wake_(ws_.get_executor()),
        resume_(ws_.get_executor()),
        pace_timer_(ws_.get_executor()) {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxWsMessage);
    ws_.auto_fragment(false);
    ws_.control_callback([state = state_](websocket::frame_type kind, beast::string_view) {
      state->update([&] {
        if (kind == websocket::frame_type::ping) ++state->pings;
        if (kind == websocket::frame_type::pong) ++state->pongs;
      });
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  void enqueue(Command command) override {
    if (done_) return;
    queue_.push_back(std::move(command));
    wake_.cancel();
  }

  void set_paused(bool paused) override {
    paused_ = paused;
    if (!paused) resume_.cancel();
  }

  void set_pace(std::size_t bytes, std::chrono::milliseconds pause) override {
    pace_bytes_ = bytes;
    pace_pause_ = pause;
  }

  // The session's one reader and one writer, spawned by serve_upgrade.
  static asio::awaitable<void> reader(std::shared_ptr<WsSession> self);
  static asio::awaitable<void> writer(std::shared_ptr<WsSession> self);

  // One whole message: at once, or in pieces of at most pace_bytes_ with a pause after each.
  static asio::awaitable<error_code> read_message(WsSession& self, beast::flat_buffer& buffer) {
    if (self.pace_bytes_ == 0) {
      auto [ec, n] = co_await self.ws_.async_read(buffer, use_nothrow);
      co_return ec;
    }
    for (;;) {
      auto [ec, n] = co_await self.ws_.async_read_some(buffer, self.pace_bytes_, use_nothrow);
      if (ec || self.ws_.is_message_done()) co_return ec;
      self.pace_timer_.expires_after(self.pace_pause_);
      (void)co_await self.pace_timer_.async_wait(use_nothrow);
      if (self.done_) co_return asio::error::operation_aborted;
    }
  }


 private:
  // Plain connections only: the frame is written under the WebSocket stream, which must not answer
  // the agent's close reply, so its pending read is cancelled first and nothing reads it again.
  static asio::awaitable<void> close_and_hold(WsSession& self, std::uint16_t code) {
    self.held_ = true;
    error_code ignored;
    beast::get_lowest_layer(self.ws_).socket().cancel(ignored);
    const unsigned char frame[4] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                    static_cast<unsigned char>(code & 0xFF)};
    auto [ec, n] = co_await asio::async_write(self.ws_.next_layer(), asio::buffer(frame), use_nothrow);
    if (!ec) co_await wait_peer_gone(self.ws_.next_layer());
    self.state_->update([&] { self.state_->closed = true; });
  }

  void finish() {
    done_ = true;
    queue_.clear();
    wake_.cancel();
    resume_.cancel();
    close_lowest(ws_.next_layer(), false);
    state_->update([&] { state_->closed = true; });
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<TunnelConn::State> state_;
  std::optional<std::pair<std::string, std::string>> auto_hello_;
  asio::steady_timer wake_;
  asio::steady_timer resume_;
  asio::steady_timer pace_timer_;
  std::deque<Command> queue_;
  std::size_t pace_bytes_ = 0;  // 0: whole messages at full speed
  std::chrono::milliseconds pace_pause_{0};
  bool paused_ = false;
  bool done_ = false;
  bool held_ = false;  // close_and_hold: the connection is kept open and left alone
  bool hello_answered_ = false;
  bool writing_ = false;    // the writer is sending a command
  bool answering_ = false;  // the reader is sending an answer (TunnelConn::answer_with)
};

// Defined out of the class (so not inline), so that each file of the fake service can leave some
// of them to another file with `extern template` (see instances.hpp).
template <class Stream>
asio::awaitable<void> WsSession<Stream>::reader(std::shared_ptr<WsSession> self) {
  for (;;) {
    while (self->paused_ && !self->done_) {
      self->resume_.expires_at(asio::steady_timer::time_point::max());
      co_await self->resume_.async_wait(use_nothrow);
    }
    if (self->held_) co_return;  // the connection is held open: nothing more is read
    if (self->done_) break;
    beast::flat_buffer buffer;
    error_code ec = co_await read_message(*self, buffer);
    if (self->held_) co_return;
    if (ec) {
      if (ec == websocket::error::closed) {
        auto code = static_cast<std::uint16_t>(self->ws_.reason().code);
        self->state_->update([&] { self->state_->close_code = code; });
      }
      break;
    }
    WsMessage msg{!self->ws_.got_text(), beast::buffers_to_string(buffer.data())};
    bool hello = false;
    if (!msg.binary && self->auto_hello_ && !self->hello_answered_) {
      auto j = nlohmann::json::parse(msg.data, nullptr, false);
      hello = j.is_object() && j.value("t", nlohmann::json()) == "hello";
    }
    std::shared_ptr<const TunnelConn::Answer> answer;
    {
      std::lock_guard lock(self->state_->m);
      answer = self->state_->answer;
    }
    std::optional<std::string> reply;
    if (answer && !msg.binary) reply = (*answer)(msg.data);
    if (reply && !self->writing_ && self->queue_.empty()) {
      // Written from here while the writer is idle: through the writer it would wait for that
      // coroutine's turn on this thread, a cost a service of its own would not add to a round trip.
      self->answering_ = true;
      self->ws_.text(true);
      auto [wec, n] = co_await self->ws_.async_write(asio::buffer(*reply), use_nothrow);
      self->answering_ = false;
      reply.reset();
      if (!self->queue_.empty()) self->wake_.cancel();
      if (wec) break;
    }
    self->state_->update([&] { self->state_->messages.push_back(std::move(msg)); });
    if (reply) self->enqueue({Command::Kind::text, std::move(*reply)});
    if (hello) {
      self->hello_answered_ = true;
      nlohmann::json ok = {{"t", "hello_ok"},
                           {"device", {{"id", self->auto_hello_->first}, {"name", self->auto_hello_->second}}}};
      self->enqueue({Command::Kind::text, ok.dump()});
    }
  }
  self->finish();
}

template <class Stream>
asio::awaitable<void> WsSession<Stream>::writer(std::shared_ptr<WsSession> self) {
  while (!self->done_) {
    // While the reader sends an answer of its own, the stream's one write is taken: wait for it.
    if (self->queue_.empty() || self->answering_) {
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      co_await self->wake_.async_wait(use_nothrow);
      continue;
    }
    Command cmd = std::move(self->queue_.front());
    self->queue_.pop_front();
    error_code ec;
    self->writing_ = true;
    switch (cmd.kind) {
      case Command::Kind::text:
      case Command::Kind::binary: {
        self->ws_.binary(cmd.kind == Command::Kind::binary);
        auto [wec, n] = co_await self->ws_.async_write(asio::buffer(cmd.data), use_nothrow);
        ec = wec;
        break;
      }
      case Command::Kind::ping: {
        auto [pec] = co_await self->ws_.async_ping(websocket::ping_data(cmd.data.substr(0, 125)), use_nothrow);
        ec = pec;
        break;
      }
      case Command::Kind::close: {
        websocket::close_reason reason(cmd.code);
        std::string text = cmd.data.substr(0, reason.reason.max_size());
        reason.reason.assign(text.data(), text.size());
        auto [cec] = co_await self->ws_.async_close(reason, use_nothrow);
        ec = cec;
        break;
      }
      case Command::Kind::drop:
      case Command::Kind::reset:
        close_lowest(self->ws_.next_layer(), cmd.kind == Command::Kind::reset);
        ec = asio::error::not_connected;
        break;
      case Command::Kind::flood: {
        const auto until = asio::steady_timer::clock_type::now() + cmd.duration;
        self->ws_.text(true);
        while (!ec && asio::steady_timer::clock_type::now() < until) {
          auto [wec, n] = co_await self->ws_.async_write(asio::buffer(cmd.data), use_nothrow);
          ec = wec;
        }
        break;
      }
      case Command::Kind::close_and_hold:
        co_await close_and_hold(*self, cmd.code);
        co_return;
    }
    self->writing_ = false;
    if (ec) break;
  }
  // Nothing more is written; the reader ends when the peer or the socket does.
}

// The WebSocket handshake's answer to `req`.
template <class Stream>
asio::awaitable<error_code> accept_upgrade(websocket::stream<Stream>& ws, const http::request<http::string_body>& req) {
  auto [ec] = co_await ws.async_accept(req, use_nothrow);
  co_return ec;
}

template <class Stream>
asio::awaitable<void> serve_upgrade(Impl* impl, Stream stream, http::request<http::string_body> req,
                                    HttpRequest record) {
  UpgradeMode mode;
  unsigned status;
  std::string body;
  std::optional<std::pair<std::string, std::string>> auto_hello;
  {
    std::lock_guard lock(impl->m);
    impl->upgrade_log.push_back(record);
    mode = impl->upgrade_mode;
    status = impl->refuse_status;
    body = impl->refuse_body;
    auto_hello = impl->auto_hello;
  }
  impl->cv.notify_all();
  if (record.path() != kTunnelPath) {
    mode = UpgradeMode::refuse;
    status = 404;
    body = "not found";
  }
  if (mode == UpgradeMode::stall) {
    co_await wait_peer_gone(stream);
    {
      std::lock_guard lock(impl->m);
      ++impl->stalled_ended;
    }
    impl->cv.notify_all();
    co_return;
  }
  if (mode == UpgradeMode::refuse) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    co_await write_reply(stream, reply, false, req.version());
    close_lowest(stream, false);
    co_return;
  }

  auto state = std::make_shared<TunnelConn::State>();
  state->request = std::move(record);
  state->gate = impl->gate;
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), state, std::move(auto_hello));
  if (error_code ec = co_await accept_upgrade(session->ws(), req); ec) co_return;
  state->session = session;
  auto conn = std::make_shared<TunnelConn>(state);
  {
    std::lock_guard lock(impl->m);
    impl->unclaimed.push_back(std::move(conn));
    ++impl->connections;
  }
  impl->cv.notify_all();
  auto ex = session->ws().get_executor();
  asio::co_spawn(ex, WsSession<Stream>::reader(session), [](std::exception_ptr e) { log_exception(e); });
  asio::co_spawn(ex, WsSession<Stream>::writer(session), [](std::exception_ptr e) { log_exception(e); });
}

}  // namespace tolvane::testing::fake
