// The job engine with real shell commands: how jobs end (exit, deadline, stop, outside kill, a
// process left holding the pipes), what the views keep of their output, the live frames while
// watched, paused or facing a stalled service, and what the end tells the service and the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "child_run.hpp"
#include "hand/outbox.hpp"
#include "job_fixture.hpp"
#include "jobs/output_text.hpp"
#include "test_env.hpp"
#include "hand/frame.hpp"

namespace tolvane::jobs {
namespace {

using namespace testing;
using nlohmann::json;
using tolvane::testing::process_gone;

// The first line the job printed, once it has printed one.
std::string first_stdout_line(const JobPtr& job) {
  std::string line;
  EXPECT_TRUE(wait_until([&] {
    line = job->stdout_capture.with([](const OutputCapture& c) { return c.head; });
    return line.find('\n') != std::string::npos;
  }));
  return line.substr(0, line.find('\n'));
}

struct Engine : ::testing::Test, JobFixture {};

TEST(EndTexts, DurationsAndFooter) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 秒"},          {1234, "1.2 秒"},          {59999, "59.9 秒"},
      {60000, "1 分 0 秒"},    {3599999, "59 分 59 秒"},   {3600000, "1 小时 0 分"},
      {86399999, "23 小时 59 分"}, {90061000, "1 天 1 小时"}, {86400000ull * 400, "400 天 0 小时"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(ms), text) << ms;

  EXPECT_EQ(end_footer(JobEnd{0, 1234, false, false}), "\r\n\x1b[90m[命令已结束,退出码 0 · 用时 1.2 秒]\x1b[0m\r\n");
  EXPECT_EQ(end_words(JobEnd{std::nullopt, 0, false, false}), "已结束,退出码 ?");
  EXPECT_EQ(end_words(JobEnd{-1, 0, false, false}), "已结束,退出码 -1");
  EXPECT_EQ(end_words(JobEnd{std::nullopt, 0, true, false}), "超时,已被结束");
  EXPECT_EQ(end_words(JobEnd{std::nullopt, 0, true, true}), "已被停止") << "a stop wins over the deadline";
}

TEST_F(Engine, ExitCodeStatusFooterAndLog) {
  JobPtr job = start("echo hi; exit 3", {.by = "owner"});
  json r = finish(job);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["running"], false);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["stopped"], false);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["stdout"], "hi\n");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["job"], job->id);
  EXPECT_EQ(job->id, std::to_string(job->sid) + "-" + std::to_string(job->started_at));
  std::string log = display_of(job);
  EXPECT_EQ(log.rfind("hi\r\n\r\n\x1b[90m[命令已结束,退出码 3 · 用时 ", 0), 0u) << log;
  EXPECT_FALSE(job_running(*job));
  EXPECT_TRUE(job->ended_at.copy().has_value());

  // The end is logged right after the waiters are released.
  ASSERT_TRUE(wait_until([&] { return !activity_log(*hand).empty(); }));
  auto entries = activity_log(*hand);
  EXPECT_EQ(entries.front().op, "命令结束");
  EXPECT_EQ(entries.front().by, "owner");
  EXPECT_EQ(entries.front().summary, "echo hi; exit 3");
  EXPECT_FALSE(entries.front().ok);

  json ok = finish(start("true"));
  EXPECT_EQ(ok["exit_code"], 0);
  ASSERT_TRUE(wait_until([&] { return activity_log(*hand).size() == 2; }));
  EXPECT_TRUE(activity_log(*hand).front().ok);
}

TEST_F(Engine, DeadlineKillsAndLeavesNoExitCode) {
  const auto t0 = std::chrono::steady_clock::now();
  JobPtr job = start("sleep 30", {.timeout = 1});
  json r = finish(job);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit_code"], nullptr);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 15s);
  EXPECT_NE(display_of(job).find("[命令超时,已被结束 · 用时 1."), std::string::npos) << display_of(job);
  ASSERT_TRUE(wait_until([&] { return !activity_log(*hand).empty(); }));
  EXPECT_FALSE(activity_log(*hand).front().ok);
}

