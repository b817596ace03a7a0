// A hostile or broken service against the real session and router: JSON nested far past the limit
// in every kind of message, messages past the other limits of a message (values, key length),
// names and path texts far past any real one, and path texts far past the system's limits in every
// call slot at once.
// (The same nesting in the hello answer and in the state files restored at start is tested with the
// session's and the runner's other cases.)
#include <gtest/gtest.h>

#include "hand/changes.hpp"
#include "ops/dispatch.hpp"
#include "rt/call_slots.hpp"
#include "session_fixture.hpp"
#include "text/utf8.hpp"

namespace tolvane::tunnel {
namespace {
namespace fs = std::filesystem;


TEST(HostileInput, DeeplyNestedMessagesAreIgnoredAndTheSessionStaysUp) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  const std::string deep = nested_json(kHostileJsonDepth);
  // In the arguments of a call (copied by the router), and in every other kind of message.
  conn->send_text(R"({"t":"call","id":1,"op":"info","args":)" + deep + "}");
  conn->send_text(R"({"t":"notify","title":"x","body":)" + deep + "}");
  conn->send_text(R"({"t":"job_ack","job":)" + deep + "}");
  conn->send_text(R"({"args":)" + deep + R"(,"id":2,"op":"ls","t":"call"})");
  conn->send_text(deep);
  conn->send_json({{"t", "call"}, {"id", 3}, {"op", "info"}});
  auto r = conn->wait_for_type("result");
  ASSERT_TRUE(r) << "the session still answers";
  EXPECT_EQ((*r)["id"], 3) << "the nested calls were ignored, not answered";
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

// Values by the hundred thousand, or a key of megabytes, cost the agent far more memory than their
// text: such a message is ignored like one that is not JSON, short or long, and the session stays.
TEST(HostileInput, MessagesPastTheLimitsOfAMessageAreIgnored) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  std::string many = "[0";
  for (int i = 0; i < 150'000; ++i) many += ",0";
  many += "]";
  const std::string long_key(100'000, 'k');
  const std::string messages[] = {
      R"({"t":"call","id":1,"op":"info","args":)" + many + "}",
      R"({"t":"call","id":2,"op":"info","args":{")" + long_key + R"(":1}})",
      R"({"t":"call","id":3,"op":"info",")" + long_key + R"(":"x"})",
      R"({"t":"notify","title":"x","body":)" + many + "}",
  };
  for (const auto& m : messages) conn->send_text(m);
  conn->send_json({{"t", "call"}, {"id", 4}, {"op", "info"}});
  auto r = conn->wait_for_type("result");
  ASSERT_TRUE(r) << "the session still answers";
  EXPECT_EQ((*r)["id"], 4) << "the messages past the limits were ignored, not answered";
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

// An unknown name of megabytes is refused with the usual text, quoting the name's first characters
// only, and the activity log keeps a short name too.
TEST(HostileInput, AnUnknownNameOfMegabytesIsQuotedShort) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  std::string name;
  while (name.size() < (4u << 20)) name += "名字";
  conn->send_json({{"t", "call"}, {"id", 9}, {"op", name}});
  auto r = conn->wait_for_type("result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["code"], "bad_request");
  EXPECT_EQ((*r)["error"], "不支持的操作:" + text::truncate_chars(name, ops::kUnknownOpShownChars));
  ASSERT_TRUE(testing::wait_until([&] { return !activity_log(*f.hand).empty(); }));
  EXPECT_LE(activity_log(*f.hand).front().op.size(), 400u);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

// Paths far past the system's limits are refused before anything resolves them, so 32 of them at
// once (every call slot) are answered at once and leave the slots free for the next call.
TEST(HostileInput, LongPathsInEveryCallSlotAreAnsweredAndFreeTheSlots) {
  Fixture f;
  TempDir files;
  const fs::path root = files / "root";
  fs::create_directories(root);
  ASSERT_TRUE(update_config(*f.hand, [&](HandConfig& c) { c.roots = {{root.string(), true}}; }));
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);

  const std::string long_path = (root / std::string(160 * 1024, 'a')).string();
  const std::string deep_path = root.string() + [] {
    std::string s;
    while (s.size() < (1u << 20)) s += "/b";
    return s;
  }();
  const char* ops[] = {"stat", "ls", "mkdir"};
  for (std::uint32_t id = 1; id <= rt::kCallSlots; ++id) {
    conn->send_json({{"t", "call"}, {"id", id}, {"op", ops[id % 3]}, {"args", {{"path", id % 2 ? long_path : deep_path}}}});
  }
  for (std::uint32_t n = 0; n < rt::kCallSlots; ++n) {
    auto r = conn->wait_for_type("result", 60s);
    ASSERT_TRUE(r) << "answered " << n << " of " << rt::kCallSlots;
    EXPECT_EQ((*r)["code"], "bad_request") << (*r)["id"];
    EXPECT_TRUE((*r)["error"].get<std::string>().starts_with("路径无效:" + root.string())) << (*r)["id"];
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0) << "nothing was made";
  std::ofstream(root / "f.txt") << "hi";
  conn->send_json({{"t", "call"}, {"id", 99}, {"op", "stat"}, {"args", {{"path", (root / "f.txt").string()}}}});
  auto ok = conn->wait_for_type("result");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], 99);
  EXPECT_EQ((*ok)["ok"], true) << ok->dump();
  EXPECT_EQ((*ok)["data"]["size"], 2);
  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

}  // namespace
}  // namespace tolvane::tunnel
