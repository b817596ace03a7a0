// The job registry with real jobs: references the service may send, listing with its pruning,
// the rows, the kill of every running job at exit and sign-out, the watch and the views, and the
// admission to the limit of running jobs under concurrent starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "job_fixture.hpp"
#include "text/json.hpp"

namespace tolvane::jobs {
namespace {

using namespace testing;
using nlohmann::json;

struct Registry : ::testing::Test, JobFixture {
  std::vector<JobPtr> started;
  ~Registry() override {
    for (auto& j : started) j->stop_signal.notify();
    for (auto& j : started) finish(j);
  }
  JobPtr keep(JobPtr j) {
    started.push_back(j);
    return j;
  }
};

TEST_F(Registry, LookupReadsSidsAndIdsStrictly) {
  hand->next_sid.store(6);
  JobPtr seven = keep(start("sleep 100"));
  ASSERT_EQ(seven->sid, 7u);

  auto finds = [&](const json& v) {
    auto r = lookup_job(*hand, &v);
    return r && r.value() == seven;
  };
  for (const json& v : {json(7), json("7"), json("+7"), json("0007"), json(seven->id)}) {
    EXPECT_TRUE(finds(v)) << v.dump();
  }
  for (const json& v : {json(" 7"), json("-7"), json("7.0"), json(7.5), json(7.0), json(-7), json(true),
                        json("++7"), json("+"), json(""), json(nullptr), json::array({7}),
                        json(4294967296ull + 7), json("4294967303"), json(18446744073709551615ull)}) {
    EXPECT_FALSE(finds(v)) << v.dump();
  }
  auto absent = lookup_job(*hand, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), OpError::not_found(kJobNotFound));
}

TEST_F(Registry, ListingPrunesJobsEndedTenMinutesAgo) {
  JobPtr done = start("exit 2");
  finish(done);
  JobPtr running = keep(start("sleep 100"));
  const auto ended = *done->ended_at.copy();

  auto rows = list_jobs(*hand, ended + 599s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].sid, rows[1].sid);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].exit_code, 2);
  EXPECT_FALSE(rows[0].alive);
  EXPECT_EQ(rows[1].status, "running");
  EXPECT_TRUE(rows[1].alive);
  EXPECT_EQ(rows[1].exit_code, std::nullopt);

  rows = list_jobs(*hand, ended + 600s);
  ASSERT_EQ(rows.size(), 1u) << "the running job stays, whatever its age";
  EXPECT_EQ(rows[0].sid, running->sid);
  json ref = done->sid;
  EXPECT_FALSE(lookup_job(*hand, &ref)) << "a pruned job is not found any more";
}

// The list goes out at every start and end of a job: an ended job's row is built once and handed
// out again, a running job's row is built anew each time (its duration grows), and both forms are
// the record's, whichever listing built them. Pruning drops kept rows with their jobs.
TEST_F(Registry, RowsOfEndedJobsAreKeptAndMatchTheirRecords) {
  JobPtr done = start("exit 3");
  finish(done);
  JobPtr running = keep(start("sleep 100"));
  const auto ended = *done->ended_at.copy();
  EXPECT_EQ(done->ended_row.copy(), nullptr) << "nothing is built before a listing asks";

  std::vector<TermRowPtr> first = list_job_rows(*hand, ended + 1s);
  std::vector<TermRowPtr> second = list_job_rows(*hand, ended + 2s);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0], second[0]) << "the ended job's row is kept";
  EXPECT_EQ(done->ended_row.copy(), first[0]);
  EXPECT_NE(first[1], second[1]) << "the running job's row is built anew";
  EXPECT_EQ(running->ended_row.copy(), nullptr);
  EXPECT_NE(first[1]->sorted_text, second[1]->sorted_text) << "its duration moved on";

  const std::vector<TermRecord> records = list_jobs(*hand, ended + 2s);
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i]->sid, records[i].sid);
    EXPECT_EQ(second[i]->page, term_record_to_value(records[i]));
    EXPECT_EQ(second[i]->sorted_text, text::dump_compact(json(term_record_to_value(records[i]))));
  }
  EXPECT_EQ(json::parse(second[0]->sorted_text)["exit_code"], 3);
  EXPECT_EQ(json::parse(second[0]->sorted_text)["alive"], false);

  const std::vector<TermRowPtr> again = list_job_rows(*hand);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], first[0]) << "an ended job's row is handed out again";

  std::vector<TermRowPtr> later = list_job_rows(*hand, ended + 600s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]->sid, running->sid);
}