TEST_F(Engine, StopKillsTheWholeGroup) {
  JobPtr job = start("sleep 100 & echo $!; wait");
  const pid_t grandchild = std::stoi(first_stdout_line(job));
  job->stop_signal.notify();
  job->stop_signal.notify();  // a second request changes nothing
  json r = finish(job);
  EXPECT_EQ(r["status"], "stopped");
  EXPECT_EQ(r["stopped"], true);
  EXPECT_EQ(r["exit_code"], nullptr);
  EXPECT_NE(display_of(job).find("[命令已被停止 · 用时 "), std::string::npos);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(Engine, StopRequestedBeforeTheWaiterWaitsIsKept) {
  // The job is registered and its stop notified before its waiter can have started waiting.
  JobPtr job = start("sleep 100");
  job->stop_signal.notify();
  EXPECT_EQ(finish(job)["status"], "stopped");
}

TEST_F(Engine, ShellKilledFromOutsideHasNoExitCode) {
  json r = finish(start("kill -9 $$"));
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["exit_code"], nullptr);
}

TEST_F(Engine, ProcessLeftHoldingThePipesEndsTheJobAfterBothGraces) {
  JobPtr job = start("sleep 100 & echo $!; echo done");
  const pid_t left = std::stoi(first_stdout_line(job));
  json r = finish(job);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["exit_code"], 0);
  // Two seconds per reader after the shell's exit.
  EXPECT_GE(r["duration_ms"].get<std::uint64_t>(), 3900u);
  EXPECT_LT(r["duration_ms"].get<std::uint64_t>(), 15000u);
  EXPECT_EQ(r["stdout"], std::to_string(left) + "\ndone\n");
  EXPECT_EQ(r["truncated"], false) << "the output is whole: readers given up on shorten no rendering";
  EXPECT_EQ(::kill(left, 0), 0) << "the process left running is not killed";
  ::kill(left, SIGKILL);
}

TEST_F(Engine, OutputExitingWithTheProcessIsReadToTheEnd) {
  // Far more than a pipe holds, written right before the exit: nothing may be cut.
  json r = finish(start("head -c 3000000 /dev/zero | tr '\\0' 'x'; echo; echo end"));
  EXPECT_EQ(r["truncated"], true);  // the middle is left out of the rendering, nothing else
  const std::string out = r["stdout"];
  EXPECT_EQ(out.substr(out.size() - 5), "\nend\n");
  EXPECT_NE(out.find("(中间省略 " + std::to_string(3000000 + 5 - 262144) + " 字节)"), std::string::npos);
}

TEST_F(Engine, LargeOutputRendersTheOmissionMarker) {
  json r = finish(start("head -c 512000 /dev/zero | tr '\\0' 'a'"));
  const std::string out = r["stdout"];
  EXPECT_EQ(r["truncated"], true);
  const std::string marker = "\n…(中间省略 249856 字节)…\n";
  auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, kCaptureHeadBytes);
  EXPECT_EQ(out.size() - at - marker.size(), kCaptureTailKeepBytes);

  json whole = finish(start("head -c 262144 /dev/zero | tr '\\0' 'a'"));
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(whole["stdout"].get<std::string>().size(), 262144u);
}

