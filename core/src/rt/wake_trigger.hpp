// Ending a task's one pending wait when a wake signal fires, without racing a second wait against
// it. `co_await (op || sig.wait(t))` spawns a coroutine per branch, and the losing branch ends by
// unwinding an exception and takes further scheduler rounds before the winner may go on; on paths
// walked for every command (its exit, its pipes' end) that cost showed in each reply. A trigger
// instead runs a small action on the task's own executor (cancel a timer, a descriptor's wait, end
// a process), and the task awaits the one operation it needs.
//
// The action runs on `ex`, which must be the awaiting task's executor (its strand), so it never runs
// concurrently with the task: it may touch the task's locals. It runs at most once, and never after
// the trigger is destroyed (the trigger must be destroyed on `ex` too, as a local of the task is).
// When the signal has already moved past the ticket, the action runs at once, inside the
// constructor, as the task is already on `ex`: before the wait it would end has started. So check
// `fired()` between the constructor and the wait, and skip the wait when it has fired. Between that
// check and the wait's start the task must not suspend; an action that comes later runs on the
// strand once the wait is pending, and ends it.
#pragma once

#include "rt/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace tolvane::rt {

class WakeTrigger {
 public:
  WakeTrigger(WakeSignal& signal, WakeSignal::Ticket ticket, boost::asio::any_io_executor ex,
              std::function<void()> action);
  ~WakeTrigger();
  WakeTrigger(const WakeTrigger&) = delete;
  WakeTrigger& operator=(const WakeTrigger&) = delete;

  // True once the action has run.
  bool fired() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  WakeSignal::Subscription subscription_;
};

}  // namespace tolvane::rt
