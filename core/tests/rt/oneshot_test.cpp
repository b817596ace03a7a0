// One-shot channel: delivery in either order, sender dropped unsent, receiver gone, cancellation,
// and a send racing the receiver's destruction on another thread.
#include "rt/oneshot.hpp"

#include "rt/executor.hpp"
#include "rt_test_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tolvane::rt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<std::optional<std::string>> wait_for(OneshotReceiver<std::string>& rx) {
  co_return co_await rx.wait();
}

TEST(Oneshot, DeliversWhetherSentBeforeOrWhileWaiting) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(tx.send("early"));
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(testing::run(wait_for(rx)), "early");

  auto [tx2, rx2] = make_oneshot<std::string>();
  auto waiting = testing::start(wait_for(rx2));
  std::thread sender([tx = std::move(tx2)]() mutable { tx.send("late"); });
  testing::await_or_abort(waiting, "receiver");
  EXPECT_EQ(waiting.get(), "late");
  sender.join();
}

TEST(Oneshot, SenderDroppedUnsentGivesNothing) {
  auto [tx, rx] = make_oneshot<std::string>();
  auto waiting = testing::start(wait_for(rx));
  { auto gone = std::move(tx); }
  testing::await_or_abort(waiting, "receiver");
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_take(), std::nullopt);
}

TEST(Oneshot, SendFailsWhenSpentOrReceiverGone) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(tx.send("one"));
  EXPECT_FALSE(tx.send("two"));
  EXPECT_EQ(rx.try_take(), "one");
  EXPECT_EQ(rx.try_take(), std::nullopt);

  auto [tx2, rx2] = make_oneshot<std::string>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.receiver_alive());
  EXPECT_FALSE(tx2.send("nobody"));

  // The moved-from sender is empty; dropping it does not close the channel.
  auto [tx3, rx3] = make_oneshot<std::string>();
  auto moved = std::move(tx3);
  EXPECT_FALSE(tx3.send("x"));  // NOLINT: testing moved-from state
  { auto gone = std::move(tx3); }
  EXPECT_FALSE(rx3.ready());
  EXPECT_TRUE(moved.send("y"));
  EXPECT_EQ(rx3.try_take(), "y");
}

asio::awaitable<std::size_t> wait_or_time_out(OneshotReceiver<std::string>& rx) {
  auto r = co_await (rx.wait() || testing::pause(20ms));
  co_return r.index();
}

TEST(Oneshot, CancelledWaitLeavesTheValueToCome) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(testing::run(wait_or_time_out(rx)), 1u);
  EXPECT_TRUE(tx.send("kept"));
  EXPECT_EQ(rx.try_take(), "kept");
}

TEST(Oneshot, SendRacingReceiverDestructionIsSafe) {
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(i);
    std::weak_ptr<int> weak = payload;
    std::thread sender([tx = std::move(tx), payload = std::move(payload)]() mutable {
      tx.send(std::move(payload));
    });
    std::thread dropper([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
    sender.join();
    dropper.join();
    EXPECT_TRUE(weak.expired());  // whichever side won, the payload is freed exactly once
  }
}

}  // namespace
}  // namespace tolvane::rt
