// What a hostile service costs the agent process (hand-harness), by the kernel's count of its peak
// resident memory (VmHWM) against its own idle peak: a service that stops reading while it asks for
// answers of megabytes, and one message of 60 MB. The bounds are the goals with room to spare, so
// that they hold on any machine; the figures themselves are in bench/tunnel_memory_bench. Under a
// sanitizer (whose allocator keeps freed memory and shadows every byte) only the answers are
// checked.
#include <gtest/gtest.h>

#include <set>

#include "fake_service.hpp"
#include "harness_process.hpp"
#include "proc_memory.hpp"
#include "temp_dir.hpp"

namespace tolvane::testing {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

struct Agent {
  TempDir tmp;
  TempDir files;
  FakeService service;
  std::unique_ptr<HarnessProcess> process;
  std::shared_ptr<TunnelConn> conn;

  Agent() {
    service.auto_hello_ok("dev-1", "书房的Mac");
    json config = {{"server", service.base_url()},
                   {"token", "tok-1"},
                   {"machine_id", "0123456789abcdef0123456789abcdef"},
                   {"roots", json::array({{{"path", files.path().string()}, {"write", true}}})}};
    write_file(tmp / "config.json", config.dump());
  }
  // The agent's own clock: a link that takes nothing for 30 s is cut, far beyond these stalls.
  void start() {
    process = std::make_unique<HarnessProcess>(std::vector<std::string>{"--dir", tmp.path().string()},
                                               HarnessProcess::Env{}, tmp.path());
    ASSERT_TRUE(wait_until([&] { return process->output() == "running\n"; })) << process->errors();
    conn = service.wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("info"));
    wait_resident_settled(process->pid(), 500ms, 5s);
  }
  double peak() const { return peak_resident_mib(process->pid()); }
  ~Agent() {
    if (!process) return;
    process->signal(SIGTERM);
    (void)process->wait_exit(10s);
  }
};

// 25 calls whose names are 4 MiB long while the service reads nothing: the agent holds no copy of
// a name across the wait and quotes each one short, so its peak stays far below the 400-550 MiB
// such a flood once cost; once the service reads again every call is answered.
TEST(BoundedMemoryE2e, AServiceThatStopsReadingWhileItCallsCostsLittle) {
  Agent a;
  a.start();
  const double idle = a.peak();
  a.conn->pause_reading();
  std::string name;
  while (name.size() < (4u << 20)) name += "op";
  for (int id = 1; id <= 25; ++id) a.conn->send_json({{"t", "call"}, {"id", id}, {"op", name}});
  wait_resident_settled(a.process->pid(), 1s, 20s);
  a.conn->resume_reading();

  std::set<int> answered;
  for (int n = 0; n < 25; ++n) {
    auto r = a.conn->wait_for_type("result", 60s);
    ASSERT_TRUE(r) << "answered " << n << " of 25";
    EXPECT_EQ((*r)["code"], "bad_request");
    EXPECT_LT((*r)["error"].get<std::string>().size(), 1000u);
    answered.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 25u);
  a.conn->send_json({{"t", "ping"}});
  ASSERT_TRUE(a.conn->wait_for_type("pong")) << "the session goes on";
  if (kMeasured) {
    EXPECT_LT(a.peak() - idle, 150.0) << "peak above idle, MiB (idle peak " << idle << " MiB)";
  }
}

// One `write` message of 60 MB (refused for its size, after it was read): the agent's peak grows by
// less than twice the message, where four times it was once spent, and a ping right behind it is
// answered.
TEST(BoundedMemoryE2e, AMessageOfSixtyMegabytesCostsLessThanTwiceItsSize) {
  Agent a;
  a.start();
  const double idle = a.peak();
  const std::string message = json{{"t", "call"},
                                   {"id", 1},
                                   {"op", "write"},
                                   {"args", {{"path", (a.files / "big.txt").string()}, {"content", std::string(60'000'000, 'x')}}}}
                                  .dump();
  a.conn->send_text(message);
  a.conn->send_json({{"t", "ping"}});
  ASSERT_TRUE(a.conn->wait_for_type("pong", 60s));
  auto r = a.conn->wait_for_text([](std::string_view t) { return t.find(R"("t":"result")") != std::string_view::npos; }, 60s);
  ASSERT_TRUE(r) << "the write is answered";
  EXPECT_NE(r->find(R"("ok":false)"), std::string::npos) << r->substr(0, 300);
  const double message_mib = static_cast<double>(message.size()) / (1024.0 * 1024.0);
  if (kMeasured) {
    EXPECT_LT(a.peak() - idle, 2 * message_mib) << "peak above idle, MiB, for a message of " << message_mib << " MiB";
  }
}

}  // namespace
}  // namespace tolvane::testing
