// Call slots: the 33rd try fails, permits come back on destruction, release and move-assignment,
// and concurrent holders never exceed the permits.
#include "rt/call_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvane::rt {
namespace {

TEST(CallSlots, ProcessWideSlotsRefuseTheThirtyThirdCall) {
  CallSlots& slots = call_slots();
  ASSERT_EQ(slots.available(), kCallSlots);
  {
    std::vector<CallPermit> held;
    for (std::size_t i = 0; i < kCallSlots; ++i) {
      auto p = slots.try_acquire();
      ASSERT_TRUE(p.has_value());
      held.push_back(std::move(*p));
    }
    EXPECT_FALSE(slots.try_acquire().has_value());
    EXPECT_EQ(slots.available(), 0u);

    held.pop_back();  // destruction gives one back
    EXPECT_EQ(slots.available(), 1u);
    EXPECT_TRUE(slots.try_acquire().has_value());  // and that temporary returns it again
    EXPECT_EQ(slots.available(), 1u);
  }
  EXPECT_EQ(slots.available(), kCallSlots);
}

TEST(CallSlots, PermitMovesReleasesAndReassigns) {
  CallSlots slots(2);
  auto a = slots.try_acquire();
  ASSERT_TRUE(a);
  CallPermit moved = std::move(*a);
  EXPECT_FALSE(a->held());  // the source is empty and gives nothing back
  EXPECT_TRUE(moved.held());
  a.reset();
  EXPECT_EQ(slots.available(), 1u);

  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(slots.available(), 2u);
  moved.release();  // a second release does nothing
  EXPECT_EQ(slots.available(), 2u);

  CallPermit x = std::move(*slots.try_acquire());
  CallPermit y = std::move(*slots.try_acquire());
  EXPECT_EQ(slots.available(), 0u);
  x = std::move(y);  // x's own permit goes back
  EXPECT_EQ(slots.available(), 1u);
  EXPECT_TRUE(x.held());
  EXPECT_FALSE(y.held());  // NOLINT: testing moved-from state
}

TEST(CallSlots, ConcurrentHoldersNeverExceedThePermits) {
  constexpr std::size_t kPermits = 4;
  CallSlots slots(kPermits);
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto p = slots.try_acquire();
        if (!p) continue;
        std::size_t now = ++holding;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holding;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(slots.available(), kPermits);
}

}  // namespace
}  // namespace tolvane::rt
