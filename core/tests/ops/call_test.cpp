// Call handling: the result message on the outbox, the activity log, transfers, failures and the
// call slot.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>


#include "hand/outbox.hpp"
#include "ops/call.hpp"
#include "ops_fixture.hpp"
#include "rt/call_slots.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"

namespace tolvane::ops::test {
namespace {

class CallTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    fs::create_directories(tmp / "r");
    set_roots({{(tmp / "r").string(), true}});
  }

  rt::CallPermit permit() {
    auto p = rt::call_slots().try_acquire();
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : rt::CallPermit{};
  }

  // Runs one call to its end and returns the text messages it queued.
  std::vector<std::string> handle(std::uint32_t id, std::string op, json args, std::string by = "agent") {
    run_task(handle_call(hand, outbox, id, std::move(op), std::move(by), std::move(args), permit()));
    return drain();
  }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = outbox->try_recv()) {
      EXPECT_EQ(m->kind, OutMessage::Kind::text);
      out.push_back(m->data);
    }
    return out;
  }

  OutboxSender outbox = TunnelOutbox::create(kTunnelOutboxCapacity);
};

TEST_F(CallTest, ResultMessagesHaveSortedKeys) {
  auto sent = handle(7, "mkdir", {{"path", (tmp / "r" / "new").string()}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"data":{"path":")" + (tmp / "r" / "new").string() + R"("},"id":7,"ok":true,"t":"result"})");

  sent = handle(0, "stat", {{"path", (tmp / "r" / "gone").string()}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"code":"not_found","error":"文件或文件夹不存在","id":0,"ok":false,"t":"result"})");
  EXPECT_EQ(rt::call_slots().available(), rt::kCallSlots);
}

TEST_F(CallTest, QuietOperationsAreLoggedOnlyWhenTheyFail) {
  handle(1, "ls", json::object());
  handle(2, "stat", {{"path", (tmp / "r").string()}});
  handle(3, "info", json::array());
  EXPECT_TRUE(activity_log(*hand).empty());

  handle(4, "stat", {{"path", (tmp / "r" / "gone").string()}}, "owner");
  handle(5, "mkdir", {{"path", (tmp / "r" / "d").string()}});
  handle(6, "LS", {{"path", "p"}});
  auto log = activity_log(*hand);  // newest first
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].op, "stat");
  EXPECT_EQ(log[2].by, "owner");
  EXPECT_FALSE(log[2].ok);
  EXPECT_EQ(log[2].error, std::optional<std::string>("文件或文件夹不存在"));
  EXPECT_EQ(log[1].op, "mkdir");
  EXPECT_TRUE(log[1].ok);
  EXPECT_EQ(log[1].error, std::nullopt);
  EXPECT_EQ(log[1].summary, (tmp / "r" / "d").string());
  EXPECT_EQ(log[0].op, "LS");
  EXPECT_EQ(log[0].summary, "p");
  EXPECT_EQ(log[0].error, std::optional<std::string>("不支持的操作:LS"));
}

TEST_F(CallTest, TransfersAnswerThemselvesAndAreLoggedUnderTheirLabel) {
  auto sent = handle(9, "pull", {{"path", "/x"}});
  ASSERT_EQ(sent.size(), 1u) << "only the transfer's own early failure";
  json reply = json::parse(sent[0]);
  EXPECT_EQ(reply["t"], "result");
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_FALSE(reply["code"].get<std::string>().starts_with("_"));
  handle(10, "push_tar", {{"path", "/y"}});  // outside the authorized folder: refused at once
  auto log = activity_log(*hand);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].op, "上传到云端");
  EXPECT_EQ(log[1].summary, "/x");
  EXPECT_FALSE(log[1].ok);
  EXPECT_EQ(log[0].op, "从云端接收");
  EXPECT_EQ(rt::call_slots().available(), rt::kCallSlots);
}

TEST_F(CallTest, AClosedOutboxDropsTheResultAndStillLogs) {
  outbox->close();
  auto sent = handle(3, "mkdir", {{"path", (tmp / "r" / "late").string()}});
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(activity_log(*hand).size(), 1u);
  EXPECT_TRUE(fs::is_directory(tmp / "r" / "late"));
  EXPECT_EQ(rt::call_slots().available(), rt::kCallSlots);
}

