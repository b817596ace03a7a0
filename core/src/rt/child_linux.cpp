// Child processes on Linux: posix_spawn (glibc runs it as a vfork-style clone, so exec failures come
// back as its result), a pidfd to await the exit, waitid to read the status.
//
// Every waitid that may reap, and every kill, runs under the state's mutex together with the
// `reaped` check, so a signal or a wait never reaches a process id after it was given back to the
// system. The one exception is the blocking reap after a kill-on-drop, which owns the state alone.
#include "rt/child.hpp"

#include "rt/executor.hpp"
#include "rt/pipe_reader.hpp"
#include "rt/wake_signal.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

extern char** environ;

namespace tolvane::rt {
namespace asio = boost::asio;

namespace {

// waitid's selector for a pidfd (Linux 5.4); glibc's idtype_t does not name it.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

std::atomic<bool> g_force_thread_watch{false};

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage; the system call is direct.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::error_code last_error() { return {errno, std::system_category()}; }

// A descriptor closed on scope exit unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor to a number above 2 (close-on-exec), so that the child's dup2 onto 1 and 2
// never meets a descriptor already sitting on its target; happens only when the agent itself runs
// with a standard descriptor closed.
std::error_code lift_above_stdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_error();
  fd = Fd(moved);
  return {};
}

// A pipe whose read end is non-blocking (the runtime reads it) and whose write end stays blocking
// (the child's writes must wait, not fail, when the agent falls behind). Both close-on-exec.
std::error_code make_output_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  if (auto ec = lift_above_stdio(read_end)) return ec;
  if (auto ec = lift_above_stdio(write_end)) return ec;
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

ChildExit exit_from(const siginfo_t& info) {
  ChildExit e;
  switch (info.si_code) {
    case CLD_EXITED:
      e.code = info.si_status;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      e.signal = info.si_status;
      break;
    default:
      break;
  }
  return e;
}

// RAII for the two posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Fills the file actions and attributes; a posix_spawn error number, 0 on success.
int prepare(SpawnSetup& s, const ChildSpec& spec, int out_w, int err_w) {
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return rc;
  s.actions_ok = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return rc;
  s.attr_ok = true;

  auto* fa = &s.actions;
  // The folder first: a descriptor the agent holds on 0, 1 or 2 (when it runs with a standard
  // descriptor closed) would be replaced by the redirections below.
  if (spec.cwd_fd >= 0) {
    if ((rc = posix_spawn_file_actions_addfchdir_np(fa, spec.cwd_fd)) != 0) return rc;
  } else if (!spec.cwd.empty()) {
    if ((rc = posix_spawn_file_actions_addchdir_np(fa, spec.cwd.c_str())) != 0) return rc;
  }
  if ((rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) != 0) return rc;
  if (spec.capture_output) {
    if ((rc = posix_spawn_file_actions_adddup2(fa, out_w, 1)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(fa, err_w, 2)) != 0) return rc;
  } else {
    if ((rc = posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0)) != 0) return rc;
  }
  // Close-on-exec covers the agent's own descriptors; this also covers those a library opened
  // without it, or that another thread had open between open and fcntl.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(fa, 3)) != 0) return rc;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // setsid makes the child the leader of a new group too; setpgid after it would fail.
  flags |= spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if ((rc = posix_spawnattr_setflags(&s.attr, flags)) != 0) return rc;
  if (!spec.new_session && (rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0) return rc;
  sigset_t none;
  sigemptyset(&none);
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0) return rc;
  // Every signal back to its default action, also those the agent ignores (SIGPIPE): an ignored
  // disposition would survive exec.
  sigset_t all;
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0) return rc;
  return 0;
}

