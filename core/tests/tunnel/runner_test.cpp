// The agent runner driven in this process against the fake service, for the orderings that a
// separate agent process cannot be steered into: a refusal that arrives after a new sign-in stored
// its token, a sign-in while a session is online, a sign-out during a back-off, and the clean-up
// after every session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "fake_service.hpp"
#include "hand/changes.hpp"
#include "hand/state_files.hpp"
#include "test_env.hpp"
#include "link/device_link.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "transfer/registry.hpp"
#include "agent/startup.hpp"
#include "tunnel/runner.hpp"

namespace tolvane::tunnel {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TempDir;
using testing::wait_until;

RunnerOptions quick() {
  RunnerOptions o;
  o.session.connect_limit = 5s;
  o.session.hello_limit = 5s;
  o.backoff = {20ms, 20ms, 20ms, 20ms, 20ms};
  return o;
}

struct Runner {
  TempDir tmp;
  FakeService service;
  HandPtr hand;
  std::shared_ptr<RunnerStop> stop = std::make_shared<RunnerStop>();
  // Shared with the runner's completion, which may still be running when the test thread sees the
  // runner end.
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  bool started = false;

  explicit Runner(json extra = {{"token", "tok-1"}}) {
    json config = {{"server", service.base_url()}, {"device_name", "书房的Mac"},
                   {"machine_id", "0123456789abcdef0123456789abcdef"}};
    if (extra.is_object()) config.update(extra);
    testing::write_file(tmp / "config.json", config.dump());
    hand = make_hand(tmp.path());
    install_agent_hooks(*hand);
  }
  ~Runner() {
    if (!started) return;
    stop_runner(*hand, *stop);
    EXPECT_EQ(ended->get_future().wait_for(10s), std::future_status::ready) << "the runner did not end";
  }
  void start(RunnerOptions o = quick()) {
    started = true;
    asio::co_spawn(rt::executor(), hand_runner(hand, o, stop), [e = ended](std::exception_ptr x) {
      EXPECT_FALSE(x) << "the runner ends by its stop, not by an exception";
      e->set_value();
    });
  }
  bool online() { return std::holds_alternative<LinkOnline>(link_status(*hand)); }
};

// A state file nested past the JSON depth limit is a broken file: ignored at the restore, and the
// running-jobs file (read, so deleted) no longer fails every start.
TEST(RunnerInProcess, NestedStateFilesAreIgnoredAtStart) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  Runner r;
  r.service.auto_hello_ok("dev-1", "书房的Mac");
  testing::write_file(r.tmp / kPendingEventsFile, "[" + deep + R"(,{"job":"j0"}])");
  testing::write_file(r.tmp / kJobsRunningFile, R"({"j1":{"at":1,"command":)" + deep + R"(},"j2":{"at":2,"command":"ls"}})");
  r.start();
  auto conn = r.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_until([&] { return r.online(); }));
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(r.tmp / kJobsRunningFile); }));
  EXPECT_TRUE(r.hand->pending_events.copy().empty()) << "neither file was taken in part";
  conn->send_json({{"t", "call"}, {"id", 4}, {"op", "info"}});
  auto answer = conn->wait_for_type("result");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
}

TEST(RunnerInProcess, RefusalAfterANewSignInKeepsTheNewToken) {
  Runner r;
  r.service.no_auto_hello();
  r.start();
  auto first = r.service.wait_connection();
  ASSERT_TRUE(first);
  auto hello = first->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["token"], "tok-1");
  // A sign-in stores its token just before the service refuses the old one.
  ASSERT_TRUE(update_config(*r.hand, [](HandConfig& c) { c.token = "tok-2"; }));
  first->send_json({{"t", "hello_err"}, {"code", "bad_token"}});

  auto second = r.service.wait_connection();
  ASSERT_TRUE(second);
  hello = second->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["token"], "tok-2");
  EXPECT_EQ(config_snapshot(*r.hand).token, "tok-2");
  for (const auto& e : activity_log(*r.hand)) EXPECT_NE(e.op, "revoked");
}