TEST_F(Registry, JobRowsAndTheirJsonForm) {
  JobPtr two_lines = keep(start("echo 1234567890\r\necho second", {.background = true, .by = "owner"}));
  const std::string long_line(70, 'x');
  JobPtr long_one = start("true #" + long_line);
  finish(long_one);

  TermRecord row = job_summary(*two_lines);
  EXPECT_EQ(row.title, "echo 1234567890");
  EXPECT_EQ(row.kind, "cmd");
  EXPECT_EQ(row.by, "owner");
  EXPECT_TRUE(row.background);
  EXPECT_EQ(row.job, two_lines->id);
  EXPECT_EQ(row.at, two_lines->started_at);

  TermRecord ended = job_summary(*long_one);
  EXPECT_EQ(ended.title, ("true #" + long_line).substr(0, kJobTitleMaxChars));
  EXPECT_EQ(ended.command, "true #" + long_line);
  EXPECT_EQ(ended.duration_ms, long_one->state.copy()->duration_ms);

  nlohmann::ordered_json v = term_record_to_value(ended);
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "title", "cwd", "by", "alive", "at", "exit_code", "kind", "command",
                                            "status", "background", "job", "duration_ms"}));
  EXPECT_EQ(v["exit_code"], 0);
  nlohmann::ordered_json term = term_record_to_value(TermRecord{.sid = 3, .title = "zsh", .kind = "term"});
  for (const char* k : {"command", "status", "job", "duration_ms", "exit_code"}) EXPECT_EQ(term[k], nullptr) << k;
  EXPECT_EQ(term["background"], false);
  EXPECT_EQ(terms_to_value({}), nlohmann::ordered_json::array());

  // Characters, not bytes: a title of Chinese text is cut at 60 characters.
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "字";
  Job wide(JobSpec{.sid = 9, .command = chinese});
  EXPECT_EQ(job_summary(wide).title.size(), 60u * 3);
}

TEST_F(Registry, ExitStopsJobsAndQueuesStoppedEventsForBackgroundOnes) {
  JobPtr bg = start("echo started; sleep 100", {.background = true});
  JobPtr fg = start("sleep 100");
  ASSERT_TRUE(wait_until([&] { return !bg->stdout_capture.copy().head.empty(); }));
  stop_jobs_on_exit(*hand);
  finish(bg);
  finish(fg);
  EXPECT_TRUE(bg->exiting.load());
  EXPECT_TRUE(fg->exiting.load());
  auto events = hand->pending_events.copy();
  ASSERT_EQ(events.size(), 1u) << "only the background job, and its waiter adds none";
  const json& e = events.front();
  EXPECT_EQ(e["job"], bg->id);
  EXPECT_EQ(e["status"], "stopped");
  EXPECT_EQ(e["running"], false);
  EXPECT_EQ(e["stopped"], true);
  EXPECT_EQ(e["error"], kExitStopError);
  EXPECT_EQ(e["stdout_tail"], "started\n");
  EXPECT_FALSE(hand->running_jobs.copy().contains(bg->id));
}

TEST_F(Registry, SignOutStopsJobsWithoutEvents) {
  JobPtr bg = start("sleep 100", {.background = true});
  stop_jobs_for_sign_out(*hand);
  EXPECT_EQ(finish(bg)["status"], "stopped");
  EXPECT_FALSE(hand->running_jobs.copy().contains(bg->id));
  // The waiter's own work after the end is done once the list was announced; no event came.
  ASSERT_TRUE(wait_until([&] { return !activity_log(*hand).empty(); }));
  EXPECT_TRUE(hand->pending_events.copy().empty());
  EXPECT_TRUE(kill_running_jobs(*hand).empty()) << "an ended job is not collected again";
}

