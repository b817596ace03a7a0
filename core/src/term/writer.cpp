// The terminal writer thread (see writer.hpp).
#include "term/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>

#include "rt/executor.hpp"
#include "rt/oneshot.hpp"

namespace tolvane::term {

using WriteResult = Expected<void, int>;

// With a constructor: GCC 12 mishandles brace-built aggregates in coroutines.
struct InputWrite {
  InputWrite() = default;
  InputWrite(std::string b, rt::OneshotSender<WriteResult> d) : bytes(std::move(b)), done(std::move(d)) {}
  std::string bytes;
  rt::OneshotSender<WriteResult> done;
};

struct TermWriter::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> answers;
  std::size_t answer_bytes = 0;  // of `answers`
  std::deque<InputWrite> inputs;
  bool started = false;
  bool stopped = false;
  rt::OwnedFd fd;
  rt::OwnedFd wake;  // eventfd: readable once stopped
};

namespace {

// Writes some of `bytes` once the terminal takes them: the count, or an errno (ECANCELED when
// stopped first).
Expected<std::size_t, int> write_some(TermWriter::State& s, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(s.fd.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(errno);
    pollfd fds[2] = {{s.fd.get(), POLLOUT, 0}, {s.wake.get(), POLLIN, 0}};
    int r;
    do {
      r = ::poll(fds, 2, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return unexpected(errno);
    if (fds[1].revents != 0) return unexpected(ECANCELED);
    // A hung-up terminal that still refuses the bytes will never take them.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) {
      return unexpected(EIO);
    }
  }
}

WriteResult write_whole(TermWriter::State& s, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write_some(s, bytes);
    if (!n) return unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

// Writes the answers waiting now; their errors are nobody's business (the program asking gets no
// answer).
void flush_answers(TermWriter::State& s) {
  for (;;) {
    std::string a;
    {
      std::lock_guard lk(s.mu);
      if (s.answers.empty() || s.stopped) return;
      a = std::move(s.answers.front());
      s.answers.pop_front();
      s.answer_bytes -= a.size();
    }
    (void)write_whole(s, a);
  }
}

void run_writer(const std::shared_ptr<TermWriter::State>& sp) {
  // A write to a descriptor nobody reads any more fails with EPIPE instead of ending the agent.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  TermWriter::State& s = *sp;
  for (;;) {
    InputWrite job;
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.stopped || !s.answers.empty() || !s.inputs.empty(); });
      if (s.stopped) break;
      if (s.inputs.empty()) {
        lk.unlock();
        flush_answers(s);
        continue;
      }
      job = std::move(s.inputs.front());
      s.inputs.pop_front();
    }
    std::string_view rest = job.bytes;
    WriteResult result;
    while (!rest.empty()) {
      flush_answers(s);
      auto n = write_some(s, rest.substr(0, kWritePieceBytes));
      if (!n) {
        result = unexpected(n.error());
        break;
      }
      rest.remove_prefix(*n);
    }
    (void)job.done.send(std::move(result));
  }
  // Stopped: every write still queued fails; their senders are dropped outside the lock.
  std::deque<InputWrite> left;
  {
    std::lock_guard lk(s.mu);
    left.swap(s.inputs);
    s.answers.clear();
    s.answer_bytes = 0;
  }
  for (auto& w : left) (void)w.done.send(unexpected(ECANCELED));
}

}  // namespace

TermWriter::TermWriter() : s_(std::make_shared<State>()) {}

TermWriter::~TermWriter() { stop(); }

void TermWriter::start(rt::OwnedFd fd) {
  rt::OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::system_error(errno, std::generic_category(), "terminal descriptor");
  }
  {
    std::lock_guard lk(s_->mu);
    s_->fd = std::move(fd);
    s_->wake = std::move(wake);
  }
  auto state = s_;
  rt::spawn_thread([state] { run_writer(state); });
  std::lock_guard lk(s_->mu);
  s_->started = true;
}

bool TermWriter::answer(std::string bytes) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->started || s_->stopped || s_->answer_bytes + bytes.size() > kMaxQueuedAnswerBytes) return false;
    s_->answer_bytes += bytes.size();
    s_->answers.push_back(std::move(bytes));
  }
  s_->cv.notify_one();
  return true;
}

boost::asio::awaitable<WriteResult> TermWriter::write(std::string bytes) {
  auto [tx, rx] = rt::make_oneshot<WriteResult>();
  {
    std::lock_guard lk(s_->mu);
    if (!s_->started || s_->stopped) co_return unexpected(ECANCELED);
    s_->inputs.emplace_back(std::move(bytes), std::move(tx));
  }
  s_->cv.notify_one();
  std::optional<WriteResult> r = co_await rx.wait();
  if (!r) co_return unexpected(ECANCELED);
  co_return std::move(*r);
}

void TermWriter::stop() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    if (s_->wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(s_->wake.get(), &one, sizeof one);
    }
  }
  s_->cv.notify_all();
}

}  // namespace tolvane::term
