// The one queue a tunnel session waits on: the connection attempt's end, the deadline of the phase,
// messages from the reader, control frames, keep-alive ticks and the stop all arrive here, so each
// round of the session is a single wait with no race of branches to set up and cancel.
//
// Sources are remembered, not queued one by one: a message slot of one place (the reader waits
// while it is taken, so the agent never reads ahead of what it handles), a count of ticks (none is
// skipped) and a flag for each of the others. When several are ready, the one looked at first goes
// round in turn, so no source is ever starved: a flood of messages still lets every tick through,
// and the stop is seen within one round.
//
// Thread safety: every member may be called from any thread (the stop arrives from whoever
// signals it); the session and its reader run on the link thread. One consumer only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/waiter.hpp"
#include "tunnel/ws_connection.hpp"

namespace tolvane::tunnel {

class SessionInbox {
 public:
  enum class Source : std::uint8_t {
    connected,  // the connection attempt ended (its result is with the attempt)
    deadline,   // the phase's deadline timer fired (the session checks the time itself)
    message,    // a message or the end of the stream, from the reader
    control,    // a protocol ping or pong arrived
    close,      // the service's close frame arrived
    tick,       // the keep-alive interval passed
    stop,       // the session was asked to stop
  };
  static constexpr std::size_t kSources = 7;

  struct Event {
    Source source = Source::stop;
    WsRead read;  // for message
    // For a text message the reader parsed already (a long one, parsed on the pool): its value, and
    // `read.data` is empty.
    std::optional<nlohmann::json> parsed;
  };

  static std::shared_ptr<SessionInbox> create() { return std::shared_ptr<SessionInbox>(new SessionInbox()); }

  // Notes `s` (any source but message); ticks are counted, the others are flags. Ignored once
  // closed.
  void post(Source s);

  // Hands the next message to the session (with its value when the reader parsed it), waiting while
  // the previous one is still unread. False once the inbox is closed (the message is dropped).
  boost::asio::awaitable<bool> put_message(WsRead read, std::optional<nlohmann::json> parsed = std::nullopt);

  // The next event, waiting for one; among ready sources the turn goes round.
  boost::asio::awaitable<Event> next();

  // Forgets a remembered `s` (a deadline of the phase before).
  void clear(Source s);

  // The session is over: the reader's `put_message` fails from now on.
  void close();

 private:
  struct Core {
    std::mutex mutex;
    std::optional<WsRead> message;
    std::optional<nlohmann::json> parsed;  // with `message`
    std::array<std::uint32_t, kSources> pending{};  // per source; message uses `message`
    std::size_t turn = 0;                           // the source looked at first next time
    bool closed = false;
    rt::detail::WaitQueue consumer;  // the session waiting for an event
    rt::detail::WaitQueue producer;  // the reader waiting for the message slot

    bool ready() const;
    std::optional<Event> take();
  };

  SessionInbox() : core_(std::make_shared<Core>()) {}

  std::shared_ptr<Core> core_;
};

}  // namespace tolvane::tunnel
