// Keeping one stream's `pause` and `resume` in order on the outbox (internal to the transfer module).
//
// The session queues a `pause` after it has released the registry lock, and it may have to wait for
// room in the outbox; meanwhile the reader may drain the stream and want to send the `resume` that
// answers it. Were the `resume` queued first, the service would end up paused with nobody left to
// resume it. So every swap of `paused_sent` takes a number under the stream's flow lock (pauses are
// odd, resumes even, since the two swaps alternate), and a message is queued only after every lower
// number has been settled: queued, refused by a closed outbox, or given up by a cancelled session.
// A `resume` whose `pause` never reached the outbox is skipped.
//
// No lock is held while anyone waits: the session waits on the flow's wake signal as a task, the
// reader on the same signal as a plain thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transfer/registry.hpp"

namespace tolvane::transfer {

// How long the reader sleeps between checks of its turn when no wake arrives. Wakes are never lost
// (the ticket is taken before the check), so this only bounds a wait that nothing else would end.
inline constexpr std::chrono::milliseconds kSignalTurnRecheck{1000};

// Sets the stop reason unless one is already set; true when this call set it.
inline bool set_stop_reason(StreamFlow& flow, StopReason why) {
  StopReason expected = StopReason::none;
  return flow.stop_reason.compare_exchange_strong(expected, why);
}

// The session's side, under the registry lock: swaps `paused_sent` to true and gives the number of
// the `pause` now due, or 0 when one was already sent and not yet answered.
inline std::uint64_t claim_pause(StreamFlow& flow) {
  std::lock_guard lk(flow.signal_mutex);
  if (flow.paused_sent.exchange(true)) return 0;
  return ++flow.signals_issued;
}

// The reader's side: swaps `paused_sent` to false and gives the number of the `resume` now due, or
// 0 when no `pause` was outstanding.
inline std::uint64_t claim_resume(StreamFlow& flow) {
  std::lock_guard lk(flow.signal_mutex);
  if (!flow.paused_sent.exchange(false)) return 0;
  return ++flow.signals_issued;
}

inline bool signal_turn_reached(StreamFlow& flow, std::uint64_t number) {
  std::lock_guard lk(flow.signal_mutex);
  return flow.signals_done + 1 >= number;
}

// Marks `number` settled (and every lower one with it). `queued` false records a `pause` that never
// reached the outbox, so that its `resume` is skipped.
inline void settle_signal(StreamFlow& flow, std::uint64_t number, bool queued) {
  {
    std::lock_guard lk(flow.signal_mutex);
    if (!queued && number % 2 == 1) flow.pause_given_up = number;
    if (flow.signals_done < number) flow.signals_done = number;
  }
  flow.signal_done.notify_all();
}

// True when the `pause` that resume `number` answers never reached the outbox.
inline bool answered_pause_given_up(StreamFlow& flow, std::uint64_t number) {
  std::lock_guard lk(flow.signal_mutex);
  return flow.pause_given_up != 0 && flow.pause_given_up + 1 == number;
}

// Waits, as a task, until every signal before `number` is settled. Cancellable.
inline boost::asio::awaitable<void> wait_signal_turn(StreamFlow& flow, std::uint64_t number) {
  for (;;) {
    auto ticket = flow.signal_done.prepare();
    if (signal_turn_reached(flow, number)) co_return;
    co_await flow.signal_done.wait(ticket);
  }
}

// The same for a plain thread.
inline void wait_signal_turn_blocking(StreamFlow& flow, std::uint64_t number) {
  for (;;) {
    auto ticket = flow.signal_done.prepare();
    if (signal_turn_reached(flow, number)) return;
    flow.signal_done.wait_for_blocking(ticket, kSignalTurnRecheck);
  }
}

// Settles a signal on every way out of its sender, cancellation and exceptions included.
class SignalSettle {
 public:
  SignalSettle(std::shared_ptr<StreamFlow> flow, std::uint64_t number)
      : flow_(std::move(flow)), number_(number) {}
  SignalSettle(const SignalSettle&) = delete;
  SignalSettle& operator=(const SignalSettle&) = delete;
  ~SignalSettle() { settle_signal(*flow_, number_, queued_); }

  void mark_queued() { queued_ = true; }

 private:
  std::shared_ptr<StreamFlow> flow_;
  std::uint64_t number_;
  bool queued_ = false;
};

}  // namespace tolvane::transfer
