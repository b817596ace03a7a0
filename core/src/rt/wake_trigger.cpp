#include "rt/wake_trigger.hpp"

#include <boost/asio/dispatch.hpp>

#include <utility>

namespace tolvane::rt {

// Touched only on the task's executor.
struct WakeTrigger::Shared {
  bool live = true;
  bool fired = false;
  std::function<void()> action;
};

WakeTrigger::WakeTrigger(WakeSignal& signal, WakeSignal::Ticket ticket, boost::asio::any_io_executor ex,
                         std::function<void()> action)
    : shared_(std::make_shared<Shared>()) {
  shared_->action = std::move(action);
  subscription_ = signal.subscribe(ticket, [ex, shared = shared_] {
    boost::asio::dispatch(ex, [shared] {
      if (!shared->live || shared->fired) return;
      shared->fired = true;
      shared->action();
    });
  });
}

WakeTrigger::~WakeTrigger() {
  subscription_.reset();
  shared_->live = false;
  shared_->action = nullptr;
}

bool WakeTrigger::fired() const { return shared_->fired; }

}  // namespace tolvane::rt
