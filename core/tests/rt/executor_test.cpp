// The executor threads, the blocking pool and run_blocking.
#include "rt/executor.hpp"

#include "rt/serial_work.hpp"
#include "rt/spaced_refresh.hpp"
#include "rt/spawn.hpp"
#include "rt_test_util.hpp"
#include "temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::rt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tolvane::testing::wait_until;

TEST(Executor, RunsOnSeveralThreadsAndRestartsAfterShutdown) {
  // Two handlers that each wait for the other can only finish on two threads at once.
  for (int round = 0; round < 2; ++round) {
    auto both = std::make_shared<std::latch>(2);
    std::promise<void> a, b;
    asio::post(io(), [both, &a] {
      EXPECT_TRUE(on_executor_thread());
      both->arrive_and_wait();
      a.set_value();
    });
    asio::post(io(), [both, &b] {
      both->arrive_and_wait();
      b.set_value();
    });
    auto fa = a.get_future();
    auto fb = b.get_future();
    testing::await_or_abort(fa, "first handler");
    testing::await_or_abort(fb, "second handler");
    shutdown_executor();
    shutdown_executor();  // idempotent
  }
  EXPECT_FALSE(on_executor_thread());
}

asio::awaitable<std::string> whole_round_trip() {
  bool body_on_executor = true;
  auto got = co_await run_blocking([&body_on_executor] {
    body_on_executor = on_executor_thread();
    return std::string("done");
  });
  EXPECT_FALSE(body_on_executor);
  EXPECT_TRUE(on_executor_thread());  // resumed on the task's executor, not on the pool
  co_return got ? *got : got.error();
}

TEST(RunBlocking, GivesTheValueOnTheTasksExecutor) {
  EXPECT_EQ(testing::run(whole_round_trip()), "done");
}

asio::awaitable<std::vector<std::string>> outcomes() {
  std::vector<std::string> out;
  auto v = co_await run_blocking([] { return 42; });
  out.push_back(v ? std::to_string(*v) : "error " + v.error());

  int side = 0;
  auto nothing = co_await run_blocking([&side] { side = 7; });
  out.push_back(nothing ? "ok " + std::to_string(side) : "error " + nothing.error());

  auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  out.push_back(thrown ? "value" : "error " + thrown.error());

  auto odd = co_await run_blocking([] { throw 5; });
  out.push_back(odd ? "value" : "error " + odd.error());

  auto move_only = [p = std::make_unique<int>(9)] { return *p + 1; };
  auto moved = co_await run_blocking(std::move(move_only));
  out.push_back(moved ? std::to_string(*moved) : "error " + moved.error());
  co_return out;
}

TEST(RunBlocking, ValuesVoidAndExceptionsBecomeResults) {
  std::vector<std::string> expected = {"42", "ok 7", "error disk on fire", "error unknown error",
                                       "10"};
  EXPECT_EQ(testing::run(outcomes()), expected);
}

TEST(RunBlocking, CancelledCallEndsAtOnceAndTheBodyStillFinishesSafely) {
  std::latch gate(1);
  std::atomic<bool> entered{false};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ex = executor();
  asio::cancellation_signal cancel;
  std::promise<Expected<std::vector<int>, std::string>> result;

  asio::co_spawn(ex,
                 run_blocking([&gate, &entered, finished] {
                   entered = true;
                   gate.wait();
                   finished->store(true);
                   return std::vector<int>(1000, 1);  // written to the call state, not the frame
                 }),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&result](std::exception_ptr e, auto r) {
                       EXPECT_FALSE(e);
                       result.set_value(std::move(r));
                     }));
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  asio::post(ex, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });

  auto f = result.get_future();
  testing::await_or_abort(f, "cancelled run_blocking");
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");

  gate.count_down();  // the body ends after its task is gone
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

asio::awaitable<std::size_t> raced_with_timer(std::shared_ptr<std::latch> gate) {
  auto body = [gate] {
    gate->wait();
    return 1;
  };
  auto r = co_await (run_blocking(std::move(body)) || testing::pause(20ms));
  co_return r.index();
}

TEST(RunBlocking, CanBeRacedAgainstATimer) {
  auto gate = std::make_shared<std::latch>(1);
  EXPECT_EQ(testing::run(raced_with_timer(gate)), 1u);
  gate->count_down();
}

