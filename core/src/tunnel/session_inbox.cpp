// The session's one queue (see session_inbox.hpp).
#include "tunnel/session_inbox.hpp"

#include <utility>

namespace tolvane::tunnel {

namespace {
constexpr std::size_t index(SessionInbox::Source s) { return static_cast<std::size_t>(s); }
}  // namespace

bool SessionInbox::Core::ready() const {
  if (message) return true;
  for (std::uint32_t n : pending) {
    if (n != 0) return true;
  }
  return false;
}

std::optional<SessionInbox::Event> SessionInbox::Core::take() {
  for (std::size_t i = 0; i < kSources; ++i) {
    const std::size_t at = (turn + i) % kSources;
    const auto source = static_cast<Source>(at);
    const bool has = source == Source::message ? message.has_value() : pending[at] != 0;
    if (!has) continue;
    turn = (at + 1) % kSources;
    Event ev;
    ev.source = source;
    if (source == Source::message) {
      ev.read = std::move(*message);
      ev.parsed = std::move(parsed);
      message.reset();
      parsed.reset();
    } else {
      --pending[at];
    }
    return ev;
  }
  return std::nullopt;
}

void SessionInbox::post(Source s) {
  rt::detail::WaiterPtr w;
  {
    std::lock_guard lk(core_->mutex);
    if (core_->closed || s == Source::message) return;
    auto& n = core_->pending[index(s)];
    if (s == Source::tick) {
      ++n;
    } else {
      n = 1;
    }
    w = core_->consumer.pop();
  }
  rt::detail::wake(w);
}

void SessionInbox::clear(Source s) {
  std::lock_guard lk(core_->mutex);
  core_->pending[index(s)] = 0;
}

void SessionInbox::close() {
  rt::detail::Woken woken;
  {
    std::lock_guard lk(core_->mutex);
    core_->closed = true;
    core_->producer.take_all(woken);
  }
  rt::detail::wake(woken);
}

boost::asio::awaitable<bool> SessionInbox::put_message(WsRead read, std::optional<nlohmann::json> parsed) {
  std::shared_ptr<Core> c = core_;
  for (;;) {
    rt::detail::WaiterPtr w;
    bool done = false;
    {
      std::lock_guard lk(c->mutex);
      if (c->closed) co_return false;
      if (!c->message) {
        c->message.emplace(std::move(read));
        c->parsed = std::move(parsed);
        w = c->consumer.pop();
        done = true;
      }
    }
    if (done) {
      rt::detail::wake(w);
      co_return true;
    }
    co_await rt::detail::suspend(
        c, &Core::producer, [p = c.get()] { return p->closed || !p->message; }, [] {});
  }
}

boost::asio::awaitable<SessionInbox::Event> SessionInbox::next() {
  std::shared_ptr<Core> c = core_;
  for (;;) {
    std::optional<Event> ev;
    rt::detail::WaiterPtr reader;
    {
      std::lock_guard lk(c->mutex);
      ev = c->take();
      if (ev && ev->source == Source::message) reader = c->producer.pop();
    }
    if (ev) {
      rt::detail::wake(reader);
      co_return std::move(*ev);
    }
    co_await rt::detail::suspend(c, &Core::consumer, [p = c.get()] { return p->ready(); }, [] {});
  }
}

}  // namespace tolvane::tunnel
