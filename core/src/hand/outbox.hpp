// The messages to the service and the bounded queue that carries them to the session's writer.
// A fresh queue is made for every session; the `Hand` holds the current one's sender while online.
#pragma once

#include <cstddef>
#include <string>

#include "hand/outbox_fwd.hpp"
#include "rt/outbox_queue.hpp"

namespace tolvane {

struct OutMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;  // JSON text, or the bytes of a binary frame
  // Let go of when the message is gone (written, or dropped with its queue), so that a sender can
  // bound how much of its own output waits in front of the link (a transfer's frames).
  std::shared_ptr<void> on_gone;

  static OutMessage text(std::string s) { return {Kind::text, std::move(s)}; }
  static OutMessage binary(std::string b) { return {Kind::binary, std::move(b)}; }
  // What the message weighs in the outbox's byte budget.
  std::size_t bytes() const { return data.size(); }
};

// Room for this many messages: enough to absorb a burst of replies while the writer is busy, small
// enough that a stalled link pushes back on producers instead of piling up memory. A producer that
// finds it full waits, or drops an offer.
inline constexpr std::size_t kTunnelOutboxCapacity = 256;
// And for this many bytes: what may wait for the link whatever the messages weigh, counted over the
// queued messages and those whose senders wait for room (the results of calls that hold their
// slots). The session takes a call only while less than this waits
// (rt::OutboxQueue::wait_for_budget), so a service that stops reading holds the agent near this
// much and the results of the calls already under way. Room for 256 transfer chunks of 256 KiB, far
// more than the socket takes at once, so a fast link never waits on it.
inline constexpr std::size_t kTunnelOutboxMaxBytes = 64u << 20;

}  // namespace tolvane
