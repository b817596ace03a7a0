// The agent runner in the agent process (hand-harness) against the fake service: the back-off
// between failed sessions and its reset after a long session, credentials refused by the service,
// end events kept across restarts and jobs lost by an earlier run, and a prompt stop on SIGTERM.
// The harness runs with a shortened clock (TOLVANE_TEST_TIME_SCALE), so 1 s of the agent's
// schedule lasts 50 ms here.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "fake_service.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

namespace tolvane::testing {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kScale = 0.05;
const HarnessProcess::Env kFastClock = {{"TOLVANE_TEST_TIME_SCALE", "0.05"}};
const std::string kLostText = "「Tolvane助手」退出(或电脑重启)时这条命令还没跑完,被一起结束了";

milliseconds agent_time(std::chrono::milliseconds d) {
  return milliseconds(static_cast<long long>(static_cast<double>(d.count()) * kScale));
}

struct Agent {
  TempDir tmp;
  FakeService service;
  std::unique_ptr<HarnessProcess> process;

  explicit Agent(json config_extra = {{"token", "tok-1"}}) {
    json config = {{"server", service.base_url()}, {"device_name", "书房的Mac"},
                   {"machine_id", "0123456789abcdef0123456789abcdef"}};
    if (config_extra.is_object()) config.update(config_extra);
    write_file(tmp / "config.json", config.dump());
  }
  void start() {
    process = std::make_unique<HarnessProcess>(std::vector<std::string>{"--dir", tmp.path().string()}, kFastClock,
                                               tmp.path());
    ASSERT_TRUE(wait_until([&] { return process->output() == "running\n"; })) << process->errors();
  }
  // SIGTERM, and the process must be gone soon after.
  void stop() {
    process->signal(SIGTERM);
    auto st = process->wait_exit(5s);
    ASSERT_TRUE(st) << "the agent did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << process->errors();
  }
  json config() const { return read_json_file(tmp / "config.json"); }