TEST(RunnerInProcess, SignInWhileOnlineReconnectsWithTheNewToken) {
  Runner r;
  r.service.auto_hello_ok("dev-1", "书房的Mac");
  r.service.on("/api/hand/link/start", [](const HttpRequest&) {
    return HttpReply::json(200, {{"link", "L"}, {"code", "C"}, {"url", "u"}, {"interval", 0}});
  });
  r.service.on("/api/hand/link/poll", [](const HttpRequest&) {
    return HttpReply::json(200, {{"status", "approved"}, {"token", "tok-new"}, {"device", {{"id", "dev-2"}, {"name", "新Mac"}}}});
  });
  r.start();
  auto first = r.service.wait_connection();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_type("info"));
  ASSERT_TRUE(wait_until([&] { return r.online(); }));

  link::LinkTimings t;
  t.second = 10ms;
  auto signed_in = asio::co_spawn(rt::executor(), link::run_device_link(r.hand, {}, t), asio::use_future);
  ASSERT_EQ(signed_in.wait_for(10s), std::future_status::ready);
  auto result = signed_in.get();
  EXPECT_TRUE(result) << result.error();

  EXPECT_TRUE(first->wait_closed()) << "the session with the old token must end";
  auto second = r.service.wait_connection();
  ASSERT_TRUE(second);
  auto hello = second->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["token"], "tok-new");
  ASSERT_TRUE(wait_until([&] { return r.online(); }));
}

TEST(RunnerBackoff, StepsByTheLengthOfTheRunOfFailures) {
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 5s}, {4, 10s}, {5, 30s}, {6, 30s}, {1000, 30s}, {UINT32_MAX, 30s}};
  for (const auto& [failures, want] : cases) EXPECT_EQ(backoff_delay(failures), want) << failures;
}

// Which step follows which failure, without measuring a wait: the first four steps are short and
// the fifth is an hour, so exactly five attempts arrive and then none. A runner that counted a
// failure twice, or took the step after the right one, would stop after fewer; one that never
// reached the fifth step would go on. Neither outcome depends on how busy the machine is.
TEST(RunnerInProcess, TheFifthFailureWaitsTheFifthStep) {
  Runner r;
  r.service.refuse_upgrades(503);
  RunnerOptions o = quick();
  o.backoff = {1ms, 2ms, 3ms, 4ms, std::chrono::hours(1)};
  r.start(o);
  ASSERT_TRUE(wait_until([&] { return r.service.upgrade_requests().size() >= 5; }, 10s));
  ASSERT_TRUE(wait_until([&] {
    auto s = link_status(*r.hand);
    auto* c = std::get_if<LinkConnecting>(&s);
    return c != nullptr && c->attempt == 5 && c->error;
  }));
  // The fifth failure is recorded before its wait begins; nothing can now come for an hour.
  EXPECT_FALSE(wait_until([&] { return r.service.upgrade_requests().size() > 5; }, 200ms));
}

// The same without a clock for the reset: after one failure every step but the first is an hour,
// so a lost session is followed by another attempt only when it reset the run to its first step.
TEST(RunnerInProcess, OnlyALongSessionStartsANewRunOfFailures) {
  Runner r;
  r.service.auto_hello_ok("dev-1", "书房的Mac");
  RunnerOptions o = quick();
  o.backoff = {1ms, std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
  o.long_session = 300ms;
  r.start(o);
  // A short session lost: the run is one failure long, and the next attempt comes after 1 ms.
  auto first = r.service.wait_connection();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_type("info"));
  first->drop();
  auto conn = r.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  // Online longer than a long session, measured from after the session began.
  const auto online = std::chrono::steady_clock::now();
  ASSERT_FALSE(wait_until([&] { return conn->closed(); }, o.long_session + 100ms));
  ASSERT_GE(std::chrono::steady_clock::now() - online, o.long_session);
  conn->drop();
  auto after_long = r.service.wait_connection(10s);
  ASSERT_TRUE(after_long) << "a long session's loss waits the first step";
  ASSERT_TRUE(after_long->wait_for_type("info"));
  // A short one lengthens the run to its second step, an hour.
  const std::size_t before = r.service.upgrade_requests().size();
  after_long->drop();
  ASSERT_TRUE(wait_until([&] {
    auto s = link_status(*r.hand);
    auto* c = std::get_if<LinkConnecting>(&s);
    return c != nullptr && c->attempt == 2;
  }));
  EXPECT_FALSE(wait_until([&] { return r.service.upgrade_requests().size() > before; }, 200ms));
}

