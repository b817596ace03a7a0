#include "shell/click_wait_gate.hpp"

#include <algorithm>

namespace tolvane::shell {

ClickWaitGate::ClickWaitGate(Now now) : now_(std::move(now)) {}

std::optional<ClickWaitSlot> ClickWaitGate::try_take() {
  std::lock_guard lock(mutex_);
  if (waiting_->load() >= kMaxWaiting) return std::nullopt;
  const Clock::time_point now = now_();
  std::erase_if(recent_, [&](const Entry& e) {
    // A start later than now (a clock that went back) counts as age 0.
    const auto age = e.start > now ? Clock::duration::zero() : now - e.start;
    return e.done->load() || age >= kWindow;
  });
  if (recent_.size() >= kMaxRecent) return std::nullopt;
  auto done = std::make_shared<std::atomic<bool>>(false);
  recent_.push_back({now, done});
  waiting_->fetch_add(1);
  return ClickWaitSlot(waiting_, std::move(done));
}

std::size_t ClickWaitGate::recent_size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

ClickWaitSlot& ClickWaitSlot::operator=(ClickWaitSlot&& other) noexcept {
  if (this != &other) {
    release();
    waiting_ = std::move(other.waiting_);
    done_ = std::move(other.done_);
  }
  return *this;
}

void ClickWaitSlot::release() {
  if (!done_) return;
  done_->store(true);
  waiting_->fetch_sub(1);
  done_.reset();
  waiting_.reset();
}

ClickWaitGate& click_wait_gate() {
  static ClickWaitGate gate;
  return gate;
}

}  // namespace tolvane::shell
