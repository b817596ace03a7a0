// Outbox queue: order and offers, close waking every kind of waiter, many producers of every kind
// losing nothing and keeping their order, cancelled sends leaving nothing behind.
#include "rt/outbox_queue.hpp"

#include "rt/executor.hpp"
#include "rt_test_util.hpp"
#include "temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::rt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tolvane::testing::wait_until;

using Queue = OutboxQueue<int>;

std::vector<int> drain_now(Queue& q) {
  std::vector<int> out;
  while (auto m = q.try_recv()) out.push_back(*m);
  return out;
}

TEST(Outbox, KeepsOrderAndOffersDropWhenFull) {
  auto q = Queue::create(3);
  EXPECT_TRUE(q->offer(1));
  EXPECT_TRUE(q->offer(2));
  EXPECT_TRUE(q->offer(3));
  EXPECT_FALSE(q->offer(4));
  EXPECT_EQ(q->size(), 3u);
  EXPECT_EQ(q->try_recv(), 1);
  EXPECT_TRUE(q->offer(5));
  EXPECT_EQ(drain_now(*q), (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(q->try_recv(), std::nullopt);

  q->offer(6);
  q->clear();
  EXPECT_EQ(q->size(), 0u);
}

// A message that weighs its length in the byte budget.
struct Weighed {
  std::string data;
  std::size_t bytes() const { return data.size(); }
};

TEST(Outbox, TrySendTakesTheMessageOnlyWhenQueued) {
  auto q = Queue::create(1);
  int v = 1;
  EXPECT_EQ(q->try_send(v), TrySend::queued);
  int w = 2;
  EXPECT_EQ(q->try_send(w), TrySend::full);
  EXPECT_EQ(w, 2) << "left as it was";
  q->close();
  EXPECT_EQ(q->try_send(w), TrySend::closed);
}

TEST(Outbox, TheByteBudgetBoundsWhatWaitsButNeverBlocksForGood) {
  auto q = OutboxQueue<Weighed>::create(100, 1000);
  EXPECT_TRUE(q->offer(Weighed{std::string(600, 'a')}));
  // Still below the budget: one more goes in, however large.
  EXPECT_TRUE(q->offer(Weighed{std::string(5000, 'b')}));
  EXPECT_EQ(q->bytes(), 5600u);
  EXPECT_FALSE(q->offer(Weighed{"c"})) << "at or above the budget, even a small message waits";
  (void)q->try_recv();
  EXPECT_FALSE(q->offer(Weighed{"c"}));
  (void)q->try_recv();
  EXPECT_EQ(q->bytes(), 0u);
  EXPECT_TRUE(q->offer(Weighed{std::string(2000, 'd')})) << "one larger than the budget fits an empty queue";
  q->clear();
  EXPECT_EQ(q->bytes(), 0u);
}

// The message is named before the co_await (GCC 12 destroys a braced temporary there twice).
asio::awaitable<std::optional<Weighed>> send_weighed(std::shared_ptr<OutboxQueue<Weighed>> q, std::size_t n) {
  Weighed msg{std::string(n, 'w')};
  co_return co_await q->send(std::move(msg));
}

asio::awaitable<std::size_t> send_weighed_or_time_out(std::shared_ptr<OutboxQueue<Weighed>> q, std::size_t n) {
  auto won = co_await (send_weighed(q, n) || testing::pause(5ms));
  co_return won.index();
}

asio::awaitable<bool> wait_budget(std::shared_ptr<OutboxQueue<Weighed>> q) { co_return co_await q->wait_for_budget(); }

asio::awaitable<std::size_t> budget_or_time_out(std::shared_ptr<OutboxQueue<Weighed>> q) {
  auto r = co_await (q->wait_for_budget() || testing::pause(5ms));
  co_return r.index();
}

// What waits outside the queue counts too: a producer waiting for the budget goes on only once the
// queued bytes and those of the senders waiting for room are below it, and a closed queue ends
// every such wait.
TEST(Outbox, TheBudgetCountsSendersWaitingForRoom) {
  auto q = OutboxQueue<Weighed>::create(100, 1000);
  ASSERT_TRUE(q->offer(Weighed{std::string(600, 'a')}));
  EXPECT_TRUE(q->within_budget());
  ASSERT_TRUE(q->offer(Weighed{std::string(500, 'b')}));
  EXPECT_FALSE(q->within_budget());
  auto producer = testing::start(wait_budget(q));
  auto awaited = testing::start(send_weighed(q, 300));
  std::thread blocked([&] { EXPECT_EQ(q->send_blocking(Weighed{std::string(200, 'c')}), std::nullopt); });
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 2 && q->waiting_for_budget() == 1; }));
  EXPECT_EQ(q->held_bytes(), 500u);

  // 600 bytes leave: both senders get their places (1000 bytes queued), which leaves no budget.
  ASSERT_TRUE(q->try_recv());
  testing::await_or_abort(awaited, "awaited sender");
  blocked.join();
  EXPECT_EQ(q->bytes(), 1000u);
  EXPECT_EQ(q->held_bytes(), 0u);
  EXPECT_EQ(q->waiting_for_budget(), 1u) << "still no budget";
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout);

  ASSERT_TRUE(q->try_recv());
  testing::await_or_abort(producer, "producer");
  EXPECT_TRUE(producer.get());

  // A wait given up leaves nothing behind; the close ends the others with false.
  ASSERT_TRUE(q->offer(Weighed{std::string(1000, 'd')}));
  EXPECT_EQ(testing::run(budget_or_time_out(q)), 1u);
  EXPECT_EQ(q->waiting_for_budget(), 0u);
  auto ended = testing::start(wait_budget(q));
  ASSERT_TRUE(wait_until([&] { return q->waiting_for_budget() == 1; }));
  q->close();
  testing::await_or_abort(ended, "producer at close");
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(testing::run(wait_budget(q)));
}

