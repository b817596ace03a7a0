// Sign-in of the agent process (hand-harness --login) against the fake service: the start request
// and the polls it sends, and the line it ends with for each answer of the service.
#include <gtest/gtest.h>

#include <mutex>

#include "fake_service.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

namespace tolvane::testing {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// One poll interval of the service lasts 50 ms for the agent under test.
const HarnessProcess::Env kFastClock = {{"TOLVANE_TEST_TIME_SCALE", "0.05"}};

struct SignInCase {
  const char* name;
  HttpReply start;
  std::vector<HttpReply> polls;  // the last one repeats
  std::string want_line;
  bool want_ok;
};

HttpReply start_answer(json extra = json::object()) {
  json body = {{"link", "L-9"}, {"code", "WXYZ-1234"}, {"url", "https://example.test/auth"}, {"interval", 1}};
  body.update(extra);
  return HttpReply::json(200, body);
}

TEST(SignInE2e, EndsWithTheServiceAnswer) {
  const json approved = {{"status", "approved"},
                         {"token", "tok-e2e"},
                         {"device", {{"id", "dev-e2e"}, {"name", "客厅的Mac"}}},
                         {"account", "me@example.test"}};
  const std::vector<SignInCase> cases = {
      {"approved after pending", start_answer(),
       {HttpReply::json(200, {{"status", "pending"}}), HttpReply::json(200, {{"status", "pending"}}),
        HttpReply::json(200, approved)},
       "ok", true},
      {"denied", start_answer(), {HttpReply::json(200, {{"status", "denied"}})}, "你在网页上拒绝了这次登录", false},
      {"expired by the service", start_answer(),
       {HttpReply::json(200, {{"status", "pending"}}), HttpReply::json(200, {{"status", "expired"}})},
       "登录码过期了,请重新点「登录」", false},
      {"lifetime over on the agent's clock", start_answer({{"expires_in", 2}}),
       {HttpReply::json(200, {{"status", "pending"}})}, "登录码过期了,请重新点「登录」", false},
      {"start refused", HttpReply::json(503, {{"error", "服务维护中"}}), {}, "服务维护中", false},
      {"start refused without text", HttpReply{500, ""}, {}, "登录请求失败", false},
      {"poll refused", start_answer(), {HttpReply{502, "bad gateway"}}, "登录失败", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeService service;
    std::mutex mu;
    std::size_t polls = 0;
    service.on("/api/hand/link/start", [&](const HttpRequest&) { return c.start; });
    service.on("/api/hand/link/poll", [&](const HttpRequest&) {
      std::lock_guard lk(mu);
      return c.polls.at(std::min(polls++, c.polls.size() - 1));
    });
    write_file(tmp / "config.json",
                    json{{"server", service.base_url() + "/"}, {"device_name", "书房的Mac"},
                         {"machine_id", "0123456789abcdef0123456789abcdef"}}
                        .dump());
    // Every other case finds its folder through TOLVANE_HAND_DIR instead of --dir.
    HarnessProcess::Env env = kFastClock;
    std::vector<std::string> args{"--login"};
    if (i % 2 == 0) {
      args.insert(args.begin(), {"--dir", tmp.path().string()});
    } else {
      env.emplace_back("TOLVANE_HAND_DIR", tmp.path().string());
    }
    HarnessProcess agent(args, env, tmp.path());
    auto status = agent.wait_exit(20s);
    ASSERT_TRUE(status) << "the sign-in did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << agent.errors();
    EXPECT_EQ(WEXITSTATUS(*status), c.want_ok ? 0 : 1);
    EXPECT_EQ(agent.output(), c.want_line + "\n");

    auto requests = service.http_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/api/hand/link/start");
    const json start = requests[0].json();
    EXPECT_EQ(start["name"], "书房的Mac");
    EXPECT_EQ(start["machine"], "0123456789abcdef0123456789abcdef");
    for (std::size_t r = 1; r < requests.size(); ++r) EXPECT_EQ(requests[r].json(), (json{{"link", "L-9"}}));

    json config = read_json_file(tmp / "config.json");
    if (c.want_ok) {
      EXPECT_EQ(config["token"], "tok-e2e");
      EXPECT_EQ(config["device_id"], "dev-e2e");
      EXPECT_EQ(config["device_name"], "客厅的Mac");
      EXPECT_EQ(config["account"], "me@example.test");
    } else {
      EXPECT_TRUE(config["token"].is_null());
      EXPECT_EQ(config["device_name"], "书房的Mac");
    }
  }
}

}  // namespace
}  // namespace tolvane::testing
