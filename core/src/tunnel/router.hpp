// What the online session does with each message of the service. The router runs on the session's
// task (the link thread), one message at a time, and never waits but for room in the outbox: a
// call is handed to a task of its own on the runtime, and disk work (the configuration save after
// `renamed`, the state file after `job_ack`) to the blocking pool, in arrival order.
//
// Disk work coalesces: a save carries the newest state, and while one is under way at most one more
// is queued, which takes the newest state when it starts (the newest name wins; every
// acknowledgement changes the queue in memory at once, and the file follows in one write). A
// service that floods renames costs a few saves, not one synced write per message.
//
// A call is taken only while the outbox's byte budget has room: when results wait for a link that
// does not move, the session reads no further and the service's calls wait on its side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hand/hand.hpp"
#include "rt/executor.hpp"
#include "rt/newest.hpp"
#include "rt/serial_work.hpp"
#include "rt/wake_signal.hpp"

namespace tolvane::tunnel {

struct SessionOutcome;

// The part of a session the router works with.
struct SessionContext {
  HandPtr hand;
  OutboxSender outbox;
  rt::WakeSignal::Ticket stop_ticket = 0;
  // The session's disk work, in the order of the messages that asked for it.
  std::shared_ptr<rt::SerialWork> disk_work = std::make_shared<rt::SerialWork>();
  // The newest device name not yet saved, and a rewrite of the event queue's file, each queued on
  // `disk_work` at most once at a time.
  std::shared_ptr<rt::Newest<std::string>> new_name = std::make_shared<rt::Newest<std::string>>();
  std::shared_ptr<rt::Newest<bool>> events_changed = std::make_shared<rt::Newest<bool>>();
};

// The text the 33rd concurrent call is refused with.
std::string busy_text();

enum class Sent { queued, closed, stopped };

// An awaited send of the session: queued at once when there is room (the usual case, with no wait
// set up at all); only when the outbox is full does it wait for room, racing the session's stop.
boost::asio::awaitable<Sent> send_awaited_or_stop(const SessionContext& s, std::string text);

// The same, true when queued.
boost::asio::awaitable<bool> send_awaited(const SessionContext& s, std::string text);

// Runs `body` on the blocking pool and waits for it, or for the session's stop, whichever comes
// first: the value, or nullopt when stopped (the body still runs to its end on the pool; it owns
// what it captures). A body that throws is reported as nullopt too. Name the body before
// co_await-ing this (GCC 12, see rt/executor.hpp).
template <class F>
boost::asio::awaitable<std::optional<rt::detail::blocking_result_t<F>>> blocking_or_stop(const SessionContext& s,
                                                                                         F body)
  requires(!std::is_void_v<rt::detail::blocking_result_t<F>>)
{
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (rt::run_blocking(std::move(body)) || s.hand->session_stop.wait(s.stop_ticket));
  if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
  co_return std::move(*std::get<0>(r));
}

// For a body without a value: true when it ran, false when the stop came first.
template <class F>
boost::asio::awaitable<bool> blocking_or_stop(const SessionContext& s, F body)
  requires std::is_void_v<rt::detail::blocking_result_t<F>>
{
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (rt::run_blocking(std::move(body)) || s.hand->session_stop.wait(s.stop_ticket));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

// Carries out one text message, parsed (see parse_message; a discarded value is ignored). Returns an
// outcome only when the message ends the session (revoked).
boost::asio::awaitable<std::optional<SessionOutcome>> route_message(SessionContext& s, nlohmann::json m);

// The same for a text not yet parsed.
boost::asio::awaitable<std::optional<SessionOutcome>> route_text_message(SessionContext& s, std::string text);

// One binary message: transfer data to its incoming stream; terminal input to its terminal; other
// kinds and short frames are ignored. Never ends the session.
boost::asio::awaitable<void> handle_binary_message(SessionContext& s, std::string bytes);

}  // namespace tolvane::tunnel
