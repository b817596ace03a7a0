// A value together with the lock that guards it, so the value cannot be reached without the lock.
// The callable runs with the lock held: it must not wait, block or take another lock of the agent.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvane::rt {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Many readers at once; one writer.
template <class T>
class SharedLocked {
 public:
  SharedLocked() = default;
  explicit SharedLocked(T v) : value_(std::move(v)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::shared_lock lock(mu_);
    return value_;
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace tolvane::rt
