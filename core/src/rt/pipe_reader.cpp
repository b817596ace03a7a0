// Pipe readers and drain tasks. A read is a plain non-blocking read(2) first and a reactor wait
// only when the pipe is empty, so a busy pipe costs one system call per chunk; the wait, never the
// read, is what a stop cancels, so a stop cannot drop bytes already taken from the pipe.
#include "rt/pipe_reader.hpp"

#include "rt/executor.hpp"
#include "rt/report.hpp"
#include "rt/wake_trigger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvane::rt {
namespace asio = boost::asio;

// ---- PipeReader ----

struct PipeReader::Impl {
  int fd = -1;
  // Registered at the first wait; it then owns `fd`.
  std::optional<asio::posix::stream_descriptor> watch;
  bool cancel_asked = false;  // cancel_wait ended the pending wait, as opposed to a cancellation

  ~Impl() { close(); }

  void close() {
    if (watch) {
      boost::system::error_code ec;
      watch->close(ec);
      watch.reset();
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
};

PipeReader::PipeReader() = default;

PipeReader::PipeReader(int fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  if (fd < 0) return;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

bool PipeReader::valid() const { return impl_ && impl_->fd >= 0; }
int PipeReader::native_handle() const { return impl_ ? impl_->fd : -1; }

void PipeReader::close() {
  if (impl_) impl_->close();
}

Expected<std::size_t, std::error_code> PipeReader::try_read(std::span<char> buf) {
  if (!valid()) return unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    ssize_t n = ::read(impl_->fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return unexpected(std::error_code(errno, std::system_category()));
  }
}

asio::awaitable<std::error_code> PipeReader::wait_readable() {
  if (!valid()) co_return std::make_error_code(std::errc::bad_file_descriptor);
  Impl& im = *impl_;
  if (!im.watch) {
    auto ex = co_await asio::this_coro::executor;
    im.watch.emplace(ex);
    boost::system::error_code ec;
    im.watch->assign(im.fd, ec);
    if (ec) {
      im.watch.reset();
      co_return std::error_code(ec);
    }
  }
  boost::system::error_code ec;
  im.cancel_asked = false;
  co_await im.watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) {
    if (!std::exchange(im.cancel_asked, false)) throw boost::system::system_error(ec);
    co_return std::make_error_code(std::errc::operation_canceled);
  }
  co_return std::error_code(ec);
}

void PipeReader::cancel_wait() {
  if (!impl_ || !impl_->watch) return;
  impl_->cancel_asked = true;
  boost::system::error_code ignored;
  impl_->watch->cancel(ignored);
}

asio::awaitable<Expected<std::size_t, std::error_code>> PipeReader::read_some(std::span<char> buf) {
  for (;;) {
    auto r = try_read(buf);
    if (r || r.error() != std::errc::resource_unavailable_try_again) co_return r;
    std::error_code ec = co_await wait_readable();
    if (ec) co_return unexpected(ec);
  }
}

// ---- DrainStop ----

struct DrainStop::Core {
  std::atomic<bool> requested{false};
  WakeSignal signal;
};

DrainStop::DrainStop() : core_(std::make_shared<Core>()) {}

void DrainStop::request() {
  core_->requested.store(true, std::memory_order_release);
  core_->signal.notify_all();
}

bool DrainStop::requested() const { return core_->requested.load(std::memory_order_acquire); }

WakeSignal::Ticket DrainStop::prepare() const { return core_->signal.prepare(); }

WakeSignal& DrainStop::signal() const { return core_->signal; }

asio::awaitable<void> DrainStop::wait(WakeSignal::Ticket t) const {
  std::shared_ptr<Core> core = core_;
  if (core->requested.load(std::memory_order_acquire)) co_return;
  co_await core->signal.wait(t);
}

// ---- DrainTask ----

struct DrainTask::State {
  std::mutex mutex;
  bool done = false;
  DrainOutcome outcome;
  WakeSignal finished;
  DrainStop stop;

  explicit State(DrainStop s) : stop(std::move(s)) {}

  void end(DrainOutcome out) {
    {
      std::lock_guard lk(mutex);
      if (done) return;
      outcome = std::move(out);
      done = true;
    }
    finished.notify_all();
  }

  bool is_done() {
    std::lock_guard lk(mutex);
    return done;
  }
};

namespace {

asio::awaitable<void> drain_body(std::shared_ptr<DrainTask::State> st, PipeReader pipe, ChunkConsumer consume) {
  // Not zeroed: every job has two of these, and a read fills what the consumer sees.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  const auto ex = co_await asio::this_coro::executor;
  DrainOutcome out;
  for (;;) {
    WakeSignal::Ticket ticket = st->stop.prepare();
    if (st->stop.requested()) {
      out.aborted = true;
      break;
    }
    auto r = pipe.try_read(std::span<char>(buf.get(), kReadChunk));
    if (!r) {
      if (r.error() != std::errc::resource_unavailable_try_again) {
        out.error = r.error();
        break;
      }
      // A stop ends the wait by cancelling it on this task's strand (rt/wake_trigger.hpp).
      WakeTrigger on_stop(st->stop.signal(), ticket, ex, [&pipe] { pipe.cancel_wait(); });
      if (on_stop.fired()) continue;  // at once: there was no wait yet to cancel
      const std::error_code ec = co_await pipe.wait_readable();
      if (ec && ec != std::errc::operation_canceled) {
        out.error = ec;
        break;
      }
      continue;  // readable, or stopped: the loop's first check decides
    }
    if (*r == 0) {
      out.eof = true;
      break;
    }
    out.bytes += *r;
    std::string fault;
    try {
      auto step = consume(std::span<const char>(buf.get(), *r));
      co_await std::move(step);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown error";
    }
    if (!fault.empty()) {
      // A consumer that throws is a bug: the drain ends (the output after it is lost) and says so.
      report_failure("output consumer", fault);
      out.fault = std::move(fault);
      break;
    }
  }
  st->end(std::move(out));
}

}  // namespace

DrainTask DrainTask::start(PipeReader pipe, ChunkConsumer consume, DrainStop stop) {
  DrainTask task;
  task.state_ = std::make_shared<State>(std::move(stop));
  auto st = task.state_;
  asio::co_spawn(rt::executor(), drain_body(st, std::move(pipe), std::move(consume)),
                 [st](std::exception_ptr e) {
                   // The body catches the consumer's exceptions; what escapes here is the
                   // runtime's own failure (an allocation, a registration), reported the same way.
                   if (!e) return;
                   report_escaped("output drain", Escape::log, e);
                   DrainOutcome out;
                   out.fault = exception_text(e);
                   st->end(std::move(out));
                 });
  return task;
}

DrainTask& DrainTask::operator=(DrainTask&& o) noexcept {
  if (this != &o) {
    abort();
    state_ = std::move(o.state_);
  }
  return *this;
}

DrainTask::~DrainTask() { abort(); }

void DrainTask::abort() {
  if (state_ && !state_->is_done()) state_->stop.request();
}

bool DrainTask::finished() const { return !state_ || state_->is_done(); }

namespace {

// The joins work on the shared state alone, so the handle may be moved while one is pending.
asio::awaitable<bool> join_state_for(std::shared_ptr<DrainTask::State> st, std::chrono::milliseconds limit) {
  WakeSignal::Ticket t = st->finished.prepare();
  if (st->is_done()) co_return true;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The end cuts the timer short (rt/wake_trigger.hpp).
  WakeTrigger on_end(st->finished, t, ex, [&timer] { timer.cancel(); });
  if (on_end.fired()) co_return st->is_done();  // at once: there was no wait yet to cut short
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted && !on_end.fired()) throw boost::system::system_error(ec);
  co_return st->is_done();
}

asio::awaitable<DrainOutcome> join_state(std::shared_ptr<DrainTask::State> st) {
  for (;;) {
    WakeSignal::Ticket t = st->finished.prepare();
    {
      std::lock_guard lk(st->mutex);
      if (st->done) co_return st->outcome;
    }
    co_await st->finished.wait(t);
  }
}

}  // namespace

asio::awaitable<bool> DrainTask::join_for(std::chrono::milliseconds limit) {
  if (!state_) return []() -> asio::awaitable<bool> { co_return true; }();
  return join_state_for(state_, limit);
}

asio::awaitable<DrainOutcome> DrainTask::join() {
  if (!state_) return []() -> asio::awaitable<DrainOutcome> { co_return DrainOutcome{}; }();
  return join_state(state_);
}

asio::awaitable<DrainOutcome> DrainTask::finish(std::chrono::milliseconds grace) {
  std::shared_ptr<State> st = state_;
  if (!st) co_return DrainOutcome{};
  bool ended = co_await join_state_for(st, grace);
  if (!ended) st->stop.request();
  co_return co_await join_state(st);
}

}  // namespace tolvane::rt