TEST_F(Engine, NewOutputIsCleanedCappedAndTaken) {
  JobPtr colour = start("printf '\\033[32m\\033[0m'");
  json r = finish(colour);
  EXPECT_EQ(r["new_output"], "");
  EXPECT_EQ(display_of(colour).rfind("\x1b[32m\x1b[0m", 0), 0u) << "the view keeps the colours";

  JobPtr progress = start("printf '10%%\\r50%%\\r100%%\\n'; printf 'a\\r\\nb\\tc\\n'");
  r = finish(progress);
  EXPECT_EQ(r["new_output"], "10%50%100%\na\nbc\n");
  EXPECT_EQ(display_of(progress).rfind("10%\r50%\r100%\r\na\r\nb\tc\r\n", 0), 0u);
  EXPECT_EQ(r["stdout"], "10%\r50%\r100%\na\r\nb\tc\n") << "reports keep the raw text";

  JobPtr big = start("head -c 102400 /dev/zero | tr '\\0' 'z'");
  r = finish(big);
  EXPECT_EQ(r["new_output_truncated"], true);
  EXPECT_EQ(r["new_output"].get<std::string>().size(), kNewOutputMaxBytes);
  json again = job_report(*big, true);
  EXPECT_EQ(again["new_output"], "");
  EXPECT_EQ(again["new_output_truncated"], false);
  EXPECT_EQ(again["stdout"], r["stdout"]) << "the capture is not taken";

  // GBK text, a character per write boundary or not, is shown as Chinese.
  r = finish(start("printf '\\304\\343'; printf '\\272\\303\\n'"));
  EXPECT_EQ(r["new_output"], "你好\n");

  // Coloured lines written in blocks (awk, like most programs writing to a pipe, buffers its
  // output): the reads cut colour codes, and no piece of one shows in the text.
  JobPtr blocks = start("awk 'BEGIN { for (i = 0; i < 3000; i++) printf \"\\033[1;32mok line %d\\033[0m\\n\", i }'");
  r = finish(blocks);
  std::string want;
  for (int i = 0; i < 3000; ++i) want += "ok line " + std::to_string(i) + "\n";
  const std::string kept = r["new_output"];
  ASSERT_FALSE(kept.empty());
  ASSERT_LE(kept.size(), want.size());
  EXPECT_EQ(kept, want.substr(want.size() - kept.size()));
}

TEST_F(Engine, ReportWhileRunningAndAfter) {
  JobPtr job = start("echo first; sleep 1; echo second");
  first_stdout_line(job);
  ASSERT_TRUE(wait_until([&] { return !job->new_output.copy().empty(); }));
  json mid = job_report(*job, false);
  EXPECT_EQ(mid["running"], true);
  EXPECT_EQ(mid["status"], "running");
  EXPECT_EQ(mid["exit_code"], nullptr);
  EXPECT_EQ(mid["new_output"], "first\n");
  EXPECT_FALSE(mid.contains("stdout"));
  EXPECT_FALSE(mid.contains("truncated"));
  json end = finish(job);
  EXPECT_EQ(end["new_output"], "second\n") << "consecutive reports carry consecutive output";
  EXPECT_EQ(end["stdout"], "first\nsecond\n");
}

TEST_F(Engine, StandardErrorIsRedInTheView) {
  JobPtr job = start("echo out; echo oops >&2");
  json r = finish(job);
  EXPECT_EQ(r["stderr"], "oops\n");
  const std::string view = job_watch_view(*job);
  EXPECT_EQ(view.rfind("\x1b[0m\x1b[H\x1b[2J\x1b[90m$ echo out; echo oops >&2\x1b[0m\r\n", 0), 0u);
  EXPECT_NE(view.find("\x1b[31moops\r\n\x1b[0m"), std::string::npos) << view;
  EXPECT_NE(view.find("out\r\n"), std::string::npos);
}

TEST_F(Engine, WatchedJobStreamsFramesThenFooterAndExit) {
  OutboxSender outbox = go_online();
  JobPtr job = start("echo one; echo two >&2; exit 4", {.watched = true});
  finish(job);
  auto messages = drain(outbox);
  ASSERT_GE(messages.size(), 2u);
  // The frames carry the view; the two streams' frames may leave in another order than their text
  // reached the view, each stream in its own order.
  const std::string framed = frame_payloads(messages, job->sid);
  EXPECT_EQ(framed.size(), display_of(job).size());
  EXPECT_NE(framed.find("one\r\n"), std::string::npos);
  EXPECT_NE(framed.find("\x1b[31mtwo\r\n\x1b[0m"), std::string::npos);
  EXPECT_EQ(messages.back().kind, OutMessage::Kind::text);
  EXPECT_EQ(json::parse(messages.back().data), (json{{"t", "term_exit"}, {"sid", job->sid}, {"code", 4}}));
  const std::string footer_frame = binary_frame(FrameKind::live_output, job->sid, end_footer(*job->state.copy()));
  EXPECT_EQ(messages[messages.size() - 2].data, footer_frame);
}

TEST_F(Engine, PausedAgentSendsNoOutputFramesButTheEnd) {
  OutboxSender outbox = go_online();
  hand->agent_paused.store(true);
  JobPtr job = start("echo quiet", {.watched = true});
  json r = finish(job);
  EXPECT_EQ(r["new_output"], "quiet\n") << "output still reaches the views";
  auto messages = drain(outbox);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(frame_payloads(messages, job->sid), end_footer(*job->state.copy()));
  EXPECT_EQ(json::parse(messages[1].data)["t"], "term_exit");
}

