// A bounded queue with many senders on many threads and one receiver: the session's outbox.
//
// Three ways in: an awaited `send` (the task waits for room), an `offer` (in only if there is room
// now, else dropped) and a `send_blocking` (a plain thread waits for room); `try_send` is the first
// step of an awaited send on its own, for a sender that races its wait against something else only
// when it has to wait at all. `close` wakes every waiting sender, awaited or blocking, and the
// receiver; senders then get their message back, and the receiver still drains what was queued
// before it sees the end.
//
// Room is counted in messages and, when a byte budget is given, in bytes too (for a T with a
// `bytes()` member): there is room while fewer than `capacity` messages and fewer than `max_bytes`
// bytes are queued. A message larger than the budget still goes in once the queue is below it, so
// the budget bounds what is queued to about itself plus one message, and never blocks a sender for
// good.
//
// The budget also covers what waits outside the queue: a message whose sender waits for room is
// held, and its bytes are counted with the queued ones. A producer of work that ends in messages
// (the session taking a call) waits in `wait_for_budget` until queued and held bytes together are
// below the budget, so that while the link does not move no more work is taken on than its
// answers can wait for.
//
// Built on one mutex, a deque and three queues of suspended tasks (senders waiting for room,
// receivers waiting for a message, producers waiting for the budget) plus a condition variable for
// blocked threads. No lock is held across a suspension or while a task is resumed: wakes are
// posted to each task's own executor.
//
// Ordering: messages from one sender (one task or one thread sending in sequence) keep their order.
// Among senders waiting for room, a freed slot wakes the longest-waiting task and one blocked thread,
// but a sender arriving just then may take the slot first; the one woken then waits again at the back
// of the line. Fairness among waiting senders is therefore not guaranteed, only progress.
//
// Thread safety: every member may be called from any thread; `send_blocking` only from plain threads
// (it would stall an executor thread). Held by shared_ptr; destroying the last handle closes it.
//
// Not Asio's experimental concurrent_channel: the blocking pool's plain threads must wait for room
// (`send_blocking`), and a channel lets only tasks wait.
#pragma once

#include "rt/executor_thread.hpp"
#include "rt/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvane::rt {

// No byte budget: only messages are counted.
inline constexpr std::size_t kNoByteBudget = static_cast<std::size_t>(-1);

// What `try_send` did.
enum class TrySend { queued, full, closed };

namespace detail {

template <class T>
std::size_t message_bytes(const T& m) {
  if constexpr (requires { { m.bytes() } -> std::convertible_to<std::size_t>; }) {
    return m.bytes();
  } else {
    return 0;
  }
}

template <class T>
struct OutboxCore {
  OutboxCore(std::size_t cap, std::size_t budget)
      : capacity(std::max<std::size_t>(cap, 1)), max_bytes(std::max<std::size_t>(budget, 1)) {}

  // Called with the lock held.
  bool has_room() const { return items.size() < capacity && bytes < max_bytes; }
  bool budget_room() const { return bytes + held < max_bytes; }
  void push(T msg) {
    bytes += message_bytes(msg);
    items.push_back(std::move(msg));
  }

  // Hands a freed slot on to one waiting task and one blocked thread, and lets the producers
  // waiting for the budget look again when there is some. Called without the lock.
  void room_freed() {
    WaiterPtr w;
    Woken budget;
    bool notify;
    {
      std::lock_guard lk(mutex);
      w = senders.pop();
      notify = blocked_senders > 0;
      // All of them: each looks again in turn, and those that find the budget taken by the ones
      // before wait again. A producer woken need not send at all, so waking one would be lost.
      if (budget_room()) budget_waiters.take_all(budget);
    }
    if (notify) room.notify_one();
    wake(w);
    wake(budget);
  }

  // Hands a message on to the next waiting receiver. Called without the lock.
  void item_ready() {
    WaiterPtr w;
    {
      std::lock_guard lk(mutex);
      w = receivers.pop();
    }
    wake(w);
  }

  const std::size_t capacity;
  const std::size_t max_bytes;
  mutable std::mutex mutex;
  std::deque<T> items;
  std::size_t bytes = 0;  // sum of message_bytes over `items`
  std::size_t held = 0;   // sum of message_bytes over the messages whose senders wait for room
  bool closed = false;
  WaitQueue senders;         // tasks waiting for room
  WaitQueue receivers;       // tasks waiting for a message
  WaitQueue budget_waiters;  // tasks waiting in wait_for_budget
  std::condition_variable room;  // threads waiting for room
  std::size_t blocked_senders = 0;
};

}  // namespace detail

