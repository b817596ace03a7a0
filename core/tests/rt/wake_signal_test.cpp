// WakeSignal: no lost wake-ups when a notify races a waiter that holds its ticket, wakes every
// current waiter, remembers nothing, and cancelled waiters leave nothing behind.
#include "rt/wake_signal.hpp"

#include "rt/executor.hpp"
#include "rt/wake_trigger.hpp"
#include "rt_test_util.hpp"
#include "temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace tolvane::rt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tolvane::testing::wait_until;

constexpr int kRounds = 2000;
constexpr int kTasks = 3;
constexpr int kThreads = 3;

// Spins (tight, the point is to race) until `done`; aborts on a hang since waiters use our locals.
template <class F>
void spin_until(F done, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "FATAL: %s never happened (lost wake-up)\n", what);
      std::abort();
    }
    std::this_thread::yield();
  }
}

struct PingPong {
  WakeSignal sig;
  std::atomic<int> value{0};
  std::array<std::atomic<int>, kTasks + kThreads> acks{};
  std::atomic<int> timeouts{0};
};

asio::awaitable<void> follow(PingPong& p, int me) {
  for (int i = 1; i <= kRounds; ++i) {
    for (;;) {
      auto t = p.sig.prepare();
      if (p.value.load() >= i) break;
      co_await p.sig.wait(t);
    }
    p.acks[me].store(i);
  }
}

void follow_blocking(PingPong& p, int me) {
  for (int i = 1; i <= kRounds; ++i) {
    for (;;) {
      auto t = p.sig.prepare();
      if (p.value.load() >= i) break;
      // A lost wake would sit out the whole limit; the value is set before every notify, so a
      // timeout here means a notify went missing.
      if (!p.sig.wait_for_blocking(t, 30s)) ++p.timeouts;
    }
    p.acks[me].store(i);
  }
}

TEST(WakeSignal, NotifyRacingAPreparedWaiterIsNeverLost) {
  PingPong p;
  std::vector<std::future<void>> tasks;
  for (int me = 0; me < kTasks; ++me) tasks.push_back(testing::start(follow(p, me)));
  std::vector<std::thread> threads;
  for (int me = kTasks; me < kTasks + kThreads; ++me) {
    threads.emplace_back(follow_blocking, std::ref(p), me);
  }

  // Each round fires while the waiters are somewhere between taking their ticket and waiting.
  for (int i = 1; i <= kRounds; ++i) {
    p.value.store(i);
    p.sig.notify_all();
    spin_until(
        [&] {
          for (auto& a : p.acks) {
            if (a.load() < i) return false;
          }
          return true;
        },
        "every waiter seeing the round");
  }
  for (auto& f : tasks) {
    testing::await_or_abort(f, "waiter task");
    f.get();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.timeouts.load(), 0);
  EXPECT_EQ(p.sig.waiter_count(), 0u);
}

asio::awaitable<void> wait_once(WakeSignal& sig, WakeSignal::Ticket t) { co_await sig.wait(t); }

asio::awaitable<std::size_t> wait_or_time_out(WakeSignal& sig, WakeSignal::Ticket t,
                                              std::chrono::milliseconds limit) {
  auto r = co_await (sig.wait(t) || testing::pause(limit));
  co_return r.index();
}

TEST(WakeSignal, WakesEveryCurrentWaiterAndRemembersNothing) {
  WakeSignal sig;
  auto t = sig.prepare();
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(testing::start(wait_once(sig, t)));
  std::atomic<int> threads_woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (sig.wait_for_blocking(t, 30s)) ++threads_woken;
    });
  }
  ASSERT_TRUE(wait_until([&] { return sig.waiter_count() == 7; }));

  sig.notify_all();
  for (auto& f : tasks) {
    testing::await_or_abort(f, "woken task");
    f.get();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(threads_woken.load(), 2);
  EXPECT_EQ(sig.waiter_count(), 0u);

  // A notify with nobody waiting leaves no trace for the next waiter.
  sig.notify_all();
  auto fresh = sig.prepare();
  EXPECT_EQ(testing::run(wait_or_time_out(sig, fresh, 30ms)), 1u);
  EXPECT_FALSE(sig.wait_for_blocking(fresh, 10ms));

  // A stale ticket returns at once.
  EXPECT_EQ(testing::run(wait_or_time_out(sig, t, 60s)), 0u);
  EXPECT_TRUE(sig.wait_for_blocking(t, 0ms));
}

TEST(WakeSignal, TimerRaceRemovesTheWaiterEvenUnderConcurrentNotifies) {
  WakeSignal sig;
  std::atomic<bool> stop{false};
  std::atomic<int> notifies{0};
  std::thread hammer([&] {
    while (!stop.load()) {
      sig.notify_all();
      ++notifies;
      std::this_thread::yield();
    }
  });
  // Half the races are won by the notify, half by the timer; either way nothing stays registered.
  std::vector<std::future<std::size_t>> races;
  for (int i = 0; i < 200; ++i) {
    auto t = sig.prepare();
    races.push_back(testing::start(wait_or_time_out(sig, t, std::chrono::milliseconds(i % 3))));
  }
  for (auto& f : races) {
    testing::await_or_abort(f, "race");
    f.get();
  }
  stop = true;
  hammer.join();

  auto t = sig.prepare();
  EXPECT_EQ(testing::run(wait_or_time_out(sig, t, 5ms)), 1u);
  EXPECT_EQ(sig.waiter_count(), 0u);
}

