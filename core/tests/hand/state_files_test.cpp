// The state files through real files: snapshot order under concurrent writers, the event queue's
// cap and device rule, mode 0600, nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "hand/changes.hpp"
#include "hand/outbox.hpp"
#include "hand/own_files.hpp"
#include "hand/state_files.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StateFiles, TemporaryNameAndFormat) {
  EXPECT_EQ(snapshot_temp_path("/c/jobs-running.json", 17).filename().string(),
            "jobs-running." + std::to_string(::getpid()) + ".17.tmp");
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  remember_running_job(*hand, "j1", 1700000000000, "echo 你好");
  const auto file = tmp / kJobsRunningFile;
  EXPECT_EQ(read_file(file), R"({"j1":{"at":1700000000000,"command":"echo 你好"}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "state files hold commands and output";
}

// The one reader of the agent's own files: only a regular file within the cap is read; a FIFO,
// a folder, a link (where refused) or an oversized file reads as no file, at once.
TEST(StateFiles, ReaderTakesOnlySmallRegularFiles) {
  TempDir tmp;
  testing::write_file(tmp / "f.json", "[1]");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "f.json", tmp / "link");
  EXPECT_EQ(read_own_file(tmp / "f.json", 3, OwnFileLinks::refuse), "[1]");
  EXPECT_EQ(read_own_file(tmp / "f.json", 2, OwnFileLinks::refuse), std::nullopt) << "over the cap";
  EXPECT_EQ(read_own_file(tmp / "fifo", 1024, OwnFileLinks::follow), std::nullopt);
  EXPECT_EQ(read_own_file(tmp / "dir", 1024, OwnFileLinks::follow), std::nullopt);
  EXPECT_EQ(read_own_file(tmp / "missing", 1024, OwnFileLinks::follow), std::nullopt);
  EXPECT_EQ(read_own_file(tmp / "link", 1024, OwnFileLinks::refuse), std::nullopt);
  EXPECT_EQ(read_own_file(tmp / "link", 1024, OwnFileLinks::follow), "[1]");
}

TEST(StateFiles, OlderSnapshotNeverReplacesNewer) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  const auto file = tmp / "pending-events.json";
  write_json_atomic(*hand, file, {json::array({8}), 8});
  write_json_atomic(*hand, file, {json::array({7}), 7});
  EXPECT_EQ(read_file(file), "[8]");
  EXPECT_EQ(entries(tmp.path()), 2u) << "config.json and the file; the loser's temporary file is gone";
}

TEST(StateFiles, ConcurrentWritersLeaveNewestAndNoTemporaryFiles) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) remember_running_job(*hand, "job" + std::to_string(t * kEach + i), 1, "x");
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = json::parse(read_file(tmp / kJobsRunningFile));
  EXPECT_EQ(on_disk.size(), static_cast<std::size_t>(kThreads * kEach)) << "the last snapshot holds every job";
  EXPECT_EQ(on_disk, nlohmann::json(hand->running_jobs.copy()));
  EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(StateFiles, ForgetUnknownJobWritesNothing) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  forget_running_job(*hand, "nope");
  EXPECT_FALSE(fs::exists(tmp / kJobsRunningFile));
  remember_running_job(*hand, "a", 1, "x");
  forget_running_job(*hand, "a");
  EXPECT_EQ(read_file(tmp / kJobsRunningFile), "{}");
}

// A write that fails (here the folder is gone, as on a full disk the write is refused) is not lost:
// the file is written again, from the state as it is then, with the next write of either state
// file, or by the retry at exit.
TEST(StateFiles, AFailedWriteIsWrittenAgainLater) {
  TempDir tmp;
  const fs::path dir = tmp / "state";
  fs::create_directories(dir);
  auto hand = make_hand(dir);
  remember_running_job(*hand, "j1", 1, "sleep 1");
  remember_running_job(*hand, "j2", 2, "sleep 2");
  const fs::path aside = tmp / "aside";
  auto break_disk = [&] {
    fs::rename(dir, aside);
    testing::write_file(dir, "");  // a file where the folder was: every write fails
  };
  auto mend_disk = [&] {
    fs::remove(dir);
    fs::rename(aside, dir);
  };

  // The next write of the other file brings it up to date.
  break_disk();
  forget_running_job(*hand, "j1");
  mend_disk();
  EXPECT_NE(read_file(dir / kJobsRunningFile).find("j1"), std::string::npos) << "the failed write changed nothing";
  queue_job_done_event(*hand, json{{"job", "j1"}, {"status", "done"}});
  EXPECT_EQ(read_file(dir / kJobsRunningFile).find("j1"), std::string::npos);
  EXPECT_NE(read_file(dir / kPendingEventsFile).find("j1"), std::string::npos);

  // With no later change, the retry at exit does it.
  break_disk();
  forget_running_job(*hand, "j2");
  acknowledge_job_event(*hand, "j1");
  mend_disk();
  retry_state_files(*hand);
  EXPECT_EQ(read_file(dir / kJobsRunningFile), "{}");
  EXPECT_EQ(read_file(dir / kPendingEventsFile), "[]");
  EXPECT_TRUE(hand->state_files_to_retry.copy().empty());
}

