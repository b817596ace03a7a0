// A hand in a temporary folder and a fake service on 127.0.0.1, with helpers to bring a real
// tunnel session online against it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>

#include "fake_service.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "agent/startup.hpp"
#include "tunnel/session.hpp"

namespace tolvane::tunnel {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using testing::TempDir;
using testing::TunnelConn;

inline SessionTimings quick() {
  SessionTimings t;
  t.connect_limit = 5s;
  t.hello_limit = 5s;
  return t;
}

// quick(), with a keep-alive tick and a silence limit of the test's choosing.
inline SessionTimings quick(std::chrono::milliseconds tick, std::chrono::milliseconds silence_limit) {
  SessionTimings t = quick();
  t.tick = tick;
  t.silence_limit = silence_limit;
  return t;
}

struct Fixture {
  TempDir tmp;
  FakeService service;
  HandPtr hand;
  std::string token = "tok-1";

  explicit Fixture(FakeService::Options o = {}) : service(o) {
    std::ofstream(tmp / "config.json") << json{{"server", service.base_url()}, {"token", token}, {"device_name", "书房的Mac"},
                                               {"machine_id", "0123456789abcdef0123456789abcdef"}}
                                              .dump();
    hand = make_hand(tmp.path());
    install_agent_hooks(*hand);
  }
  std::future<SessionOutcome> start(SessionTimings t = quick(), std::optional<std::string> server = std::nullopt) {
    return asio::co_spawn(rt::executor(), tunnel_session(hand, server.value_or(service.base_url()), token, t),
                          asio::use_future);
  }
  // Connects and answers the hello; returns the connection once the agent is online.
  std::shared_ptr<TunnelConn> online(std::future<SessionOutcome>& fut, SessionTimings t = quick()) {
    fut = start(t);
    auto conn = service.wait_connection();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->wait_for_type("hello"));
    conn->send_json({{"t", "hello_ok"}, {"device", {{"id", "dev-9"}, {"name", "书房的Mac"}}}});
    EXPECT_TRUE(conn->wait_for_type("info"));
    return conn;
  }
};

// A value nested `depth` levels deep, two bytes a level: kHostileJsonDepth levels make a 200 KB
// message, well within every size limit, and far beyond any thread's stack for a recursive walk.
inline constexpr std::size_t kHostileJsonDepth = 100'000;
inline std::string nested_json(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline SessionOutcome outcome(std::future<SessionOutcome>& f, std::chrono::seconds limit = 15s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "session did not end";
    return SessionOutcome::failed("<timeout>");
  }
  return f.get();
}


}  // namespace tolvane::tunnel
