// Blocking work that must keep its order: bodies run on the blocking pool one after another, in the
// order they were posted, and the poster never waits. For state changes that touch the disk (a
// configuration save after a rename, a state file after an acknowledgement) coming from a task that
// may neither block its thread nor stall on the disk, yet must not let a later change overtake an
// earlier one.
//
// At most one pool thread works through a SerialWork at a time; it exits when nothing is left. The
// lock guards only the queue, never a body. A body that throws is dropped like any pool body.
//
// Thread safety: `post` may be called from any thread. Bodies own what they touch; they may run
// after the SerialWork itself is gone.
#pragma once

#include "rt/executor.hpp"
#include "rt/report.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvane::rt {

class SerialWork {
 public:
  void post(std::function<void()> body) {
    bool start = false;
    {
      std::lock_guard lk(core_->mutex);
      core_->queue.push_back(std::move(body));
      start = !std::exchange(core_->running, true);
    }
    if (start) spawn_blocking([core = core_] { drain(*core); });
  }

 private:
  struct Core {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool running = false;  // a pool thread is working through the queue
  };

  static void drain(Core& core) {
    for (;;) {
      std::function<void()> body;
      {
        std::lock_guard lk(core.mutex);
        if (core.queue.empty()) {
          core.running = false;
          return;
        }
        body = std::move(core.queue.front());
        core.queue.pop_front();
      }
      try {
        body();
      } catch (...) {
        // Like any pool body, it owns its errors; what escapes is reported.
        report_escaped("serial work", Escape::log, std::current_exception());
      }
    }
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace tolvane::rt
