// The test's side of one tunnel connection (TunnelConn in fake_service.hpp): scripting calls are
// posted to the connection's session on the service's thread; observations are read under the
// state's lock. No Beast here: the session itself lives in tunnel_session.hpp.
#include "internal.hpp"

namespace tolvane::testing {

using fake::Command;

void TunnelConn::State::post(Command command) {
  gate->post([weak = session, command = std::move(command)]() mutable {
    if (auto s = weak.lock()) s->enqueue(std::move(command));
  });
}

void TunnelConn::State::post_paused(bool paused) {
  gate->post([weak = session, paused] {
    if (auto s = weak.lock()) s->set_paused(paused);
  });
}

void TunnelConn::State::post_pace(std::size_t bytes, std::chrono::milliseconds pause) {
  gate->post([weak = session, bytes, pause] {
    if (auto s = weak.lock()) s->set_pace(bytes, pause);
  });
}

std::optional<WsMessage> TunnelConn::State::wait_match(const std::function<bool(const WsMessage&)>& pred,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(m);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = cursor;
  for (;;) {
    for (; scanned < messages.size(); ++scanned) {
      if (pred(messages[scanned])) {
        cursor = scanned + 1;
        return messages[scanned];
      }
    }
    if (closed) return std::nullopt;  // nothing more can come
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout && scanned == messages.size()) return std::nullopt;
  }
}

TunnelConn::TunnelConn(std::shared_ptr<State> state) : state_(std::move(state)) {}
TunnelConn::~TunnelConn() = default;

const HttpRequest& TunnelConn::request() const { return state_->request; }
void TunnelConn::send_text(std::string text) { state_->post({Command::Kind::text, std::move(text)}); }
void TunnelConn::send_json(const nlohmann::json& message) {
  send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void TunnelConn::send_binary(std::string bytes) { state_->post({Command::Kind::binary, std::move(bytes)}); }
void TunnelConn::send_ping(std::string payload) { state_->post({Command::Kind::ping, std::move(payload)}); }
void TunnelConn::send_close(std::uint16_t code, std::string reason) {
  state_->post({Command::Kind::close, std::move(reason), code});
}
void TunnelConn::drop() { state_->post({Command::Kind::drop, {}}); }
void TunnelConn::reset() { state_->post({Command::Kind::reset, {}}); }
void TunnelConn::pause_reading() { state_->post_paused(true); }
void TunnelConn::resume_reading() { state_->post_paused(false); }
void TunnelConn::read_slowly(std::size_t bytes, std::chrono::milliseconds pause) { state_->post_pace(bytes, pause); }
void TunnelConn::flood_text(std::string text, std::chrono::milliseconds duration) {
  state_->post({Command::Kind::flood, std::move(text), 0, duration});
}
void TunnelConn::send_close_and_hold(std::uint16_t code) { state_->post({Command::Kind::close_and_hold, {}, code}); }
void TunnelConn::answer_with(Answer answer) {
  auto shared = answer ? std::make_shared<const Answer>(std::move(answer)) : nullptr;
  std::lock_guard lock(state_->m);
  state_->answer = std::move(shared);
}

std::vector<WsMessage> TunnelConn::messages() const {
  std::lock_guard lock(state_->m);
  return state_->messages;
}

std::optional<WsMessage> TunnelConn::wait_message(std::chrono::milliseconds timeout) {
  return state_->wait_match([](const WsMessage&) { return true; }, timeout);
}

std::optional<std::string> TunnelConn::wait_for_text(const std::function<bool(std::string_view)>& pred,
                                                     std::chrono::milliseconds timeout) {
  auto m = state_->wait_match([&](const WsMessage& msg) { return !msg.binary && pred(msg.data); }, timeout);
  if (!m) return std::nullopt;
  return std::move(m->data);
}

std::optional<nlohmann::json> TunnelConn::wait_for_type(std::string_view type, std::chrono::milliseconds timeout) {
  auto text = wait_for_text(
      [&](std::string_view data) {
        auto j = nlohmann::json::parse(data, nullptr, false);
        return j.is_object() && j.contains("t") && j["t"].is_string() && j["t"].get<std::string>() == type;
      },
      timeout);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

std::size_t TunnelConn::pings_received() const {
  std::lock_guard lock(state_->m);
  return state_->pings;
}

std::size_t TunnelConn::pongs_received() const {
  std::lock_guard lock(state_->m);
  return state_->pongs;
}

bool TunnelConn::wait_pongs(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->pongs >= count; });
}

bool TunnelConn::closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

bool TunnelConn::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

std::optional<std::uint16_t> TunnelConn::close_code() const {
  std::lock_guard lock(state_->m);
  return state_->close_code;
}

}  // namespace tolvane::testing
