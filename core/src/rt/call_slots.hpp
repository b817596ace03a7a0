// Call slots: a counting semaphore with try-acquire only. The session takes a permit without waiting
// for each call it starts, and refuses the call when none is left; the call's task holds the permit
// until it ends, so the number of calls in flight never exceeds the permits.
//
// Thread safety: all members may be used from any thread. A CallPermit must not outlive its
// CallSlots (the process-wide one lives for the whole process).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace tolvane::rt {

// Calls the service may have running at once: bounds the threads, memory and descriptors that
// concurrent operations can take.
inline constexpr std::size_t kCallSlots = 32;

class CallSlots;

// One held permit. Movable; a move leaves the source empty. Returns the permit when destroyed, or
// earlier with `release()`.
class CallPermit {
 public:
  CallPermit() = default;
  CallPermit(CallPermit&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
  CallPermit& operator=(CallPermit&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::exchange(o.slots_, nullptr);
    }
    return *this;
  }
  CallPermit(const CallPermit&) = delete;
  CallPermit& operator=(const CallPermit&) = delete;
  ~CallPermit() { release(); }

  // Gives the permit back now; does nothing on an empty permit.
  inline void release();

  bool held() const { return slots_ != nullptr; }
  explicit operator bool() const { return held(); }

 private:
  friend class CallSlots;
  explicit CallPermit(CallSlots* s) : slots_(s) {}

  CallSlots* slots_ = nullptr;
};

class CallSlots {
 public:
  explicit CallSlots(std::size_t permits) : available_(permits), capacity_(permits) {}
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // A permit when one is free now, else nullopt; never waits.
  std::optional<CallPermit> try_acquire() {
    std::size_t n = available_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return CallPermit(this);
      }
    }
    return std::nullopt;
  }

  std::size_t available() const { return available_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class CallPermit;
  void give_back() { available_.fetch_add(1, std::memory_order_release); }

  std::atomic<std::size_t> available_;
  const std::size_t capacity_;
};

inline void CallPermit::release() {
  if (slots_) std::exchange(slots_, nullptr)->give_back();
}

// The process-wide call slots, kCallSlots permits.
CallSlots& call_slots();

}  // namespace tolvane::rt