TEST(BlockingPool, LongBodiesDoNotStarveAShortOne) {
  constexpr int kLong = 40;
  std::latch gate(1);
  std::atomic<int> entered{0};
  std::vector<std::future<Expected<int, std::string>>> longs;
  for (int i = 0; i < kLong; ++i) {
    longs.push_back(testing::start(run_blocking([&gate, &entered, i] {
      ++entered;
      gate.wait();
      return i;
    })));
  }
  // Every long body runs at once, each on a thread of its own.
  ASSERT_TRUE(wait_until([&] { return entered.load() == kLong; }));
  EXPECT_GE(blocking_threads(), static_cast<std::size_t>(kLong));

  auto short_one = testing::run(run_blocking([] { return 5; }));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(*short_one, 5);

  gate.count_down();
  for (int i = 0; i < kLong; ++i) {
    testing::await_or_abort(longs[i], "long body");
    auto r = longs[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
}

// Whatever runs a body with nobody to hand its failure to reports what escapes it, by the runner's
// name, and goes on with the next body.
TEST(Runners, WhatEscapesABodyIsReportedAndTheRunnerGoesOn) {
  SerialWork serial;
  SpacedRefresh spaced(1ms);
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> run;
  };
  const std::vector<Case> cases = {
      {"tolvane-pool", [](std::function<void()> f) { spawn_blocking(std::move(f)); }},
      {"tolvane-bg", [](std::function<void()> f) { spawn_background(std::move(f)); }},
      {"thread", [](std::function<void()> f) { spawn_thread(std::move(f)); }},
      {"serial work", [&serial](std::function<void()> f) { serial.post(std::move(f)); }},
      {"spaced refresh", [&spaced](std::function<void()> f) { spaced.request(std::move(f)); }},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::uint64_t before = reported_failures();
    std::atomic<bool> ran{false};
    c.run([] { throw std::runtime_error("body broke"); });
    ASSERT_TRUE(wait_until([&] { return reported_failures() > before; })) << c.name;
    c.run([&ran] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); })) << c.name << " goes on";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("task ") + c.name + " failed: body broke"), std::string::npos) << err;
  }
}

// The background lane: bodies run one after the other, off the executor and the pool, below the
// agent's own priority (Linux), and what escapes them is dropped. A pool body never waits for them:
// a body the lane holds up does not hold up the pool.
TEST(BackgroundLane, RunsInOrderBelowThePoolAndNeverHoldsItUp) {
  auto gate = std::make_shared<std::latch>(1);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> lowered{-1};
  std::atomic<bool> on_executor{false};
  spawn_background([gate, &lowered, &on_executor] {
    on_executor = on_executor_thread();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    lowered = nice >= kBackgroundNice ? 1 : 0;
    gate->wait();
  });
  spawn_background([] { throw std::runtime_error("ignored"); });
  for (int i = 0; i < 5; ++i) {
    spawn_background([&mutex, &order, i] {
      std::lock_guard lk(mutex);
      order.push_back(i);
    });
  }
  // Opened however the checks below end, so the lane is never left held.
  struct Open {
    std::shared_ptr<std::latch> gate;
    ~Open() {
      if (gate->try_wait()) return;
      gate->count_down();
    }
  } open{gate};
  auto pooled = testing::run(run_blocking([] { return 7; }));
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(*pooled, 7) << "the pool answered while the lane was held";
  {
    std::lock_guard lk(mutex);
    EXPECT_TRUE(order.empty()) << "later bodies wait for the one that holds the lane";
  }
  open.gate->count_down();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mutex);
    return order.size() == 5;
  }));
  std::lock_guard lk(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(on_executor.load());
  EXPECT_EQ(lowered.load(), 1);
}

// A stop must end within about a second while blocking work runs: the grace is waited out once,
// and the shutdown at process exit that follows an explicit one does not wait for it again.
TEST(BlockingPool, AStopWaitsTheGraceOnceForStuckBodies) {
  auto gate = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> entered{false};
  spawn_blocking([gate, finished, &entered] {
    entered = true;
    gate->wait();
    finished->store(true);
  });
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  const auto start = std::chrono::steady_clock::now();
  shutdown_executor();
  shutdown_executor();  // as at exit
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kShutdownGrace - 50ms);
  EXPECT_LT(took, kShutdownGrace + 700ms) << "the grace was waited twice";
  gate->count_down();
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

TEST(Executor, TheLinkHasAThreadOfItsOwn) {
  std::promise<std::thread::id> link_thread, task_thread;
  asio::post(link_io(), [&] { link_thread.set_value(std::this_thread::get_id()); });
  asio::post(io(), [&] { task_thread.set_value(std::this_thread::get_id()); });
  auto l = link_thread.get_future();
  auto t = task_thread.get_future();
  testing::await_or_abort(l, "link handler");
  testing::await_or_abort(t, "task handler");
  EXPECT_NE(l.get(), t.get());
  // Stopped and started again with the tasks.
  shutdown_executor();
  std::promise<bool> again;
  asio::post(link_io(), [&] { again.set_value(on_executor_thread()); });
  auto a = again.get_future();
  testing::await_or_abort(a, "link handler after a restart");
  EXPECT_TRUE(a.get());
}

asio::awaitable<int> fails_with(int what) {
  if (what == 1) throw std::runtime_error("bug in a task");
  if (what == 2) throw boost::system::system_error(asio::error::operation_aborted);
  co_return what;
}