TEST_F(Engine, UnwatchedOrOfflineJobsSendNothing) {
  OutboxSender outbox = go_online();
  finish(start("echo x"));
  EXPECT_TRUE(drain(outbox).empty());
  hand->outbox_slot.with([](std::optional<OutboxSender>& s) { s.reset(); });
  json r = finish(start("echo y", {.watched = true}));
  EXPECT_EQ(r["status"], "done");
  EXPECT_TRUE(drain(outbox).empty());
}

TEST_F(Engine, StalledServiceSlowsTheReaderAndTheJobStillEnds) {
  // Room for one message, taken: every frame must wait, and the service never reads.
  OutboxSender outbox = go_online(1);
  ASSERT_TRUE(outbox->offer(OutMessage::text("{}")));
  JobPtr job = start("echo a; echo b >&2", {.watched = true});
  // The readers are aborted after their grace; the end is stored, and the footer then waits for room.
  ASSERT_TRUE(wait_until([&] { return !job_running(*job); }, 30s));
  EXPECT_EQ(job->done_signal.waiter_count(), 0u);
  outbox->close();  // the session ends: the waiting sends fail and the waiter goes on
  json r = finish(job);
  const std::string text = r["new_output"];
  EXPECT_TRUE(text == "a\nb\n" || text == "b\na\n") << text;
  EXPECT_EQ(r["truncated"], false) << "only a shortened rendering makes a report truncated";
}

TEST_F(Engine, BackgroundEndQueuesOneEventWithTailsAndForgetsTheEntry) {
  // The command waits at a gate until the entry has been seen, so its end cannot come first.
  const auto gate = tmp / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  JobPtr job = start("cat '" + gate.string() + "' >/dev/null; echo out; echo err >&2", {.background = true});
  ASSERT_TRUE(hand->running_jobs.copy().contains(job->id));
  ::close(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));  // the reader sees its end and goes on
  finish(job);
  ASSERT_TRUE(wait_until([&] { return !hand->pending_events.copy().empty(); }));
  ASSERT_TRUE(wait_until([&] { return !hand->running_jobs.copy().contains(job->id); }));
  auto events = hand->pending_events.copy();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events.front();
  EXPECT_EQ(e["job"], job->id);
  EXPECT_EQ(e["stdout_tail"], "out\n");
  EXPECT_EQ(e["stderr_tail"], "err\n");
  EXPECT_FALSE(e.contains("new_output"));
  EXPECT_FALSE(e.contains("stdout"));
  EXPECT_EQ(e["new_output_truncated"], false);
  EXPECT_EQ(e["status"], "done");
  EXPECT_EQ(e["background"], true);
  EXPECT_EQ(e["device_id"], nullptr);
  ASSERT_FALSE(activity_log(*hand).empty());
  EXPECT_EQ(activity_log(*hand).front().op, "后台命令结束");
  // The event took the new output: a report after the end shows none of it.
  EXPECT_EQ(job_report(*job, true)["new_output"], "");
  // The file follows the queue in memory once its write is done.
  EXPECT_TRUE(wait_until([&] {
    auto file = nlohmann::json::parse(tolvane::testing::read_file(tmp / kJobsRunningFile), nullptr, false);
    return file.is_object() && !file.contains(job->id);
  }));

  finish(start("echo foreground"));
  EXPECT_EQ(hand->pending_events.copy().size(), 1u) << "a foreground job queues nothing";
}

TEST_F(Engine, ManyJobsAtOnce) {
  std::vector<JobPtr> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(start("i=0; while [ $i -lt 200 ]; do echo line $i; echo err $i >&2; i=$((i+1)); done; exit " +
                         std::to_string(i)));
  }
  for (int i = 0; i < 12; ++i) {
    json r = finish(jobs[i]);
    EXPECT_EQ(r["exit_code"], i);
    EXPECT_NE(r["stdout"].get<std::string>().find("line 199\n"), std::string::npos);
    EXPECT_NE(r["stderr"].get<std::string>().find("err 199\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::jobs