// A sender that gives up its wait for room takes its bytes with it.
TEST(Outbox, ACancelledSenderLeavesNoHeldBytes) {
  auto q = OutboxQueue<Weighed>::create(1, 1000);
  ASSERT_TRUE(q->offer(Weighed{"x"}));
  EXPECT_EQ(testing::run(send_weighed_or_time_out(q, 700)), 1u);
  EXPECT_EQ(q->held_bytes(), 0u);
  EXPECT_TRUE(q->within_budget());
}

asio::awaitable<std::optional<int>> send_noting(std::shared_ptr<Queue> q, int v, std::shared_ptr<std::atomic<int>> noted) {
  std::function<void()> note = [noted] { noted->fetch_add(1); };
  co_return co_await q->send(v, std::move(note));
}

TEST(Outbox, OnQueuedRunsOnceWhenTheMessageIsQueuedAndNeverWhenItComesBack) {
  auto q = Queue::create(1);
  ASSERT_TRUE(q->offer(1));
  auto noted = std::make_shared<std::atomic<int>>(0);
  auto waiting = testing::start(send_noting(q, 2, noted));
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 1; }));
  EXPECT_EQ(noted->load(), 0) << "not while it waits";
  EXPECT_EQ(q->try_recv(), 1);
  testing::await_or_abort(waiting, "sender");
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(noted->load(), 1);

  auto closed = Queue::create(1);
  closed->close();
  auto refused_note = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(testing::run(send_noting(closed, 3, refused_note)), 3);
  EXPECT_EQ(refused_note->load(), 0);
}

asio::awaitable<std::optional<int>> send_one(std::shared_ptr<Queue> q, int v) {
  co_return co_await q->send(v);
}

asio::awaitable<std::optional<int>> recv_one(std::shared_ptr<Queue> q) {
  co_return co_await q->recv();
}