TEST_F(CallTest, AThrowingDispatcherStillAnswersAndFreesItsSlot) {
  detail::Dispatcher boom = [](HandPtr, std::string_view, std::shared_ptr<const json>, std::string_view, std::uint32_t,
                               const OutboxSender&, rt::CallPermit&) -> boost::asio::awaitable<OpOutcome> {
    throw std::runtime_error("kaputt");
    co_return json();
  };
  run_task(detail::handle_call_via(boom, hand, outbox, 5, "mkdir", "agent", json::object(), permit()));
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  json reply = json::parse(sent[0]);
  EXPECT_EQ(reply["code"], "io");
  EXPECT_EQ(reply["id"], 5);
  EXPECT_NE(reply["error"].get<std::string>().find("kaputt"), std::string::npos);
  EXPECT_EQ(rt::call_slots().available(), rt::kCallSlots);
  ASSERT_EQ(activity_log(*hand).size(), 1u);
  EXPECT_FALSE(activity_log(*hand)[0].ok);
}

// Whatever the service sends is answered, and what it controls is bounded in the log.
TEST_F(CallTest, HostileCallsAreAnsweredAndBoundedInTheLog) {
  const std::string long_name(100'000, 'x');
  auto sent = handle(1, long_name + "\n", json::object());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["code"], "bad_request");
  const std::string bad_utf8 = "op\xff";
  sent = handle(2, bad_utf8, {{"path", std::string(50'000, 'p')}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["error"], "不支持的操作:op\xEF\xBF\xBD");
  sent = handle(3, "stat", {{"path", {{"nested", json::array({1, nullptr})}}}, {"all", "yes"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["ok"], true) << "a path of the wrong type reads as absent";

  auto log = activity_log(*hand);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].op, std::string(100, 'x'));
  EXPECT_LE(log[1].error->size(), 2000u * 3);
  EXPECT_EQ(log[0].summary.size(), 300u);
  EXPECT_EQ(rt::call_slots().available(), rt::kCallSlots);
}

// As the tunnel runs them: spawned on the runtime's executors and not awaited, 32 at once.
TEST_F(CallTest, ConcurrentCallsOnTheRuntimeAllAnswer) {
  for (int i = 0; i < 50; ++i) write_file(tmp / "r" / ("f" + std::to_string(i)), "");
  const std::uint32_t calls = rt::kCallSlots;
  for (std::uint32_t id = 1; id <= calls; ++id) {
    rt::spawn(rt::executor(),
              handle_call(hand, outbox, id, id % 2 ? "ls" : "stat", "agent", {{"path", (tmp / "r").string()}}, permit()),
              "call");
  }
  std::set<std::uint32_t> answered;
  ASSERT_TRUE(testing::wait_until([&] {
    for (const std::string& m : drain()) {
      json r = json::parse(m);
      EXPECT_EQ(r["ok"], true) << m.substr(0, 200);
      answered.insert(r["id"].get<std::uint32_t>());
    }
    return answered.size() == calls;
  }));
  EXPECT_TRUE(testing::wait_until([] { return rt::call_slots().available() == rt::kCallSlots; }));
}

TEST(CallSummary, FollowsEachOperationsKeys) {
  struct Case {
    const char* op;
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {"run", R"({"command":"ls -l"})", "ls -l"},
      {"run", R"({"command":5})", ""},
      {"move", R"({"from":"a","to":"b"})", "a → b"},
      {"move", R"({"from":"a"})", "a → "},
      {"term_send", R"({"text":"hi","keys":["enter"]})", "hi"},
      {"term_send", R"({"text":"","keys":["enter"]})", R"(["enter"])"},
      {"term_send", R"({})", "null"},
      {"term_send", R"([1])", "null"},
      {"term_read", R"({"sid":3})", "终端 3"},
      {"term_read", R"({"sid":"3"})", "终端 "},
      {"term_open", R"({"cwd":"/tmp/w"})", "终端 /tmp/w"},
      {"term_close", R"({"sid":-1,"cwd":"c"})", "终端 c"},
      {"ls", R"({"path":"/a"})", "/a"},
      {"pull", R"({"path":"/a"})", "/a"},
      {"whatever", R"({"path":["x"]})", ""},
      {"stat", R"("str")", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(call_summary(c.op, json::parse(c.args)), c.want) << c.op << " " << c.args;
}

TEST(ResultMessage, InternalCodesNeverTravel) {
  json m = result_message(4, unexpected(OpError{"x", OpCode::internal_replied}));
  EXPECT_EQ(m["code"], "io");
  EXPECT_EQ(result_message(4, json{{"a", 1}}).dump(), R"({"data":{"a":1},"id":4,"ok":true,"t":"result"})");
}

}  // namespace
}  // namespace tolvane::ops::test
