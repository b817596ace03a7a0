#include "rt/spaced_refresh.hpp"

#include "rt/executor.hpp"
#include "rt/report.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace tolvane::rt {

using Clock = std::chrono::steady_clock;

struct SpacedRefresh::Core {
  const Clock::duration spacing;
  std::mutex mutex;
  std::function<void()> pending;  // the latest request's body, until a run takes it
  bool running = false;           // a body is queued on or running on the background lane
  bool timer_armed = false;       // a run waits for the spacing to pass
  // None until the first run: the steady clock counts from boot, so a default time point is not
  // "long ago" on a machine up for less than one spacing.
  std::optional<Clock::time_point> last_start;

  explicit Core(Clock::duration s) : spacing(s) {}
};

namespace {

using CorePtr = std::shared_ptr<SpacedRefresh::Core>;

void run(const CorePtr& core);

// What to do after releasing the lock: nothing, run now, or run once `wait` has passed.
struct Next {
  enum class Kind { none, run, wait } kind = Kind::none;
  Clock::duration wait{};
};

// Called with the lock held, when neither a run nor a timer is under way.
Next schedule_locked(SpacedRefresh::Core& core) {
  if (!core.pending) return {};
  const Clock::duration wait =
      core.last_start ? *core.last_start + core.spacing - Clock::now() : Clock::duration::zero();
  if (wait <= Clock::duration::zero()) {
    core.running = true;
    return {Next::Kind::run, {}};
  }
  core.timer_armed = true;
  return {Next::Kind::wait, wait};
}

// Clears the armed mark when the timer's handler is dropped unrun (a stop of the runtime), so that
// the next request schedules again instead of waiting for a timer that will never fire.
struct Armed {
  CorePtr core;
  bool fired = false;
  ~Armed() {
    if (fired) return;
    std::lock_guard lk(core->mutex);
    core->timer_armed = false;
  }
};

void carry_out(const CorePtr& core, Next next) {
  switch (next.kind) {
    case Next::Kind::none:
      return;
    case Next::Kind::run:
      spawn_background([core] { run(core); });
      return;
    case Next::Kind::wait: {
      auto timer = std::make_shared<boost::asio::steady_timer>(io(), next.wait);
      auto armed = std::make_shared<Armed>(Armed{core});
      timer->async_wait([timer, armed](const boost::system::error_code&) {
        armed->fired = true;
        Next again;
        {
          std::lock_guard lk(armed->core->mutex);
          armed->core->timer_armed = false;
          if (!armed->core->running) again = schedule_locked(*armed->core);
        }
        carry_out(armed->core, again);
      });
      return;
    }
  }
}

void run(const CorePtr& core) {
  std::function<void()> body;
  {
    std::lock_guard lk(core->mutex);
    body = std::exchange(core->pending, nullptr);
    core->last_start = Clock::now();
  }
  if (body) {
    try {
      body();
    } catch (...) {
      // Like any background body, it owns its errors; what escapes is reported.
      report_escaped("spaced refresh", Escape::log, std::current_exception());
    }
  }
  Next next;
  {
    std::lock_guard lk(core->mutex);
    core->running = false;
    if (!core->timer_armed) next = schedule_locked(*core);
  }
  carry_out(core, next);
}

}  // namespace

SpacedRefresh::SpacedRefresh(std::chrono::milliseconds spacing) : core_(std::make_shared<Core>(spacing)) {}

bool SpacedRefresh::idle() const {
  std::lock_guard lk(core_->mutex);
  return !core_->running && !core_->timer_armed && !core_->pending;
}

void SpacedRefresh::request(std::function<void()> body) {
  Next next;
  {
    std::lock_guard lk(core_->mutex);
    core_->pending = std::move(body);
    if (core_->running || core_->timer_armed) return;
    next = schedule_locked(*core_);
  }
  carry_out(core_, next);
}

}  // namespace tolvane::rt
