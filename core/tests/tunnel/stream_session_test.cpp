// Transfer data through the real session: chunks reach the stream's reader in order, the service's
// end and abort reach it, and a backlog above the pause threshold asks the service to pause and
// then to resume.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.hpp"
#include "hand/frame.hpp"
#include "transfer/registry.hpp"

namespace tolvane::tunnel {
namespace {

std::string data_frame(std::uint32_t id, std::string_view payload) {
  return binary_frame(FrameKind::transfer_data, id, payload);
}

// Reads the whole stream on a plain thread, as a receiving transfer does.
struct ReaderThread {
  std::string got;
  std::optional<std::string> error;
  std::thread thread;

  explicit ReaderThread(transfer::IncomingReader reader)
      : thread([this, r = std::move(reader)]() mutable {
          std::vector<char> buf(1 << 16);
          for (;;) {
            auto n = transfer::incoming_reader_read(r, buf);
            if (!n) {
              error = n.error();
              return;
            }
            if (*n == 0) return;
            got.append(buf.data(), *n);
          }
        }) {}
  void join() { thread.join(); }
};

TEST(StreamSession, ChunksReachTheReaderAndEndEndsIt) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  ReaderThread reader(transfer::transfer_channel(*f.hand, *outbox_sender(*f.hand), 9));
  std::string want;
  for (int i = 0; i < 50; ++i) {
    std::string chunk(1000 + i, static_cast<char>('a' + i % 26));
    want += chunk;
    conn->send_binary(data_frame(9, chunk));
  }
  conn->send_binary(data_frame(9, ""));  // an empty chunk is not the end
  conn->send_json({{"t", "end"}, {"id", 9}});
  reader.join();
  EXPECT_FALSE(reader.error);
  EXPECT_EQ(reader.got, want);

  ReaderThread aborted(transfer::transfer_channel(*f.hand, *outbox_sender(*f.hand), 10));
  conn->send_binary(data_frame(10, "partial"));
  conn->send_json({{"t", "abort"}, {"id", 10}});
  aborted.join();
  EXPECT_EQ(aborted.error, "传输被中止");

  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

TEST(StreamSession, BacklogAboveThresholdPausesThenResumes) {
  Fixture f;
  std::future<SessionOutcome> fut;
  auto conn = f.online(fut);
  auto reader_end = transfer::transfer_channel(*f.hand, *outbox_sender(*f.hand), 11);
  // 9 MiB arrive before anyone reads: one pause, however many chunks.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 9; ++i) conn->send_binary(data_frame(11, chunk));
  auto pause = conn->wait_for_type("pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(*pause, (json{{"t", "pause"}, {"id", 11}}));
  ReaderThread reader(std::move(reader_end));
  auto resume = conn->wait_for_type("resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ(*resume, (json{{"t", "resume"}, {"id", 11}}));
  conn->send_json({{"t", "end"}, {"id", 11}});
  reader.join();
  EXPECT_EQ(reader.got.size(), 9u << 20);
  std::size_t pauses = 0;
  for (const auto& m : conn->messages()) pauses += !m.binary && m.data.find("\"pause\"") != std::string::npos;
  EXPECT_EQ(pauses, 1u);

  f.hand->session_stop.notify_all();
  EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
}

}  // namespace
}  // namespace tolvane::tunnel