TEST(WakeSignal, CancellationThroughTheTaskSlotOutlivesTheSignal) {
  auto sig = std::make_unique<WakeSignal>();
  auto ex = executor();
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> done;
  asio::co_spawn(ex, sig->wait(sig->prepare()),
                 asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr e) {
                   done.set_value(e);
                 }));
  ASSERT_TRUE(wait_until([&] { return sig->waiter_count() == 1; }));

  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto f = done.get_future();
  testing::await_or_abort(f, "cancelled wait");
  std::exception_ptr e = f.get();
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(sig->waiter_count(), 0u);

  // The signal goes away; a late cancellation on the old slot must find nothing to touch.
  sig.reset();
  std::promise<void> emitted;
  asio::post(ex, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  auto fe = emitted.get_future();
  testing::await_or_abort(fe, "late emit");
}

TEST(WakeSignal, SubscriptionsAreCalledOnceAndNeverAfterTheyAreDropped) {
  WakeSignal sig;
  std::atomic<int> a{0}, b{0}, late{0};
  auto sub_a = sig.subscribe(sig.prepare(), [&] { ++a; });
  {
    auto sub_b = sig.subscribe(sig.prepare(), [&] { ++b; });
    EXPECT_EQ(sig.waiter_count(), 2u);
  }
  EXPECT_EQ(sig.waiter_count(), 1u) << "a dropped subscription unregisters";
  const auto old = sig.prepare();
  sig.notify_all();
  sig.notify_all();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  // A ticket the signal has moved past calls at once, on the subscribing thread.
  auto sub_late = sig.subscribe(old, [&] { ++late; });
  EXPECT_EQ(late.load(), 1);
  EXPECT_EQ(sig.waiter_count(), 0u);
}

TEST(WakeSignal, SubscriptionsRacingNotifiesAreNeverLost) {
  WakeSignal sig;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> called{0};
    const auto ticket = sig.prepare();
    std::thread notifier([&] { sig.notify_all(); });
    auto sub = sig.subscribe(ticket, [&] { ++called; });
    notifier.join();
    EXPECT_EQ(called.load(), 1) << "round " << round;
  }
}

// A long timer cut short by a notify from another thread, the notify racing the trigger's set-up:
// the timer always ends early (no lost wake), the action runs once and on the task's own strand.
TEST(WakeTrigger, CutsAWaitShortOnTheTasksStrandAndIsNeverLost) {
  constexpr int kTriggerRounds = 500;
  for (int round = 0; round < kTriggerRounds; ++round) {
    WakeSignal sig;
    const WakeSignal::Ticket t = sig.prepare();
    std::atomic<int> actions{0};
    auto task = [&]() -> asio::awaitable<bool> {
      const auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, testing::kHangLimit);
      // The action may run inside the trigger's constructor (the notify came first) or while the
      // task is suspended in its wait, never beside the task's own code on another thread.
      bool running = true, constructing = true, beside = false;
      WakeTrigger trigger(sig, t, ex, [&] {
        ++actions;
        beside = beside || (running && !constructing);
        timer.cancel();
      });
      constructing = false;
      boost::system::error_code ec;
      if (!trigger.fired()) {
        running = false;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        running = true;
      }
      co_return trigger.fired() && !beside;
    };
    auto done = testing::start(task());
    std::thread notifier([&] { sig.notify_all(); });
    testing::await_or_abort(done, "a wait cut short by a trigger");
    notifier.join();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(actions.load(), 1);
  }
}

TEST(WakeTrigger, FiresAtOnceForAStaleTicketAndNeverAfterItIsGone) {
  WakeSignal sig;
  const WakeSignal::Ticket stale = sig.prepare();
  sig.notify_all();
  std::atomic<int> actions{0};
  auto at_once = [&]() -> asio::awaitable<bool> {
    WakeTrigger trigger(sig, stale, co_await asio::this_coro::executor, [&] { ++actions; });
    co_return trigger.fired();
  };
  auto first = testing::start(at_once());
  testing::await_or_abort(first, "a stale ticket");
  EXPECT_TRUE(first.get());

  // Dropped before the notify: nothing runs, not even a call already on its way to the strand.
  auto dropped = [&]() -> asio::awaitable<void> {
    { WakeTrigger trigger(sig, sig.prepare(), co_await asio::this_coro::executor, [&] { ++actions; }); }
    sig.notify_all();
    co_return;
  };
  auto second = testing::start(dropped());
  testing::await_or_abort(second, "a dropped trigger");
  second.get();
  // A notify that raced the drop could only reach a strand the action no longer belongs to.
  auto later = testing::start([]() -> asio::awaitable<void> { co_return; }());
  testing::await_or_abort(later, "the strand after the drop");
  EXPECT_EQ(actions.load(), 1);
  EXPECT_EQ(sig.waiter_count(), 0u);
}

}  // namespace
}  // namespace tolvane::rt