template <class T>
class OutboxQueue {
  using Core = detail::OutboxCore<T>;

 public:
  // `capacity` in messages, `max_bytes` in payload bytes; the owner names both with their reason
  // (kTunnelOutboxCapacity).
  static std::shared_ptr<OutboxQueue> create(std::size_t capacity, std::size_t max_bytes = kNoByteBudget) {
    return std::shared_ptr<OutboxQueue>(new OutboxQueue(capacity, max_bytes));
  }

  OutboxQueue(const OutboxQueue&) = delete;
  OutboxQueue& operator=(const OutboxQueue&) = delete;
  ~OutboxQueue() { close(); }

  // Queues `msg`, waiting for room. Gives nullopt once queued, or the message back when the queue is
  // closed (also when it is closed while waiting). Cancellable: throws system_error(
  // operation_aborted), and a cancelled send has queued nothing and left no registration behind.
  boost::asio::awaitable<std::optional<T>> send(T msg) { return send_on(core_, std::move(msg), nullptr); }

  // The same, running `on_queued` under the queue's lock just before the message takes its place,
  // so that it happens before the receiver can see the message (a call gives its slot back this
  // way: the service can never see a result whose slot is still taken). Not run when the message
  // comes back. It must be quick and must not take another lock.
  boost::asio::awaitable<std::optional<T>> send(T msg, std::function<void()> on_queued) {
    return send_on(core_, std::move(msg), std::move(on_queued));
  }

  // Queues `msg` only if there is room now; false (message dropped) when full or closed.
  bool offer(T msg) { return try_send(msg) == TrySend::queued; }

  // Queues `msg` if there is room now (taking it); otherwise leaves `msg` as it was and says why.
  TrySend try_send(T& msg) {
    detail::WaiterPtr rx;
    {
      std::lock_guard lk(core_->mutex);
      if (core_->closed) return TrySend::closed;
      if (!core_->has_room()) return TrySend::full;
      core_->push(std::move(msg));
      rx = core_->receivers.pop();
    }
    detail::wake(rx);
    return TrySend::queued;
  }

  // For plain threads: waits for room and queues `msg`; gives the message back when closed.
  std::optional<T> send_blocking(T msg) {
    assert(!on_executor_thread() && "send_blocking would stall an executor thread");
    detail::WaiterPtr rx;
    {
      std::unique_lock lk(core_->mutex);
      const std::size_t n = detail::message_bytes(msg);
      ++core_->blocked_senders;
      core_->held += n;
      core_->room.wait(lk, [&] { return core_->closed || core_->has_room(); });
      core_->held -= n;
      --core_->blocked_senders;
      if (core_->closed) return std::optional<T>(std::move(msg));
      core_->push(std::move(msg));
      rx = core_->receivers.pop();
    }
    detail::wake(rx);
    return std::nullopt;
  }

  // Waits until the bytes queued and held by waiting senders are below the budget: true then, false
  // when the queue is (or gets) closed. Cancellable: throws system_error(operation_aborted) and
  // leaves no registration.
  boost::asio::awaitable<bool> wait_for_budget() { return budget_on(core_); }

  // The next message, waiting for one; after close the messages still queued, then nullopt.
  // Cancellable: throws system_error(operation_aborted) and takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(core_); }

  // The next message when one is queued now, else nullopt.
  std::optional<T> try_recv() { return take(*core_); }

  // Refuses further messages and wakes every waiting sender and receiver. Idempotent.
  void close() {
    detail::Woken woken;
    {
      std::lock_guard lk(core_->mutex);
      if (core_->closed) return;
      core_->closed = true;
      core_->senders.take_all(woken);
      core_->receivers.take_all(woken);
      core_->budget_waiters.take_all(woken);
    }
    core_->room.notify_all();
    detail::wake(woken);
  }

  bool closed() const {
    std::lock_guard lk(core_->mutex);
    return core_->closed;
  }

  std::size_t size() const {
    std::lock_guard lk(core_->mutex);
    return core_->items.size();
  }

  std::size_t capacity() const { return core_->capacity; }