TEST(PendingEvents, QueueReplacesSameJobAndKeepsNewest200) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  queue_job_done_event(*hand, {{"job", "a"}, {"n", 1}});
  queue_job_done_event(*hand, {{"job", "b"}});
  queue_job_done_event(*hand, {{"job", "a"}, {"n", 2}});
  auto q = hand->pending_events.copy();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.back()["n"], 2);
  EXPECT_TRUE(q.back()["device_id"].is_null());

  for (int i = 0; i < 201; ++i) queue_job_done_event(*hand, {{"job", "j" + std::to_string(i)}});
  auto file = json::parse(read_file(tmp / kPendingEventsFile));
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file.front()["job"], "j1");
  EXPECT_EQ(file.back()["job"], "j200");
}

TEST(PendingEvents, QueuedEventIsOfferedWhenOnlineAndKeptWhenFull) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  auto q = TunnelOutbox::create(1);
  hand->outbox_slot.with([&](auto& s) { s = q; });
  queue_job_done_event(*hand, {{"job", "a"}});
  queue_job_done_event(*hand, {{"job", "b"}});  // the outbox is full: dropped, still queued
  auto m = q->try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"event":{"device_id":null,"job":"a"},"t":"job_done"})");
  EXPECT_FALSE(q->try_recv());
  EXPECT_EQ(hand->pending_events.copy().size(), 2u);
  resend_pending_events(*hand, q);
  EXPECT_TRUE(q->try_recv());
}

TEST(PendingEvents, ResendDropsOtherDevicesOnlyWhenOneIsConfigured) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  auto q = TunnelOutbox::create(64);
  auto stamped = [](const char* job, json device) { return json{{"job", job}, {"device_id", device}}; };
  auto fill = [&] {
    hand->pending_events.with([&](auto& l) {
      l = {stamped("none", nullptr), stamped("A", "A"), stamped("B", "B"), stamped("num", 5), json{{"job", "bare"}},
           json("not an object")};
    });
  };
  auto jobs_left = [&] {
    std::vector<std::string> out;
    for (const auto& e : hand->pending_events.copy()) out.push_back(e.is_object() && e.contains("job") ? e["job"].get<std::string>() : "-");
    return out;
  };

  // No device configured: every event stamped with a text id is dropped.
  fill();
  resend_pending_events(*hand, q);
  EXPECT_EQ(jobs_left(), (std::vector<std::string>{"none", "num", "bare", "-"}));

  ASSERT_TRUE(update_config(*hand, [](HandConfig& c) { c.device_id = "B"; }));
  fill();
  resend_pending_events(*hand, q);
  EXPECT_EQ(jobs_left(), (std::vector<std::string>{"none", "B", "bare", "-"}));
  EXPECT_EQ(json::parse(read_file(tmp / kPendingEventsFile)).size(), 4u);

  // Unchanged queue: the file is not rewritten.
  fs::remove(tmp / kPendingEventsFile);
  resend_pending_events(*hand, q);
  EXPECT_FALSE(fs::exists(tmp / kPendingEventsFile));
}

TEST(PendingEvents, AcknowledgeRemovesOnlyThatJob) {
  TempDir tmp;
  auto hand = make_hand(tmp.path());
  queue_job_done_event(*hand, {{"job", "a"}});
  queue_job_done_event(*hand, {{"job", "b"}});
  fs::remove(tmp / kPendingEventsFile);
  acknowledge_job_event(*hand, "zzz");
  EXPECT_FALSE(fs::exists(tmp / kPendingEventsFile));
  acknowledge_job_event(*hand, "a");
  EXPECT_EQ(read_file(tmp / kPendingEventsFile), R"([{"device_id":null,"job":"b"}])");
}

}  // namespace
}  // namespace tolvane
