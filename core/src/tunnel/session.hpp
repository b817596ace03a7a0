// One tunnel session: one WebSocket connection to the service from the connection attempt to its
// end. Connect (20 s), hello (20 s for the answer), then online: messages from the service, a
// 25-second keep-alive tick and the stop signal, until the stream ends, 90 s pass in silence, the
// service revokes this computer or the agent stops the session.
//
// Ownership: the session runs in its caller's task. It starts a reader and a writer task on the
// same strand; both own the connection by shared pointer and end when the session shuts the
// connection down at its end. Every message to the service goes through the session's outbox.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "hand/hand.hpp"

namespace tolvane::tunnel {

struct SessionOutcome {
  enum class Kind { failed, lost, signed_out, stopped };
  Kind kind = Kind::stopped;
  std::string text;  // the error's display text; empty for stopped

  static SessionOutcome failed(std::string t) { return {Kind::failed, std::move(t)}; }
  static SessionOutcome lost(std::string t) { return {Kind::lost, std::move(t)}; }
  static SessionOutcome signed_out(std::string t) { return {Kind::signed_out, std::move(t)}; }
  static SessionOutcome stopped() { return {Kind::stopped, {}}; }
  bool operator==(const SessionOutcome&) const = default;
};

const char* to_string(SessionOutcome::Kind k);

// The session's clocks. Only tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds connect_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds hello_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds tick{std::chrono::seconds(25)};
  std::chrono::milliseconds silence_limit{std::chrono::seconds(90)};
  // A socket write that has not finished after this long means the service stopped reading: the
  // connection is closed, so the session ends instead of holding every sender up.
  std::chrono::milliseconds write_limit{std::chrono::seconds(30)};
};

// Runs one session with the configured service address and token. Never throws; every failure is
// an outcome.
boost::asio::awaitable<SessionOutcome> tunnel_session(HandPtr hand, std::string server, std::string token,
                                                      SessionTimings timings = {});

}  // namespace tolvane::tunnel
