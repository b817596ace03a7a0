// Terminal machinery without a session: the registry (admission under contention, pruning, sids
// past 32 bits), the repaint epoch under a racing reader and watcher, and the writer (answers ahead
// of input, a stop that ends a blocked write, the answer bound).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "jobs/registry.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "term/live.hpp"
#include "term/live_view.hpp"
#include "term/picture.hpp"
#include "term/registry.hpp"
#include "term/screen_text.hpp"
#include "term/terminal.hpp"
#include "term/writer.hpp"

namespace tolvane::term {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvane::testing::TempDir;
using tolvane::testing::wait_until;

// A terminal record with no shell behind it.
TermPtr bare_term(std::uint32_t sid, int rows = 24, int cols = 80) {
  return std::make_shared<TermSession>(sid, "t", "/", "agent", 0, rt::OwnedFd(), rt::PtyChild(-1), rt::OwnedFd(),
                                       rt::OwnedFd(), rows, cols);
}

struct RegistryTest : ::testing::Test {
  TempDir tmp;
  HandPtr hand = make_hand(tmp.path());
};

TEST_F(RegistryTest, AdmissionIsCountedAndReservedAtOnce) {
  std::atomic<int> held{0};
  std::vector<std::optional<StartReservation>> places(32);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      places[i].emplace(StartReservation::reserve(*hand));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& p : places) held += p->held() ? 1 : 0;
  EXPECT_EQ(held.load(), 8);

  // Registered terminals hold their places; ended ones give them back.
  std::uint32_t sid = 1;
  for (auto& p : places) {
    if (p->held()) p->register_term(bare_term(sid++));
  }
  EXPECT_FALSE(StartReservation::reserve(*hand).held());
  all_terms(*hand)[3]->alive = false;
  StartReservation again = StartReservation::reserve(*hand);
  EXPECT_TRUE(again.held());
  EXPECT_FALSE(StartReservation::reserve(*hand).held());
}

TEST_F(RegistryTest, PrunesOnlyAfterTenMinutesAndSidsBeyondThirtyTwoBitsNameNothing) {
  const auto now = rt::AgeClock::now();
  struct Row {
    std::uint32_t sid;
    std::optional<rt::AgeClock::duration> ended_ago;
    bool kept;
  };
  const std::vector<Row> rows = {{1, std::nullopt, true},  {2, 599s, true}, {3, 600s, false},
                                 {4, 3600s, false},       {5, -5s, true},   {6, 599999ms, true}};
  for (const Row& r : rows) {
    TermPtr t = bare_term(r.sid);
    if (r.ended_ago) t->ended_at.with([&](auto& e) { e = now - *r.ended_ago; });
    auto place = StartReservation::reserve(*hand);
    place.register_term(t);
  }
  prune_ended_terms(*hand, now);
  for (const Row& r : rows) EXPECT_EQ(find_term(*hand, r.sid).has_value(), r.kept) << r.sid;

  EXPECT_TRUE(find_term(*hand, 2));
  auto far = find_term(*hand, 4294967298ull);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), OpError::not_found("没有 4294967298 号终端(可能已经关掉了)"));
  EXPECT_FALSE(find_term(*hand, 0));
  EXPECT_EQ(take_sid(*hand), 1u);
  EXPECT_EQ(take_sid(*hand), 2u);
}

TEST_F(RegistryTest, OwnerInputWaitingIsBounded) {
  TermPtr t = bare_term(1);
  StartReservation::reserve(*hand).register_term(t);
  const std::string kib(1024, 'k');
  for (int i = 0; i < 2048; ++i) queue_terminal_input(*hand, 1, kib);  // nobody takes them
  EXPECT_EQ(t->input_bytes.load(), kInputQueueMaxBytes);
  EXPECT_EQ(t->input->size(), kInputQueueMaxBytes / kib.size());
  for (int i = 0; i < 2 * static_cast<int>(kInputQueueMaxChunks); ++i) queue_terminal_input(*hand, 1, "");
  EXPECT_EQ(t->input->size(), kInputQueueMaxChunks) << "empty chunks count against the chunk bound";
  t->input->close();
  queue_terminal_input(*hand, 1, "late");
  EXPECT_EQ(t->input_bytes.load(), kInputQueueMaxBytes) << "a closed queue takes nothing";
  queue_terminal_input(*hand, 2, "nobody");
}