TEST(Outbox, CloseWakesAwaitedAndBlockingSendersAndTheReceiver) {
  auto q = Queue::create(1);
  ASSERT_TRUE(q->offer(1));
  auto awaited = testing::start(send_one(q, 2));
  std::promise<std::optional<int>> blocked_result;
  std::thread blocked([&] { blocked_result.set_value(q->send_blocking(3)); });
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 2; }));

  auto empty = Queue::create(1);
  auto receiver = testing::start(recv_one(empty));
  ASSERT_TRUE(wait_until([&] { return empty->waiting_receivers() == 1; }));

  q->close();
  q->close();  // idempotent
  empty->close();

  testing::await_or_abort(awaited, "awaited sender");
  EXPECT_EQ(awaited.get(), 2);  // the message comes back
  auto bf = blocked_result.get_future();
  testing::await_or_abort(bf, "blocking sender");
  EXPECT_EQ(bf.get(), 3);
  blocked.join();
  testing::await_or_abort(receiver, "receiver");
  EXPECT_EQ(receiver.get(), std::nullopt);

  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(testing::run(recv_one(q)), 1);
  EXPECT_EQ(testing::run(recv_one(q)), std::nullopt);

  // After close every way in refuses.
  EXPECT_TRUE(q->closed());
  EXPECT_FALSE(q->offer(4));
  EXPECT_EQ(q->send_blocking(5), 5);
  EXPECT_EQ(testing::run(send_one(q, 6)), 6);
  EXPECT_EQ(q->waiting_senders(), 0u);
}

TEST(Outbox, ClearAndReceivingWakeSendersWaitingForRoom) {
  auto q = Queue::create(1);
  ASSERT_TRUE(q->offer(1));
  auto awaited = testing::start(send_one(q, 2));
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 1; }));
  q->clear();
  testing::await_or_abort(awaited, "sender after clear");
  EXPECT_EQ(awaited.get(), std::nullopt);
  EXPECT_EQ(drain_now(*q), std::vector<int>{2});

  ASSERT_TRUE(q->offer(3));
  std::thread blocked([&] { EXPECT_EQ(q->send_blocking(4), std::nullopt); });
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 1; }));
  EXPECT_EQ(testing::run(recv_one(q)), 3);
  blocked.join();
  EXPECT_EQ(drain_now(*q), std::vector<int>{4});
}

asio::awaitable<std::size_t> send_or_time_out(std::shared_ptr<Queue> q, int v,
                                              std::chrono::milliseconds limit) {
  auto r = co_await (q->send(v) || testing::pause(limit));
  co_return r.index();
}

TEST(Outbox, CancelledSendLeavesNothingQueuedAndNoRegistration) {
  auto q = Queue::create(1);
  ASSERT_TRUE(q->offer(1));
  EXPECT_EQ(testing::run(send_or_time_out(q, 2, 20ms)), 1u);
  EXPECT_EQ(q->waiting_senders(), 0u);
  EXPECT_EQ(drain_now(*q), std::vector<int>{1});

  // Cancelled senders leave the line, so the freed room reaches the live one.
  ASSERT_TRUE(q->offer(1));
  auto live = testing::start(send_one(q, 3));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(testing::run(send_or_time_out(q, 100 + i, 1ms)), 1u);
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 1; }));
  EXPECT_EQ(q->try_recv(), 1);
  testing::await_or_abort(live, "live sender");
  EXPECT_EQ(live.get(), std::nullopt);
  EXPECT_EQ(drain_now(*q), std::vector<int>{3});
}

// A sender woken for a freed slot whose cancellation lands before it runs must hand the slot on;
// otherwise the sender behind it waits forever although there is room.
TEST(Outbox, SenderCancelledAfterItsWakeHandsTheRoomOn) {
  auto q = Queue::create(1);
  ASSERT_TRUE(q->offer(1));
  auto first_ex = executor();
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> first_done;
  asio::co_spawn(first_ex, send_one(q, 2),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&first_done](std::exception_ptr e, std::optional<int>) {
                       first_done.set_value(e);
                     }));
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 1; }));
  auto second = testing::start(send_one(q, 3));
  ASSERT_TRUE(wait_until([&] { return q->waiting_senders() == 2; }));

  // On the first sender's strand: free a slot (which wakes the first sender), then cancel it before
  // its wake can run.
  asio::post(first_ex, [&] {
    EXPECT_EQ(q->try_recv(), 1);
    cancel.emit(asio::cancellation_type::terminal);
  });
  auto fd = first_done.get_future();
  testing::await_or_abort(fd, "cancelled sender");
  EXPECT_TRUE(fd.get());  // it reports cancellation
  testing::await_or_abort(second, "sender behind it");
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(drain_now(*q), std::vector<int>{3});
}