// A child whose exit cannot be watched is ended at once rather than left without an owner. Nobody
// else reaps our children, so the id is still this child's until the waitpid below.
void end_unwatched(pid_t pid) {
  if (pid <= 1) return;
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct ChildProcess::State : std::enable_shared_from_this<State> {
  pid_t pid = 0;
  int pidfd = -1;            // owned; -1 when exits are watched by a thread
  int out_fd = -1;           // read ends, until taken
  int err_fd = -1;
  // Registered at the first asynchronous wait; it then owns `pidfd`.
  std::optional<asio::posix::stream_descriptor> pidfd_watch;

  std::mutex mutex;
  std::optional<ChildExit> status;  // seen, possibly not reaped yet
  bool reaped = false;
  bool dropped = false;
  std::condition_variable exited_cv;  // thread watch: the exit was seen
  WakeSignal exited;                  // thread watch: the exit was seen

  ~State() {
    if (pidfd_watch) {
      boost::system::error_code ec;
      pidfd_watch->close(ec);
    } else if (pidfd >= 0) {
      ::close(pidfd);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }

  bool thread_watch() const { return pidfd < 0; }

  // waitid on this child alone; -1 with errno on failure.
  int wait_id(siginfo_t& info, int options) {
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = thread_watch() ? ::waitid(P_PID, static_cast<id_t>(pid), &info, options)
                         : ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, options);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  // The exit when it has happened, without reaping. Caller holds `mutex`.
  std::optional<ChildExit> peek_locked() {
    if (status) return status;
    if (reaped) return ChildExit{};
    siginfo_t info;
    if (wait_id(info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      status = ChildExit{};  // the wait failed: no status will ever come
      return status;
    }
    if (info.si_pid == 0) return std::nullopt;
    status = exit_from(info);
    return status;
  }

  std::optional<ChildExit> peek() {
    std::lock_guard lk(mutex);
    return peek_locked();
  }

  // Reaps a child known to have exited. Caller holds `mutex`.
  void reap_locked() {
    if (reaped) return;
    siginfo_t info;
    wait_id(info, WEXITED | WNOHANG);
    reaped = true;
  }

  void kill_locked() {
    if (reaped) return;
    // A group id of 0 or 1 would signal the agent's own group or every process there is.
    if (pid > 1) {
      ::killpg(pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

  // The handle lets go: kill when running, reap now or as soon as the kill has taken effect.
  void drop() {
    std::unique_lock lk(mutex);
    if (reaped) return;
    dropped = true;
    if (!peek_locked()) {
      kill_locked();
      if (!peek_locked()) {
        // The thread that watches the exit reaps it; a pidfd gets a blocking reap on the pool,
        // which returns as soon as the SIGKILL has ended the child.
        if (thread_watch()) return;
        lk.unlock();
        spawn_blocking([self = shared_from_this()] { self->reap_blocking(); });
        return;
      }
    }
    reap_locked();
  }

  // Waits for readiness with poll rather than a blocking waitid: the runtime's registration makes
  // the pidfd non-blocking, and waitid on a non-blocking pidfd does not wait.
  void reap_blocking() {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      std::lock_guard lk(mutex);
      if (peek_locked()) {
        reap_locked();
        return;
      }
    }
    std::lock_guard lk(mutex);
    reap_locked();
  }

  // Thread watch: one thread per child blocks until the exit, without reaping.
  void watch_in_thread() {
    siginfo_t info;
    int r = wait_id(info, WEXITED | WNOWAIT);
    {
      std::lock_guard lk(mutex);
      if (!status) status = r < 0 ? ChildExit{} : exit_from(info);
      if (dropped) reap_locked();
    }
    exited_cv.notify_all();
    exited.notify_all();
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> s) : state_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&& o) noexcept : state_(std::move(o.state_)) {}
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (!state_) return;
  state_->drop();
  state_.reset();
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : 0; }

PipeReader ChildProcess::take_stdout() {
  if (!state_) return PipeReader();
  std::lock_guard lk(state_->mutex);
  int fd = std::exchange(state_->out_fd, -1);
  return fd >= 0 ? PipeReader(fd) : PipeReader();
}

PipeReader ChildProcess::take_stderr() {
  if (!state_) return PipeReader();
  std::lock_guard lk(state_->mutex);
  int fd = std::exchange(state_->err_fd, -1);
  return fd >= 0 ? PipeReader(fd) : PipeReader();
}

std::optional<ChildExit> ChildProcess::try_wait() {
  if (!state_) return ChildExit{};
  return state_->peek();
}

void ChildProcess::kill_group() {
  if (!state_) return;
  std::lock_guard lk(state_->mutex);
  state_->kill_locked();
}

asio::awaitable<ChildExit> ChildProcess::wait() {
  std::shared_ptr<State> st = state_;
  if (!st) co_return ChildExit{};
  for (;;) {
    if (st->thread_watch()) {
      WakeSignal::Ticket t = st->exited.prepare();
      if (auto e = st->peek()) co_return *e;
      co_await st->exited.wait(t);
      continue;
    }
    if (auto e = st->peek()) co_return *e;
    // Only this (single) waiter touches the registration; a pidfd is readable once the child has
    // exited and stays so.
    if (!st->pidfd_watch) {
      auto ex = co_await asio::this_coro::executor;
      st->pidfd_watch.emplace(ex);
      boost::system::error_code ec;
      st->pidfd_watch->assign(st->pidfd, ec);
      if (ec) {
        st->pidfd_watch.reset();
        co_return ChildExit{};
      }
    }
    boost::system::error_code ec;
    co_await st->pidfd_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return ChildExit{};
  }
}

std::optional<ChildExit> ChildProcess::wait_blocking(std::optional<std::chrono::milliseconds> limit) {
  std::shared_ptr<State> st = state_;
  if (!st) return ChildExit{};
  if (st->thread_watch()) {
    std::unique_lock lk(st->mutex);
    auto seen = [&] { return st->status.has_value() || st->reaped; };
    if (limit) {
      st->exited_cv.wait_for(lk, *limit, seen);
    } else {
      st->exited_cv.wait(lk, seen);
    }
    return st->peek_locked();
  }
  using clock = std::chrono::steady_clock;
  auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
  for (;;) {
    if (auto e = st->peek()) return e;
    int timeout_ms = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return std::nullopt;
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{st->pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno != EINTR) return st->peek();
  }
}

Expected<ChildProcess, std::error_code> spawn_child(const ChildSpec& spec) {
  Fd out_r, out_w, err_r, err_w;
  if (spec.capture_output) {
    if (auto ec = make_output_pipe(out_r, out_w)) return unexpected(ec);
    if (auto ec = make_output_pipe(err_r, err_w)) return unexpected(ec);
  }
  SpawnSetup setup;
  if (int rc = prepare(setup, spec, out_w.get(), err_w.get()); rc != 0) {
    return unexpected(std::error_code(rc, std::system_category()));
  }
  std::vector<std::string> argv_text = spec.argv.empty() ? std::vector<std::string>{spec.program} : spec.argv;
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<char*> envp = c_strings(spec.env);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The child holds its copies of the write ends; ours must go, or end-of-file never comes.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return unexpected(std::error_code(rc, std::system_category()));

  auto st = std::make_shared<ChildProcess::State>();
  st->pid = pid;
  int pidfd = g_force_thread_watch.load() ? -1 : open_pidfd(pid);  // always close-on-exec
  if (pidfd < 0 && !g_force_thread_watch.load() && errno != ENOSYS) {
    std::error_code ec = last_error();
    end_unwatched(pid);
    return unexpected(ec);
  }
  st->pidfd = pidfd;
  st->out_fd = out_r.release();
  st->err_fd = err_r.release();
  if (st->thread_watch()) {
    try {
      spawn_thread([st] { st->watch_in_thread(); });
    } catch (const std::system_error& e) {
      end_unwatched(pid);
      std::lock_guard lk(st->mutex);
      st->reaped = true;
      return unexpected(e.code());
    }
  }
  return ChildProcess(std::move(st));
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}
}  // namespace

bool has_variable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (names(e, name)) return true;
  }
  return false;
}

void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [name](const std::string& e) { return names(e, name); });
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

namespace detail {
void force_thread_exit_watch(bool on) { g_force_thread_watch.store(on); }
}  // namespace detail

}  // namespace tolvane::rt