// A reader feeding chunks races a watcher asking for pictures while the service drains the outbox.
// Chunk k is the text "k,", so every message says where it stands: a picture shows the last chunk
// fed before it, and the frames after it must be exactly the chunks after that one, in order, with
// none sent twice and none lost. With room in the outbox pictures land between a chunk's feed and
// its frame; with almost none the reader waits for room with a frame in flight while pictures are
// asked for.
class LiveView : public ::testing::TestWithParam<std::size_t> {};

// The number before the last comma of a picture's screen.
long last_chunk_in(const std::string& picture, int rows, int cols) {
  Screen s(rows, cols);
  s.feed(picture);
  std::string text = screen_text(s);
  while (!text.empty() && text.back() != ',') text.pop_back();
  if (text.empty()) return 0;
  text.pop_back();
  const std::size_t start = text.find_last_not_of("0123456789");
  return std::stol(text.substr(start == std::string::npos ? 0 : start + 1));
}

TEST_P(LiveView, PicturesAndFramesNeverDuplicateOrLoseOutput) {
  TempDir tmp;
  HandPtr hand = make_hand(tmp.path());
  auto outbox = TunnelOutbox::create(GetParam());
  hand->outbox_slot.with([&](std::optional<OutboxSender>& s) { s = outbox; });
  constexpr int kRows = 24, kCols = 80;
  constexpr long kChunks = 4000;
  TermPtr term = bare_term(1, kRows, kCols);
  term->watched = true;

  std::atomic<bool> fed{false};
  std::atomic<int> pictures_taken{0};
  std::vector<std::string> taken;
  auto take = [&](std::string data) {
    if (data.size() > 5 && std::string_view(data).substr(5).starts_with("\x1b[r")) pictures_taken.fetch_add(1);
    taken.push_back(std::move(data));
  };
  std::thread drainer([&] {
    for (;;) {
      if (auto m = outbox->try_recv()) {
        take(std::move(m->data));
      } else if (fed.load()) {
        if (auto last = outbox->try_recv()) {
          take(std::move(last->data));
          continue;
        }
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // A picture every few dozen chunks, racing the feeds: enough to catch an overlap, few enough that
  // checking each stays cheap under the sanitizers. On a busy machine the watcher may not run at
  // all while the chunks are fed, or see its pictures refused by a full outbox; so every few hundred
  // chunks the feeder stops and asks for one, until one has reached the service, and pictures land
  // all along the output and not only before or after it.
  std::atomic<bool> want{false};
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!fed.load()) {
      const std::uint64_t seq = term->output_seq.load();
      if (seq < last + 40 && !want.load()) {
        std::this_thread::yield();
        continue;
      }
      last = seq;
      offer_picture(*term, outbox, false);
      std::this_thread::yield();
    }
  });
  TextCarry carry;
  int taken_at_stop = 0;
  for (long k = 1; k <= kChunks; ++k) {
    feed_output(hand.get(), *term, carry, std::to_string(k) + ",");
    if (k % 500 != 0) continue;
    want = true;
    const bool arrived = wait_until([&] { return pictures_taken.load() > taken_at_stop; });
    want = false;
    if (!arrived) {
      ADD_FAILURE() << "no picture reached the service while chunks " << k - 499 << " to " << k << " were fed";
      break;
    }
    taken_at_stop = pictures_taken.load();
  }
  fed = true;
  watcher.join();
  drainer.join();

  long next = 1;
  std::size_t pictures = 0;
  for (const std::string& m : taken) {
    ASSERT_GE(m.size(), 5u);
    const std::string payload = m.substr(5);
    if (payload.starts_with("\x1b[r")) {
      ++pictures;
      const long shown = last_chunk_in(payload, kRows, kCols);
      ASSERT_GE(shown, next - 1) << "a picture older than a frame sent before it";
      next = shown + 1;
    } else {
      ASSERT_EQ(payload, std::to_string(next) + ",") << "after picture " << pictures;
      ++next;
    }
  }
  EXPECT_EQ(next - 1, kChunks) << "every chunk reached the watcher";
  EXPECT_GT(pictures, 1u);
}

INSTANTIATE_TEST_SUITE_P(OutboxRoom, LiveView, ::testing::Values(std::size_t{256}, std::size_t{2}));

// --- the writer ------------------------------------------------------------------------------------

struct WriterTest : ::testing::Test {
  int fds[2] = {-1, -1};
  rt::OwnedFd read_end;
  TermWriter writer;

  void SetUp() override {
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = rt::OwnedFd(fds[0]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    writer.start(rt::OwnedFd(fds[1]));
  }

  std::future<Expected<void, int>> write(std::string bytes) {
    return asio::co_spawn(rt::executor(), writer.write(std::move(bytes)), asio::use_future);
  }

  // Nobody has read: the pipe has no room left and the writer waits for some. Asked of the write
  // end, not counted in bytes: writes queued in another order leave part-filled pages behind.
  bool pipe_full() const {
    pollfd p{fds[1], POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Everything readable now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST_F(WriterTest, AnswersGoAheadOfInputTheShellHasNotTaken) {
  const std::string input(1 << 20, 'i');  // far more than the pipe holds
  auto done = write(input);
  std::string got;
  // Once the pipe is full the writer waits for room, with most of the input still to go.
  ASSERT_TRUE(wait_until([&] { return pipe_full(); }));
  EXPECT_TRUE(writer.answer("\x1b[1;1R"));
  ASSERT_TRUE(wait_until([&] {
    got += drain();
    return done.wait_for(0ms) == std::future_status::ready;
  }, 20s));
  EXPECT_TRUE(done.get().has_value());
  got += drain();
  ASSERT_EQ(got.size(), input.size() + 6);
  const std::size_t at = got.find("\x1b[1;1R");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(at, input.size() - kWritePieceBytes) << "the answer did not wait for the whole input";
  EXPECT_EQ(got.substr(0, at) + got.substr(at + 6), input) << "the input stays whole and in order";
}

TEST_F(WriterTest, StopEndsABlockedWriteAndFailsWhatWaits) {
  auto blocked = write(std::string(1 << 20, 'x'));
  // Nobody reads: once the pipe is full the writer waits for room and answers can only queue.
  ASSERT_TRUE(wait_until([&] { return pipe_full(); }));
  // Asked for only now: two writes spawned together may reach the writer in either order.
  auto queued = write("after");
  // While blocked, answers queue up to their bound in bytes; past it they are dropped.
  const std::string answer(1000, 'a');
  std::size_t accepted = 0;
  for (int i = 0; i < 200; ++i) accepted += writer.answer(answer) ? 1 : 0;
  EXPECT_LE(accepted * answer.size(), kMaxQueuedAnswerBytes);
  EXPECT_GE((accepted + 2) * answer.size(), kMaxQueuedAnswerBytes);
  writer.stop();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the stop ends the wait for room";
  EXPECT_EQ(blocked.get().error(), ECANCELED);
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.get().error(), ECANCELED);
  EXPECT_EQ(write("later").get().error(), ECANCELED);
  EXPECT_FALSE(writer.answer("b"));
}

TEST_F(WriterTest, ABrokenTerminalFailsTheWriteWithItsError) {
  read_end.reset();
  auto r = write("to nobody");
  ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r.get().error(), EPIPE);
}

}  // namespace
}  // namespace tolvane::term