asio::awaitable<std::size_t> recv_or_time_out(std::shared_ptr<Queue> q) {
  auto r = co_await (q->recv() || testing::pause(20ms));
  co_return r.index();
}

TEST(Outbox, CancelledRecvTakesNothing) {
  auto q = Queue::create(4);
  EXPECT_EQ(testing::run(recv_or_time_out(q)), 1u);
  EXPECT_EQ(q->waiting_receivers(), 0u);
  q->offer(7);
  EXPECT_EQ(drain_now(*q), std::vector<int>{7});
}

// Producers encode (producer, sequence) into one int.
constexpr int kPerProducer = 3000;

asio::awaitable<void> produce_awaited(std::shared_ptr<Queue> q, int producer) {
  for (int i = 0; i < kPerProducer; ++i) {
    auto back = co_await q->send(producer * kPerProducer + i);
    EXPECT_FALSE(back.has_value());
  }
}

struct Received {
  std::vector<std::vector<int>> by_producer;
};

asio::awaitable<Received> consume(std::shared_ptr<Queue> q, int producers) {
  Received r;
  r.by_producer.resize(producers);
  while (auto m = co_await q->recv()) r.by_producer[*m / kPerProducer].push_back(*m % kPerProducer);
  co_return r;
}

TEST(Outbox, ManyProducersOfEveryKindLoseNothingAndKeepTheirOrder) {
  constexpr int kAwaited = 4;
  constexpr int kBlocking = 4;
  constexpr int kOffering = 2;
  constexpr int kProducers = kAwaited + kBlocking + kOffering;
  auto q = Queue::create(16);
  auto consumer = testing::start(consume(q, kProducers));

  std::vector<std::future<void>> tasks;
  for (int p = 0; p < kAwaited; ++p) tasks.push_back(testing::start(produce_awaited(q, p)));
  std::vector<std::thread> threads;
  for (int p = kAwaited; p < kAwaited + kBlocking; ++p) {
    threads.emplace_back([q, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(q->send_blocking(p * kPerProducer + i), std::nullopt);
    });
  }
  std::vector<int> accepted(kProducers, 0);
  for (int p = kAwaited + kBlocking; p < kProducers; ++p) {
    threads.emplace_back([q, p, &accepted] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (q->offer(p * kPerProducer + i)) ++accepted[p];
      }
    });
  }
  for (auto& f : tasks) {
    testing::await_or_abort(f, "awaited producer");
    f.get();
  }
  for (auto& t : threads) t.join();
  q->close();
  testing::await_or_abort(consumer, "consumer");
  Received r = consumer.get();

  for (int p = 0; p < kProducers; ++p) {
    const auto& got = r.by_producer[p];
    bool ordered = std::is_sorted(got.begin(), got.end()) &&
                   std::adjacent_find(got.begin(), got.end()) == got.end();
    EXPECT_TRUE(ordered) << "producer " << p;
    if (p < kAwaited + kBlocking) {
      EXPECT_EQ(got.size(), static_cast<std::size_t>(kPerProducer)) << "producer " << p;
    } else {
      EXPECT_EQ(got.size(), static_cast<std::size_t>(accepted[p])) << "producer " << p;
    }
  }
}

// Sends raced against short timers while a consumer drains: a send that won its race is delivered,
// and however the races fall nothing stays registered.
TEST(Outbox, SendsRacedAgainstTimersUnderLoadLeaveNoRegistration) {
  auto q = Queue::create(2);
  auto consumer = testing::start(consume(q, 1));
  std::vector<std::future<std::size_t>> races;
  for (int i = 0; i < 300; ++i) {
    races.push_back(testing::start(send_or_time_out(q, i, std::chrono::milliseconds(i % 3))));
  }
  std::size_t won = 0;
  for (auto& f : races) {
    testing::await_or_abort(f, "race");
    if (f.get() == 0) ++won;
  }
  q->close();
  testing::await_or_abort(consumer, "consumer");
  auto delivered = consumer.get().by_producer[0].size();
  EXPECT_GE(delivered, won);  // a send completing just as its timer fires may count as lost
  EXPECT_LE(delivered, 300u);
  EXPECT_EQ(q->waiting_senders(), 0u);
}

}  // namespace
}  // namespace tolvane::rt
