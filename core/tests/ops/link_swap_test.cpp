// A local process that can write in an authorized folder swaps a folder there with a link to an
// outside folder, over and over, while the service lists it, makes folders in it, asks its facts
// and deletes items in it. Whatever the timing, nothing outside is ever shown, made or moved to the
// Trash: a swap between the check and the use fails the call instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "ops/file_ops.hpp"
#include "ops_fixture.hpp"
#include "perms/path_policy.hpp"
#include "rt/owned_fd.hpp"
#include "trash_home.hpp"

namespace tolvane::ops::test {
namespace {

// How long the swapping runs: long enough for thousands of calls to land on both sides of a swap.
constexpr auto kSwapFor = std::chrono::seconds(3);

TEST_F(OpsTest, ALinkSwappedInAfterTheCheckNeverReachesOutside) {
  const fs::path root = tmp / "root";
  const fs::path outside = tmp / "outside";
  fs::create_directories(root / "shared");
  fs::create_directories(outside);
  write_file(root / "shared" / "inside-marker", "");
  write_file(outside / "outside-marker", "");
  fs::create_directory_symlink(outside, root / "swap");
  set_roots({{root.string(), true}});

  // "shared" is the folder one moment and the link to the outside folder the next: each exchange
  // swaps the two names atomically.
  if (::renameat2(AT_FDCWD, (root / "shared").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this file system cannot exchange names";
  }
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (root / "shared").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  long listed_inside = 0;
  long refused = 0;
  long made = 0;
  long leaked = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSwapFor;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    OpOutcome ls = call("ls", {{"path", (root / "shared").string()}});
    if (ls) {
      const std::string text = ls->dump();
      if (text.find("outside-marker") != std::string::npos) ++leaked;
      if (text.find("inside-marker") != std::string::npos) ++listed_inside;
    } else {
      ++refused;
    }
    // The marker exists only outside: any answer with its facts came from there.
    if (call("stat", {{"path", (root / "shared" / "outside-marker").string()}})) ++leaked;
    if (call("mkdir", {{"path", (root / "shared" / ("made-" + std::to_string(i))).string()}})) ++made;
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(leaked, 0);
  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"outside-marker"}) << "nothing was made outside";
  EXPECT_GT(swaps.load(), 0);
  // Both sides of the race were seen; how often each is up to the scheduler.
  EXPECT_GT(listed_inside + refused, 0);
  RecordProperty("listed_inside", std::to_string(listed_inside));
  RecordProperty("refused", std::to_string(refused));
  RecordProperty("made", std::to_string(made));
}

// "shared" and the link to the outside folder trade names over and over (each exchange is atomic).
class NameSwapper {
 public:
  NameSwapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {}
  ~NameSwapper() { stop(); }
  bool can_swap() const { return swap_once(); }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (swap_once()) ++swaps_;
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long swaps() const { return swaps_.load(); }

 private:
  bool swap_once() const { return ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0; }
  fs::path a_;
  fs::path b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// The Trash takes an item by a rename from the folder that was checked, never by the path again:
// the same-named items outside never move, and every item that reached the Trash came from inside.
TEST_F(OpsTest, ALinkSwappedInNeverSendsAnOutsideItemToTheTrash) {
  using testing::read_file;
  const fs::path trash = testing::pinned_trash_dir();
  const fs::path root = tmp / "root";
  const fs::path outside = tmp / "outside";
  fs::create_directories(root / "shared");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "swap");
  set_roots({{root.string(), true}});
  const perms::PathPolicy policy = perms::build_policy(*hand);
  // The real inside folder, wherever its name is at the moment.
  rt::OwnedFd inside(::open((root / "shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(inside);

  NameSwapper swapper(root / "shared", root / "swap");
  if (!swapper.can_swap()) GTEST_SKIP() << "this file system cannot exchange names";
  swapper.start();

  // Each round: an item of one name on both sides, then a delete of the inside one by its path.
  std::map<std::string, long> answers;
  long trashed = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSwapFor;
  int i = 0;
  for (; std::chrono::steady_clock::now() < deadline || i < 200; ++i) {
    const std::string name = "item-" + std::to_string(i);
    write_file(outside / name, "outside");
    rt::OwnedFd made(::openat(inside.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(made);
    ASSERT_EQ(::write(made.get(), "inside", 6), 6);
    made.reset();

    const auto answer = fs_delete(policy, {{"path", (root / "shared" / name).string()}});
    ASSERT_EQ(read_file(outside / name), "outside") << "an outside item moved, round " << i;
    if (answer) {
      ++trashed;
      ++answers["trashed"];
      // The path is resolved (links followed) before the check: it names the inside folder by
      // whichever name it had at that moment.
      const json at_shared{{"path", (root / "shared" / name).string()}, {"trashed", true}};
      const json at_swap{{"path", (root / "swap" / name).string()}, {"trashed", true}};
      EXPECT_TRUE(*answer == at_shared || *answer == at_swap) << answer->dump();
      EXPECT_NE(::faccessat(inside.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0) << "trashed, yet still inside";
    } else {
      ++answers[std::string(code_text(answer.error().code))];
      EXPECT_TRUE(answer.error().code == OpCode::not_found || answer.error().code == OpCode::denied)
          << answer.error().message;
      EXPECT_EQ(::faccessat(inside.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0) << "refused, yet gone";
    }
  }
  swapper.stop();

  long from_inside = 0;
  for (const auto& item : testing::trashed_items(trash)) {
    if (!item.path.starts_with(root.string() + "/")) continue;
    EXPECT_EQ(read_file(trash / "files" / item.stored), "inside") << item.path;
    ++from_inside;
  }
  EXPECT_EQ(from_inside, trashed);
  EXPECT_GT(swapper.swaps(), 0);
  for (const auto& [answer, count] : answers) RecordProperty(answer, std::to_string(count));
  RecordProperty("rounds", std::to_string(i));
}

}  // namespace
}  // namespace tolvane::ops::test