  // The moment the n-th upgrade request (accepted or refused) arrived, as the service noted it: a
  // poll's own wake-up, late on a busy machine, would shorten the gap measured after it.
  std::optional<Clock::time_point> upgrade_arrival(std::size_t n, milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto requests = service.upgrade_requests();
      if (requests.size() >= n) return requests[n - 1].received;
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
};

long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// A gap must be at least the scheduled delay, less 2 ms (the rounding to whole milliseconds, and a
// drop noted by the test just after it asked for it): the agent can never retry sooner, however busy
// the machine. How long past the delay the next attempt comes depends on the machine's load, so the
// upper bound here only catches a runner that stalls; which step follows which failure is checked
// without a clock in RunnerInProcess.TheFifthFailureWaitsTheFifthStep.
void expect_gap(long long got, milliseconds want, const std::string& what) {
  EXPECT_GE(got, want.count() - 2) << what;
  EXPECT_LE(got, 2 * want.count() + 5000) << what;
}

TEST(RunnerE2e, BackoffBetweenFailedSessions) {
  Agent a;
  a.service.refuse_upgrades(503);
  a.start();
  const std::vector<milliseconds> schedule = {1s, 2s, 5s, 10s, 30s, 30s};
  auto prev = a.upgrade_arrival(1);
  ASSERT_TRUE(prev);
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    auto next = a.upgrade_arrival(i + 2);
    ASSERT_TRUE(next) << "attempt " << i + 2;
    expect_gap(ms_between(*prev, *next), agent_time(schedule[i]), "gap after failure " + std::to_string(i + 1));
    prev = next;
  }
  a.stop();
}

TEST(RunnerE2e, LongSessionStartsANewRunOfFailures) {
  Agent a;
  a.service.refuse_upgrades(503);
  a.start();
  ASSERT_TRUE(a.upgrade_arrival(2));  // two failures: the run is 2 long
  a.service.accept_upgrades();
  a.service.auto_hello_ok("dev-1", "书房的Mac");

  // A short session that is lost lengthens the run: the third failure waits 5 s of the agent's clock.
  auto short_conn = a.service.wait_connection();
  ASSERT_TRUE(short_conn);
  ASSERT_TRUE(short_conn->wait_for_type("info"));
  const std::size_t before_drop = a.service.upgrade_requests().size();
  short_conn->drop();
  const auto dropped = Clock::now();
  auto next = a.upgrade_arrival(before_drop + 1);
  ASSERT_TRUE(next);
  expect_gap(ms_between(dropped, *next), agent_time(5s), "after a short session");

  // A session that lasted 61 s of the agent's clock starts a new run: the wait is 1 s again.
  auto long_conn = a.service.wait_connection();
  ASSERT_TRUE(long_conn);
  ASSERT_TRUE(long_conn->wait_for_type("info"));
  const auto online = Clock::now();
  // The session has to last more than 61 s of the agent's clock: its third keep-alive ping comes
  // 75 s after online (every 25 s), before the silence check can end it (after 90 s).
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(long_conn->wait_for_type("ping")) << "tick " << tick;
  ASSERT_GT(Clock::now() - online, agent_time(61s));
  const std::size_t before_long_drop = a.service.upgrade_requests().size();
  ASSERT_FALSE(long_conn->closed()) << "the long session ended early";
  long_conn->drop();
  const auto long_dropped = Clock::now();
  next = a.upgrade_arrival(before_long_drop + 1);
  ASSERT_TRUE(next);
  expect_gap(ms_between(long_dropped, *next), agent_time(1s), "after a long session");
  a.stop();
}

TEST(RunnerE2e, RefusedCredentialsAreForgottenButNameKept) {
  struct Case {
    const char* name;
    bool auto_hello;
    json refusal;
  };
  const Case cases[] = {
      {"revoked while online", true, {{"t", "revoked"}}},
      {"hello_err bad_token", false, {{"t", "hello_err"}, {"code", "bad_token"}}},
      {"hello_err revoked with text", false, {{"t", "hello_err"}, {"code", "revoked"}, {"error", "已被移除"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a({{"token", "tok-1"}, {"device_id", "dev-1"}, {"account", "me@example.test"}});
    if (c.auto_hello) a.service.auto_hello_ok("dev-1", "书房的Mac");
    a.start();
    auto conn = a.service.wait_connection();
    ASSERT_TRUE(conn);
    auto hello = conn->wait_for_type("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["token"], "tok-1");
    if (c.auto_hello) {
      ASSERT_TRUE(conn->wait_for_type("info"));
    }
    conn->send_json(c.refusal);
    ASSERT_TRUE(wait_until([&] { return a.config()["token"].is_null(); }));
    json config = a.config();
    EXPECT_TRUE(config["device_id"].is_null());
    EXPECT_EQ(config["device_name"], "书房的Mac");
    EXPECT_EQ(config["account"], "me@example.test");
    EXPECT_EQ(config["machine_id"], "0123456789abcdef0123456789abcdef");
    a.stop();
    EXPECT_EQ(a.service.connection_count(), 1u) << "no session without a token";
  }
}

TEST(RunnerE2e, PendingEventsFollowHelloUntilAcknowledged) {
  Agent a({{"token", "tok-1"}, {"device_id", "dev-1"}});
  write_file(a.tmp / "pending-events.json",
                  R"([{"job":"j1","status":"done","device_id":null},{"job":"j2","status":"failed","device_id":"dev-1"}])");
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  a.start();
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("hello"));
  ASSERT_TRUE(conn->wait_for_type("info"));
  auto first = conn->wait_for_type("job_done");
  auto second = conn->wait_for_type("job_done");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["event"]["job"], "j1");
  EXPECT_EQ((*second)["event"]["job"], "j2");
  EXPECT_EQ((*second)["event"]["status"], "failed");

  auto pending_jobs = [&] {
    std::vector<std::string> jobs;
    for (const auto& e : read_json_file(a.tmp / "pending-events.json")) jobs.push_back(e.value("job", ""));
    return jobs;
  };
  conn->send_json({{"t", "job_ack"}, {"job", "j1"}});
  ASSERT_TRUE(wait_until([&] { return pending_jobs() == std::vector<std::string>{"j2"}; }));
  conn->send_json({{"t", "job_ack"}, {"job", "j2"}});
  ASSERT_TRUE(wait_until([&] { return pending_jobs().empty(); }));
  a.stop();
}

// Collects the job_done events the connection has received so far, by job id.
std::map<std::string, std::vector<json>> job_events(TunnelConn& conn) {
  std::map<std::string, std::vector<json>> out;
  for (const auto& m : conn.messages()) {
    if (m.binary) continue;
    json j = json::parse(m.data, nullptr, false);
    if (j.is_object() && j.value("t", "") == "job_done") out[j["event"].value("job", "")].push_back(j["event"]);
  }
  return out;
}

// Waits until every message queued before the agent answered a ping has arrived.
bool barrier(TunnelConn& conn) {
  conn.send_json({{"t", "ping"}});
  return conn.wait_for_type("pong").has_value();
}

TEST(RunnerE2e, JobsLeftRunningBecomeLostEventsOnce) {
  Agent a;
  write_file(a.tmp / "jobs-running.json",
                  R"({"j7":{"at":1000,"command":"sleep 100"},"j8":{"at":5,"command":"make"},"j9":{"command":"x"}})");
  write_file(a.tmp / "pending-events.json", R"([{"job":"j8","status":"done","device_id":null}])");
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  a.start();
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  ASSERT_TRUE(barrier(*conn));
  auto events = job_events(*conn);
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(events["j8"].size(), 1u);
  EXPECT_EQ(events["j8"][0]["status"], "done") << "a job with a queued event is not reported lost";
  ASSERT_EQ(events["j7"].size(), 1u);
  const json& lost = events["j7"][0];
  EXPECT_EQ(lost["status"], "lost");
  EXPECT_EQ(lost["command"], "sleep 100");
  EXPECT_EQ(lost["running"], false);
  EXPECT_EQ(lost["background"], true);
  EXPECT_EQ(lost["started_at"], 1000);
  EXPECT_GT(lost["duration_ms"].get<std::uint64_t>(), 1'600'000'000'000u - 1000u);
  EXPECT_EQ(lost["error"], kLostText);
  ASSERT_EQ(events["j9"].size(), 1u);
  EXPECT_EQ(events["j9"][0]["started_at"], 0);
  EXPECT_EQ(events["j9"][0]["command"], "x");
  EXPECT_FALSE(std::filesystem::exists(a.tmp / "jobs-running.json"));

  conn->send_json({{"t", "job_ack"}, {"job", "j7"}});
  ASSERT_TRUE(wait_until([&] {
    auto pending = read_json_file(a.tmp / "pending-events.json");
    return pending.is_array() && pending.size() == 2u;
  }));
  const json j9_before = events["j9"][0];
  a.stop();

  // The next run sends what is still unacknowledged and reports nothing lost again.
  a.start();
  auto again = a.service.wait_connection();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->wait_for_type("info"));
  ASSERT_TRUE(barrier(*again));
  auto resent = job_events(*again);
  EXPECT_EQ(resent.size(), 2u);
  EXPECT_FALSE(resent.count("j7"));
  ASSERT_EQ(resent["j9"].size(), 1u);
  EXPECT_EQ(resent["j9"][0], j9_before);
  a.stop();
}

// A stop of the agent ends its commands as the application's exit does: the background job's group
// is gone, its end event ("stopped", with the exit's text) waits in pending-events.json, and the
// next start sends that event, not a "lost" one.
TEST(RunnerE2e, AStopEndsRunningJobsWithAStoppedEvent) {
  TempDir work;
  Agent a({{"token", "tok-1"}, {"roots", {{{"path", work.path().string()}, {"write", true}}}}, {"sandbox", false}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  a.start();
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  const std::string pid_file = (work / "pid").string();
  conn->send_json({{"t", "call"}, {"id", 1}, {"op", "run"}, {"by", "agent"},
                   {"args", {{"command", "echo $$ > '" + pid_file + "'; sleep 1000"}, {"background", true}}}});
  auto started = conn->wait_for_type("result");
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["ok"], true) << started->dump();
  const std::string job = (*started)["data"]["job"];
  // The shell leads the job's process group.
  pid_t group = 0;
  ASSERT_TRUE(wait_until([&] {
    group = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    return group > 1;
  }));
  a.stop();

  // Killed at the stop; reaped a moment later by whoever inherits the agent's children.
  EXPECT_TRUE(wait_until([&] { return ::kill(-group, 0) == -1; })) << "the job's group is gone";
  const json pending = read_json_file(a.tmp / "pending-events.json");
  ASSERT_TRUE(pending.is_array() && pending.size() == 1u) << pending.dump();
  EXPECT_EQ(pending[0]["job"], job);
  EXPECT_EQ(pending[0]["status"], "stopped");
  EXPECT_EQ(pending[0]["error"], "「Tolvane助手」退出时结束了这条命令");
  const json running = read_json_file(a.tmp / "jobs-running.json");
  EXPECT_TRUE(!running.is_object() || !running.contains(job)) << running.dump();

  a.start();
  auto again = a.service.wait_connection();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->wait_for_type("info"));
  ASSERT_TRUE(barrier(*again));
  auto events = job_events(*again);
  ASSERT_EQ(events[job].size(), 1u);
  EXPECT_EQ(events[job][0]["status"], "stopped");
  a.stop();
}

TEST(RunnerE2e, SigtermDuringTheBackOffEndsQuietly) {
  Agent a;
  a.service.refuse_upgrades(503);
  // The agent's own clock: the first back-off lasts a whole second.
  a.process = std::make_unique<HarnessProcess>(std::vector<std::string>{"--dir", a.tmp.path().string()},
                                               HarnessProcess::Env{}, a.tmp.path());
  ASSERT_TRUE(wait_until([&] { return a.process->output() == "running\n"; })) << a.process->errors();
  ASSERT_TRUE(a.upgrade_arrival(1));
  const auto t0 = Clock::now();
  a.process->signal(SIGTERM);
  auto st = a.process->wait_exit(5s);
  ASSERT_TRUE(st) << "the agent did not stop on SIGTERM";
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(a.process->errors(), "") << "a stop is not a failure";
  EXPECT_EQ(a.service.upgrade_requests().size(), 1u) << "no attempt after the stop";
}

TEST(RunnerE2e, SigtermEndsTheAgentPromptly) {
  {
    SCOPED_TRACE("online");
    Agent a;
    a.service.auto_hello_ok("dev-1", "书房的Mac");
    a.start();
    auto conn = a.service.wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("info"));
    const auto t0 = Clock::now();
    a.stop();
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(conn->wait_closed());
  }
  {
    SCOPED_TRACE("waiting for a sign-in");
    Agent a(json::object());
    a.start();
    const auto t0 = Clock::now();
    a.stop();
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(a.service.connection_count(), 0u);
  }
}

}  // namespace
}  // namespace tolvane::testing