TEST(RunnerInProcess, SignOutAndSignInDuringBackoff) {
  Runner r;
  r.service.refuse_upgrades(503);
  r.service.on("/api/hand/link/start", [](const HttpRequest&) {
    return HttpReply::json(200, {{"link", "L"}, {"code", "C"}, {"url", "u"}, {"interval", 0}});
  });
  r.service.on("/api/hand/link/poll", [](const HttpRequest&) {
    return HttpReply::json(200, {{"status", "approved"}, {"token", "tok-new"}});
  });
  RunnerOptions o = quick();
  o.backoff = {60s, 60s, 60s, 60s, 60s};
  r.start(o);
  ASSERT_TRUE(wait_until([&] {
    auto s = link_status(*r.hand);
    auto* c = std::get_if<LinkConnecting>(&s);
    return c != nullptr && c->attempt == 1 && c->error && c->error->rfind("连不上服务器:", 0) == 0;
  }));
  link::logout(*r.hand);
  EXPECT_EQ(link_status(*r.hand), LinkStatus(LinkLoggedOut{}));

  // Far sooner than the 60 s back-off, a new sign-in is connected.
  r.service.accept_upgrades();
  r.service.auto_hello_ok("dev-1", "书房的Mac");
  link::LinkTimings t;
  t.second = 10ms;
  auto signed_in = asio::co_spawn(rt::executor(), link::run_device_link(r.hand, {}, t), asio::use_future);
  ASSERT_EQ(signed_in.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(signed_in.get());
  auto conn = r.service.wait_connection(3s);
  ASSERT_TRUE(conn);
  auto hello = conn->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["token"], "tok-new");
  EXPECT_TRUE(wait_until([&] { return r.online(); }));
}

TEST(RunnerInProcess, EverySessionEndLeavesNothingBehind) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "lost");
    Runner r;
    r.service.auto_hello_ok("dev-1", "书房的Mac");
    r.start();
    auto conn = r.service.wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("info"));
    ASSERT_TRUE(outbox_sender(*r.hand));
    auto outgoing = transfer::register_transfer(*r.hand, 5);
    auto reader = transfer::register_incoming_stream(*r.hand, 6, [] {});
    // The next session is never answered, so it cannot fill the outbox slot again.
    r.service.no_auto_hello();

    if (stop) {
      r.hand->session_stop.notify_all();
    } else {
      conn->drop();
    }
    ASSERT_TRUE(wait_until([&] {
      return outgoing->aborted.load() && transfer::registry(*r.hand).incoming.with([](auto& m) { return m.empty(); });
    }));
    EXPECT_FALSE(outbox_sender(*r.hand));
    char buf[16];
    auto read = transfer::incoming_reader_read(reader, buf);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), transfer::kStreamAbortedText);
    // The next session follows.
    EXPECT_TRUE(r.service.wait_connection());
  }
}

// The runner is stopped as soon as it is started, wherever it then is (restoring the state files,
// reading the configuration, starting its session): the stop is never lost, and no session is left
// running without a runner.
TEST(RunnerInProcess, AStopAtAnyMomentEndsTheRunnerAndItsSession) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Runner r;
    r.service.auto_hello_ok("dev-1", "书房的Mac");
    {
      RunnerTask task(r.hand, quick());
      // Every other round lets the runner get further first: into its session.
      if (round % 2 == 1) {
        ASSERT_TRUE(wait_until([&] { return r.service.connection_count() > 0; }));
      }
      EXPECT_TRUE(task.stop());
    }
    // A session that got as far as the service was ended with the runner.
    while (auto conn = r.service.wait_connection(0ms)) EXPECT_TRUE(conn->wait_closed(3s));
    EXPECT_FALSE(outbox_sender(*r.hand)) << "nothing online";
  }
}

TEST(RunnerInProcess, AStopDuringTheBackOffEndsItAtOnce) {
  Runner r;
  r.service.refuse_upgrades(503);
  RunnerOptions o = quick();
  o.backoff = {60s, 60s, 60s, 60s, 60s};
  RunnerTask task(r.hand, o);
  ASSERT_TRUE(wait_until([&] {
    auto s = link_status(*r.hand);
    auto* c = std::get_if<LinkConnecting>(&s);
    return c != nullptr && c->attempt == 1;
  }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(task.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace tolvane::tunnel