TEST(Spawn, WhatEscapesATaskIsReportedExceptCancellation) {
  ::testing::internal::CaptureStderr();
  auto done = std::make_shared<std::latch>(3);
  for (int what : {0, 1, 2}) {
    asio::co_spawn(executor(), fails_with(what), [done, what](std::exception_ptr e, int) {
      report_escaped(what == 1 ? "bug task" : "quiet task", Escape::log, e);
      done->count_down();
    });
  }
  done->wait();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bug task"), std::string::npos) << err;
  EXPECT_NE(err.find("bug in a task"), std::string::npos) << err;
  EXPECT_EQ(err.find("quiet task"), std::string::npos) << err;
}

TEST(SpawnDeathTest, AnEscapeFromATaskThatCannotBeTrustedEndsTheProcess) {
  EXPECT_DEATH(report_escaped("runner", Escape::abort, std::make_exception_ptr(std::runtime_error("lost"))),
               "task runner failed: lost");
}

TEST(SerialWork, RunsBodiesInOrderOneAtATimeOffTheExecutor) {
  SerialWork work;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0}, on_executor{0};
  constexpr int kBodies = 200;
  for (int i = 0; i < kBodies; ++i) {
    work.post([&, i] {
      if (running.fetch_add(1) != 0) ++overlap;
      if (on_executor_thread()) ++on_executor;
      {
        std::lock_guard lk(m);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(m);
    return order.size() == kBodies;
  }));
  for (int i = 0; i < kBodies; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(on_executor.load(), 0);
}

// What a SpacedRefresh ran: the value each run reported, and when.
struct RefreshLog {
  std::mutex m;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> runs;
  std::atomic<int> running{0}, overlap{0};

  std::function<void()> body(int value) {
    return [this, value] {
      if (running.fetch_add(1) != 0) ++overlap;
      {
        std::lock_guard lk(m);
        runs.emplace_back(value, std::chrono::steady_clock::now());
      }
      running.fetch_sub(1);
    };
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return runs.size();
  }
};

TEST(SpacedRefresh, RunsAtOnceThenMergesABurstIntoOneSpacedRunOfTheLatest) {
  constexpr auto kSpacing = std::chrono::milliseconds(150);
  SpacedRefresh refresh(kSpacing);
  RefreshLog log;
  refresh.request(log.body(0));
  ASSERT_TRUE(wait_until([&] { return log.count() == 1; }));
  // A burst within the spacing: one more run, the latest request's, not before the spacing.
  for (int i = 1; i <= 100; ++i) refresh.request(log.body(i));
  ASSERT_TRUE(wait_until([&] { return log.count() == 2; }));
  {
    std::lock_guard lk(log.m);
    EXPECT_EQ(log.runs[1].first, 100);
    EXPECT_GE(log.runs[1].second - log.runs[0].second, kSpacing);
  }
  // Nothing else is due: no third run follows.
  EXPECT_FALSE(wait_until([&] { return log.count() > 2; }, 2 * kSpacing));
  EXPECT_TRUE(refresh.idle());
  // After a quiet spell a request runs without waiting for a timer; as a lower bound cannot show
  // that, a long spacing would: the run must come well within it.
  SpacedRefresh slow(std::chrono::hours(1));
  RefreshLog first;
  slow.request(first.body(7));
  EXPECT_TRUE(wait_until([&] { return first.count() == 1; }));
  EXPECT_EQ(log.overlap.load(), 0);
}

TEST(SpacedRefresh, ARequestDuringARunIsNotLostAndRunsNeverOverlap) {
  SpacedRefresh refresh(std::chrono::milliseconds(1));
  RefreshLog log;
  // Requests from several threads while runs are under way; the newest always gets reported.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const int value = t * 1000 + i;
        refresh.request(log.body(value));
      }
    });
  }
  for (auto& th : threads) th.join();
  refresh.request(log.body(-1));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(log.m);
    return !log.runs.empty() && log.runs.back().first == -1;
  }));
  EXPECT_EQ(log.overlap.load(), 0);
  EXPECT_LT(log.count(), 2001u);
}

TEST(SpacedRefresh, ATimerDroppedByAStopOfTheRuntimeDoesNotStallLaterRequests) {
  SpacedRefresh refresh(std::chrono::milliseconds(300));
  RefreshLog log;
  refresh.request(log.body(0));
  ASSERT_TRUE(wait_until([&] { return log.count() == 1; }));
  refresh.request(log.body(1));  // waits for the spacing on a timer
  EXPECT_FALSE(refresh.idle());
  shutdown_executor();  // which the stop may drop unrun
  refresh.request(log.body(2));
  ASSERT_TRUE(wait_until([&] { return log.count() == 2; }));
  std::lock_guard lk(log.m);
  EXPECT_EQ(log.runs[1].first, 2);
}

}  // namespace
}  // namespace tolvane::rt
