// The newest value of something that only its latest state matters for (a device name to save, a
// state file to rewrite), handed to work that runs later, elsewhere. However often it is set, at
// most one run is queued and not yet started; that run takes the newest value when it starts. So a
// burst of changes costs a run in progress and one more, never one run per change.
//
// Use: `if (newest.put(v)) queue_a_run();` and, first thing in the run, `auto v = newest.take();`.
// A put after the run's take queues the next run, so no change is ever left without a run after it.
//
// Thread safety: every member may be called from any thread; the lock guards only the value.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tolvane::rt {

template <class T>
class Newest {
 public:
  // Stores `v` in place of any value not yet taken. True when no run was queued: the caller must
  // queue one now.
  bool put(T v) {
    std::lock_guard lk(mutex_);
    value_ = std::move(v);
    return !std::exchange(queued_, true);
  }

  // For the queued run, as it starts: the newest value (none when an earlier run took it already),
  // and from now on the next put queues a run again.
  std::optional<T> take() {
    std::lock_guard lk(mutex_);
    queued_ = false;
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  bool queued_ = false;  // a run has been queued and has not taken the value yet
};

}  // namespace tolvane::rt