  // Bytes queued right now (0 for a T without `bytes()`).
  std::size_t bytes() const {
    std::lock_guard lk(core_->mutex);
    return core_->bytes;
  }

  // True while the bytes queued and held by waiting senders are below the budget (see
  // wait_for_budget), or the queue is closed.
  bool within_budget() const {
    std::lock_guard lk(core_->mutex);
    return core_->closed || core_->budget_room();
  }

  // Bytes of the messages whose senders wait for room right now.
  std::size_t held_bytes() const {
    std::lock_guard lk(core_->mutex);
    return core_->held;
  }

  // Drops every queued message and wakes the senders waiting for room.
  void clear() {
    std::deque<T> dropped;  // destroyed after the lock is released
    detail::Woken woken;
    {
      std::lock_guard lk(core_->mutex);
      dropped.swap(core_->items);
      core_->bytes = 0;
      core_->senders.take_all(woken);
      core_->budget_waiters.take_all(woken);
    }
    core_->room.notify_all();
    detail::wake(woken);
  }

  // Tasks and threads waiting for room right now (diagnostics and tests).
  std::size_t waiting_senders() const {
    std::lock_guard lk(core_->mutex);
    return core_->senders.size() + core_->blocked_senders;
  }

  // Tasks waiting in `wait_for_budget` right now (diagnostics and tests).
  std::size_t waiting_for_budget() const {
    std::lock_guard lk(core_->mutex);
    return core_->budget_waiters.size();
  }

  // Tasks waiting for a message right now (diagnostics and tests).
  std::size_t waiting_receivers() const {
    std::lock_guard lk(core_->mutex);
    return core_->receivers.size();
  }

 private:
  OutboxQueue(std::size_t capacity, std::size_t max_bytes) : core_(std::make_shared<Core>(capacity, max_bytes)) {}

  static std::optional<T> take(Core& c) {
    std::optional<T> out;
    {
      std::lock_guard lk(c.mutex);
      if (c.items.empty()) return std::nullopt;
      out.emplace(std::move(c.items.front()));
      c.items.pop_front();
      c.bytes -= detail::message_bytes(*out);
    }
    c.room_freed();
    return out;
  }

  static boost::asio::awaitable<std::optional<T>> send_on(std::shared_ptr<Core> c, T msg,
                                                          std::function<void()> on_queued) {
    const std::size_t n = detail::message_bytes(msg);
    bool holding = false;  // `n` is counted in `held` while the message waits for room
    for (;;) {
      bool done = false;
      bool refused = false;
      detail::WaiterPtr rx;
      {
        std::lock_guard lk(c->mutex);
        if (c->closed) {
          done = refused = true;
        } else if (c->has_room()) {
          if (on_queued) on_queued();
          c->push(std::move(msg));
          rx = c->receivers.pop();
          done = true;
        }
        if (done && holding) c->held -= n;
        if (!done && !holding) c->held += n;
        holding = !done;
      }
      if (refused) co_return std::optional<T>(std::move(msg));
      if (done) {
        detail::wake(rx);
        co_return std::nullopt;
      }
      try {
        co_await detail::suspend(
            c, &Core::senders,
            [p = c.get()] { return p->closed || p->has_room(); },
            [p = c.get()] { p->room_freed(); });
      } catch (...) {
        std::lock_guard lk(c->mutex);
        c->held -= n;
        throw;
      }
    }
  }

  static boost::asio::awaitable<bool> budget_on(std::shared_ptr<Core> c) {
    for (;;) {
      {
        std::lock_guard lk(c->mutex);
        if (c->closed) co_return false;
        if (c->budget_room()) co_return true;
      }
      // Every waiter is woken at once (room_freed), so a cancelled one has nothing to hand on.
      co_await detail::suspend(
          c, &Core::budget_waiters, [p = c.get()] { return p->closed || p->budget_room(); }, [] {});
    }
  }

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<Core> c) {
    for (;;) {
      std::optional<T> out = take(*c);
      if (out) co_return out;
      bool ended;
      {
        std::lock_guard lk(c->mutex);
        ended = c->closed && c->items.empty();
      }
      if (ended) co_return std::nullopt;
      co_await detail::suspend(
          c, &Core::receivers, [p = c.get()] { return p->closed || !p->items.empty(); },
          [p = c.get()] { p->item_ready(); });
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace tolvane::rt
