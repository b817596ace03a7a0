// A refresh of something that only reports the current state (the terminal and job list sent to the
// page and the service): requests coalesce, and runs are spaced.
//
// The first request after a quiet spell runs at once on the background lane. Requests made while a
// run is under way, or within `spacing` of the last run's start, are merged into one more run, which
// starts as soon as the spacing allows and runs the body of the latest request. So the last state is
// always reported, at most `spacing` late, and a burst of changes (a short command's start and end,
// many commands one after another) costs one run per spacing instead of one per change.
//
// Thread safety: `request` may be called from any thread. Bodies run one at a time on the background
// lane; they should hold only weak references to what the refresh belongs to, since a body may run
// after its requester is gone. A refresh whose timer is dropped by a stop of the runtime is not
// stuck: the next request schedules again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tolvane::rt {

class SpacedRefresh {
 public:
  explicit SpacedRefresh(std::chrono::milliseconds spacing);
  SpacedRefresh(const SpacedRefresh&) = delete;
  SpacedRefresh& operator=(const SpacedRefresh&) = delete;

  void request(std::function<void()> body);

  // True when no run is queued, running or waiting for the spacing: every request has been served.
  bool idle() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tolvane::rt
