// A service that floods the session: renames and acknowledgements by the thousand, each of which
// would cost a write of its own, and long messages, which are read on the blocking pool and must
// still take effect in their place among the others.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "hand/changes.hpp"
#include "hand/state_files.hpp"
#include "hand/term_rows.hpp"
#include "hand/ui_events.hpp"
#include "rt/broadcast.hpp"
#include "session_fixture.hpp"
#include "test_env.hpp"
#include "tunnel/message.hpp"

namespace tolvane::tunnel {
namespace {
namespace fs = std::filesystem;

json file_json(const fs::path& p) { return json::parse(testing::read_file(p), nullptr, false); }

std::vector<ActivityEntry> renames_logged(const Hand& hand) {
  std::vector<ActivityEntry> out;
  for (const auto& e : activity_log(hand)) {
    if (e.op == "rename") out.push_back(e);
  }
  return out;
}

// While the first save is held up (its information object waits, like a slow disk), 2,000 more
// names arrive: they make one more save, of the last name, not 2,000.
TEST(FloodSession, RenamesSaveOnlyTheNewestName) {
  Fixture f;
  std::atomic<int> built{0};
  std::atomic<bool> hold{false};
  auto release = std::make_shared<std::latch>(1);
  f.hand->hooks.term_records = [&, release](Hand&) {
    ++built;
    if (hold.load()) release->wait();
    return TermRows{};
  };
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  const int online_infos = built.load();

  hold = true;
  conn->send_json({{"t", "renamed"}, {"name", "名字 0"}});
  ASSERT_TRUE(testing::wait_until([&] { return built.load() == online_infos + 1; })) << "the first save is under way";
  constexpr int kNames = 2000;
  for (int i = 1; i <= kNames; ++i) conn->send_json({{"t", "renamed"}, {"name", "名字 " + std::to_string(i)}});
  conn->send_json({{"t", "ping"}});
  ASSERT_TRUE(conn->wait_for_type("pong")) << "every rename was read while the save is held up";
  release->count_down();

  const std::string last = "名字 " + std::to_string(kNames);
  ASSERT_TRUE(testing::wait_until([&] {
    auto logged = renames_logged(*f.hand);
    return !logged.empty() && logged.front().summary == "本机名改成「" + last + "」";
  }));
  EXPECT_EQ(config_snapshot(*f.hand).device_name, last);
  EXPECT_EQ(file_json(f.tmp / "config.json")["device_name"], last);
  EXPECT_EQ(renames_logged(*f.hand).size(), 2u) << "the held save and one for the newest name";
  EXPECT_EQ(built.load(), online_infos + 2);
  const LinkStatus status = link_status(*f.hand);
  ASSERT_TRUE(std::holds_alternative<LinkOnline>(status));
  EXPECT_EQ(std::get<LinkOnline>(status).device_name, last);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

// Acknowledgements take the events out of the queue as they arrive; the file follows in one write
// for all that came while the write before it was held up.
TEST(FloodSession, AcknowledgementsChangeTheQueueAtOnceAndTheFileOnce) {
  Fixture f;
  constexpr int kEvents = 150;
  for (int i = 0; i < kEvents; ++i) queue_job_done_event(*f.hand, {{"job", "j" + std::to_string(i)}, {"status", "done"}});
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(conn->wait_for_type("job_done"));

  // The state file's rename waits for this lock, held here like a slow disk.
  auto release = std::make_shared<std::latch>(1);
  std::latch holding(1);
  std::thread holder([&, release] {
    f.hand->persisted_seqs.with([&](auto&) {
      holding.count_down();
      release->wait();
    });
  });
  holding.wait();
  const std::uint64_t first_seq = next_persist_seq();
  for (int i = 0; i < kEvents; ++i) conn->send_json({{"t", "job_ack"}, {"job", "j" + std::to_string(i)}});
  conn->send_json({{"t", "job_ack"}, {"job", "unknown"}});
  conn->send_json({{"t", "ping"}});
  ASSERT_TRUE(conn->wait_for_type("pong"));
  EXPECT_TRUE(f.hand->pending_events.copy().empty()) << "the queue changed as the acknowledgements came";
  release->count_down();
  holder.join();

  const fs::path file = f.tmp / kPendingEventsFile;
  ASSERT_TRUE(testing::wait_until([&] { return file_json(file) == json::array(); }));
  // The snapshots numbered since the hold began (a write still to come would only add one).
  const std::uint64_t snapshots = next_persist_seq() - first_seq - 1;
  EXPECT_GE(snapshots, 1u);
  EXPECT_LE(snapshots, 2u) << "the held write and one for the rest";
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

// A long message is read on the pool, yet takes effect in its place: a long notification between
// two short ones is shown between them, and a long write lands byte for byte.
TEST(FloodSession, ALongMessageTakesEffectInItsPlace) {
  Fixture f;
  TempDir files;
  ASSERT_TRUE(update_config(*f.hand, [&](HandConfig& c) { c.roots = {{files.path().string(), true}}; }));
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  auto events = f.hand->ui_events->subscribe();

  std::string padding;
  while (padding.size() < 2 * kPoolParseBytes) padding += "中文 \"quoted\" \\ line\n\t";
  conn->send_json({{"t", "notify"}, {"title", "one"}});
  conn->send_json({{"t", "notify"}, {"title", "two"}, {"body", padding}});
  conn->send_json({{"t", "notify"}, {"title", "three"}});
  std::vector<std::string> titles;
  ASSERT_TRUE(testing::wait_until([&] {
    while (auto r = events.try_recv()) {
      if (!r->has_value()) continue;
      if (auto* n = std::get_if<ui::Notify>(&r->value())) titles.push_back(n->title);
    }
    return titles.size() >= 3;
  }));
  EXPECT_EQ(titles, (std::vector<std::string>{"one", "two", "three"}));

  // Escapes, characters beyond ASCII and a surrogate pair, through the long-string path.
  std::string content;
  while (content.size() < (3u << 20)) content += "第一行 \"x\" \\ \x01 \xF0\x9F\x98\x80 end\r\n";
  const fs::path target = files / "long.txt";
  conn->send_json({{"t", "call"}, {"id", 5}, {"op", "write"}, {"args", {{"path", target.string()}, {"content", content}}}});
  conn->send_json({{"t", "ping"}});
  auto r = conn->wait_for_type("result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump().substr(0, 300);
  EXPECT_TRUE(testing::read_file(target) == content) << "the file holds the content byte for byte";
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

}  // namespace
}  // namespace tolvane::tunnel
