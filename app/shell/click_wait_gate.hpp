// The process-wide limit on desktop notifications that wait for the user's click: at most 4 that
// started less than 600 seconds ago, and at most 32 in all. A notification beyond either limit is
// still shown, only without waiting for a click, so a flood of notifications from the service cannot
// pile up threads or windows that wait.
//
// A notification that may wait holds a ClickWaitSlot and releases it when it stops waiting (clicked,
// dismissed or failed). The slot also releases itself when destroyed unreleased, so a notification
// that never started (its thread could not be made) never keeps one.
//
// Thread safety: try_take from any thread (the recent list is guarded by the gate's lock, taken only
// there); release from the notification's own thread without the lock (the counter and each entry's
// flag are atomic). A slot may outlive its gate: both share the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvane::shell {

class ClickWaitSlot;

class ClickWaitGate {
 public:
  using Clock = std::chrono::steady_clock;
  // The monotonic clock; tests pass their own.
  using Now = std::function<Clock::time_point()>;

  // Notifications younger than kWindow that may wait at the same time.
  static constexpr std::size_t kMaxRecent = 4;
  // Notifications that may wait at the same time, whatever their age.
  static constexpr std::uint64_t kMaxWaiting = 32;
  // Past this age a waiting notification no longer counts toward kMaxRecent.
  static constexpr std::chrono::seconds kWindow{600};

  explicit ClickWaitGate(Now now = Clock::now);

  // A slot, or none when kMaxWaiting slots are out (then `recent` is left as it is) or kMaxRecent
  // entries younger than kWindow and not released remain after the sweep. A start later than now
  // counts as age 0.
  std::optional<ClickWaitSlot> try_take();

  // Slots handed out and not yet released.
  std::uint64_t waiting() const { return waiting_->load(); }
  // Entries in the recent list, stale ones not yet swept included (for tests).
  std::size_t recent_size() const;

 private:
  struct Entry {
    Clock::time_point start;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Now now_;
  mutable std::mutex mutex_;
  std::vector<Entry> recent_;  // guarded by mutex_, oldest first
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A notification's right to wait for a click. Move-only; released once, by release() or at
// destruction.
class ClickWaitSlot {
 public:
  ClickWaitSlot(ClickWaitSlot&& other) noexcept = default;
  ClickWaitSlot& operator=(ClickWaitSlot&& other) noexcept;
  ClickWaitSlot(const ClickWaitSlot&) = delete;
  ClickWaitSlot& operator=(const ClickWaitSlot&) = delete;
  ~ClickWaitSlot() { release(); }

  // Marks the entry done (it leaves the recent list at the next try_take) and gives the slot back.
  // Later calls do nothing.
  void release();

 private:
  friend class ClickWaitGate;
  ClickWaitSlot(std::shared_ptr<std::atomic<std::uint64_t>> waiting, std::shared_ptr<std::atomic<bool>> done)
      : waiting_(std::move(waiting)), done_(std::move(done)) {}

  std::shared_ptr<std::atomic<std::uint64_t>> waiting_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// The one gate of the process, made on first use.
ClickWaitGate& click_wait_gate();

}  // namespace tolvane::shell