TEST_F(Registry, StopByNumberDoesNotWaitAndAlwaysAnnounces) {
  std::atomic<int> announced{0};
  std::atomic<bool> end_announced{false};
  std::atomic<std::uint32_t> closed_terminal{0};
  JobPtr job;
  hand->hooks.terms_changed = [&](Hand&) {
    ++announced;
    if (job && !job_running(*job)) end_announced = true;
  };
  hand->hooks.close_terminal = [&](Hand&, std::uint32_t sid) {
    closed_terminal = sid;
    return false;
  };
  job = start("sleep 100");
  stop_by_id(*hand, job->sid);
  EXPECT_TRUE(wait_until([&] { return announced.load() >= 1; }));
  EXPECT_EQ(closed_terminal.load(), 0u) << "a job wins over a terminal";
  EXPECT_EQ(finish(job)["status"], "stopped");
  // The waiter announces the end on its own; announcements asked for close together may be merged
  // into one, but the last one shows the job ended.
  ASSERT_TRUE(wait_until([&] { return end_announced.load() && jobs_settled(*hand); }));

  const int before = announced.load();
  stop_by_id(*hand, 4242);
  EXPECT_EQ(closed_terminal.load(), 4242u);
  EXPECT_TRUE(wait_until([&] { return announced.load() == before + 1 && hand->terms_announcer.idle(); }));
}

TEST_F(Registry, WatchAndViews) {
  OutboxSender outbox = go_online();
  EXPECT_FALSE(watch_job(*hand, 99, true, outbox));

  JobPtr job = keep(start("printf 'line\\n'; sleep 100"));
  ASSERT_TRUE(wait_until([&] { return !display_of(job).empty(); }));
  hand->agent_paused.store(true);
  EXPECT_TRUE(watch_job(*hand, job->sid, true, outbox));
  EXPECT_TRUE(job->watched.load()) << "the flag follows the watch while paused";
  EXPECT_TRUE(drain(outbox).empty()) << "but no picture is sent";
  hand->agent_paused.store(false);

  // The end of the pause: every watched job's view, nothing else.
  JobPtr quiet = keep(start("sleep 100"));
  resend_job_views(*hand, outbox);
  auto messages = drain(outbox);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(frame_payloads(messages, job->sid), job_watch_view(*job));
  EXPECT_EQ(job_watch_view(*job), "\x1b[0m\x1b[H\x1b[2J\x1b[90m$ printf 'line\\n'; sleep 100\x1b[0m\r\nline\r\n");

  // An ended job: its view, then term_exit.
  JobPtr ended = start("printf 'a\\nb'; exit 5");
  finish(ended);
  EXPECT_TRUE(watch_job(*hand, ended->sid, true, outbox));
  messages = drain(outbox);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(frame_payloads(messages, ended->sid), job_watch_view(*ended));
  EXPECT_EQ(json::parse(messages[1].data), (json{{"t", "term_exit"}, {"sid", ended->sid}, {"code", 5}}));

  // A job's command lines each end in CR LF in the view, and the view starts clean before output.
  Job multi(JobSpec{.sid = 50, .command = "a\nb"});
  EXPECT_EQ(job_watch_view(multi), "\x1b[0m\x1b[H\x1b[2J\x1b[90m$ a\r\nb\x1b[0m\r\n");

  EXPECT_TRUE(watch_job(*hand, job->sid, false, outbox));
  EXPECT_FALSE(job->watched.load());
  EXPECT_TRUE(drain(outbox).empty());
  ASSERT_TRUE(watch_job(*hand, ended->sid, true, outbox));
  clear_job_watches(*hand);
  EXPECT_FALSE(ended->watched.load());
  (void)quiet;
}

TEST_F(Registry, AdmissionNeverPassesTheLimitUnderConcurrentStarts) {
  // Reservations stand for starts whose process is being spawned: they count like running jobs.
  std::atomic<int> granted{0};
  std::vector<std::optional<StartReservation>> held(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      held[i].emplace(StartReservation::reserve(*hand));
      if (held[i]->held()) ++granted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), static_cast<int>(kMaxRunningJobs));
  held.clear();  // given back
  for (std::size_t i = 0; i < kMaxRunningJobs; ++i) keep(start("sleep 100"));
  EXPECT_FALSE(StartReservation::reserve(*hand).held());
  EXPECT_EQ(running_job_count(*hand), kMaxRunningJobs);
  started.back()->stop_signal.notify();
  finish(started.back());
  EXPECT_TRUE(StartReservation::reserve(*hand).held()) << "an ended job no longer counts";
}

}  // namespace
}  // namespace tolvane::jobs
