// Pseudo-terminal spawn (see pty.hpp for the invariants).
//
// The pair is opened with posix_openpt rather than openpty/forkpty so that the master is
// close-on-exec from its first moment: another thread starting a program in between cannot
// inherit it. All signals are blocked across fork so that no handler of the agent runs in the
// child before the child has put every disposition back to its default.
#include "rt/pty.hpp"

#include "rt/executor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern char** environ;

namespace tolvane::rt {
namespace {

// What the child reports through the status pipe when a step before exec fails.
enum class ChildStage : int { session, controlling_terminal, standard_streams, chdir, exec };

struct ChildReport {
  int stage;
  int error;
};

std::string system_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return ::strerror_r(code, buf, sizeof buf);
}

SpawnError fail(std::string stage, int code = errno) { return SpawnError{std::move(stage), code}; }

// Descriptors above 2 marked close-on-exec, in the child: close_range where the kernel has it
// (5.11+), else a walk of /proc/self/fd with raw getdents64, else every number up to `max_fd`.
// Only system calls: this runs between fork and exec.
void cloexec_from_3(int max_fd) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
#if defined(__linux__)
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        struct Dirent64 {
          std::uint64_t ino;
          std::int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
        int fd = 0;
        bool numeric = d->name[0] != '\0';
        for (const char* p = d->name; *p != '\0'; ++p) {
          if (*p < '0' || *p > '9') {
            numeric = false;
            break;
          }
          fd = fd * 10 + (*p - '0');
        }
        if (numeric && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += d->reclen;
      }
    }
    ::close(dir);
    return;
  }
#endif
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_fail(int status_fd, ChildStage stage) {
  const ChildReport r{static_cast<int>(stage), errno};
  // Nothing to do if this write fails: the parent then sees the pipe close and a child that
  // exited 127, which it reports as a failed exec.
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &r, sizeof r);
  ::_exit(127);
}

// The child, from fork to exec. Async-signal-safe calls only.
[[noreturn]] void run_child(int slave, int status_fd, const char* path, char* const* argv,
                            char* const* envp, int cwd_fd, const char* cwd, int max_fd) {
  if (::setsid() < 0) child_fail(status_fd, ChildStage::session);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(status_fd, ChildStage::controlling_terminal);
  if (cwd_fd >= 0) {
    if (::fchdir(cwd_fd) < 0) child_fail(status_fd, ChildStage::chdir);
  } else if (cwd != nullptr && ::chdir(cwd) < 0) {
    child_fail(status_fd, ChildStage::chdir);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(slave, fd) < 0) child_fail(status_fd, ChildStage::standard_streams);
  }
  if (slave > 2) ::close(slave);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // EINVAL for gaps
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  cloexec_from_3(max_fd);
  ::execve(path, argv, envp);
  child_fail(status_fd, ChildStage::exec);
}

// The child's environment: the agent's own with `extra` set over it.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The program's path: as given when it has a slash, else the first executable match in PATH.
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

const char* stage_name(int stage) {
  switch (static_cast<ChildStage>(stage)) {
    case ChildStage::session: return "setsid";
    case ChildStage::controlling_terminal: return "controlling terminal";
    case ChildStage::standard_streams: return "standard streams";
    case ChildStage::chdir: return "chdir";
    case ChildStage::exec: return "exec";
  }
  return "start";
}

}  // namespace

std::string SpawnError::message() const { return stage + ": " + system_text(code); }

// --- the child ------------------------------------------------------------------------------------

struct PtyChild::State {
  std::mutex mu;
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped

  // Under mu.
  std::optional<ExitStatus> poll(int flags) {
    if (status || pid <= 0) return status;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      ExitStatus s;
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      status = s;
    } else if (r < 0 && errno == ECHILD) {
      status = ExitStatus{};  // reaped elsewhere: ended, nothing known
    }
    return status;
  }
};

PtyChild::PtyChild(pid_t pid) : s_(std::make_unique<State>()) { s_->pid = pid; }

PtyChild::PtyChild(PtyChild&&) noexcept = default;
PtyChild& PtyChild::operator=(PtyChild&& o) noexcept {
  if (this != &o) {
    PtyChild old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

PtyChild::~PtyChild() {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  if (s_->pid <= 0 || s_->poll(WNOHANG)) return;
  // Never killed here: a terminal is ended by an explicit close, and at the agent's exit the system's
  // hang-up decides what lives on. Reap on a thread of its own rather than block whoever dropped us.
  const pid_t pid = s_->pid;
  lock.unlock();
  try {
    spawn_thread([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (...) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

pid_t PtyChild::pid() const { return s_ ? s_->pid : -1; }

std::optional<ExitStatus> PtyChild::try_wait() {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->poll(WNOHANG);
}

ExitStatus PtyChild::wait() {
  if (!s_) return ExitStatus{};
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (auto st = s_->poll(WNOHANG)) return *st;
    }
    // Wait for the end without reaping, so that reaping stays under the lock.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno != EINTR) {
      std::lock_guard lock(s_->mu);
      if (auto st = s_->poll(WNOHANG)) return *st;
      return ExitStatus{};
    }
  }
}

bool PtyChild::signal_group(int sig) {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  if (s_->pid <= 1 || s_->poll(WNOHANG)) return false;
  return ::killpg(s_->pid, sig) == 0;
}

bool PtyChild::kill_group() { return signal_group(SIGKILL); }

bool PtyChild::hangup_group() {
  const bool hup = signal_group(SIGHUP);
  signal_group(SIGCONT);
  return hup;
}

int PtyChild::kill_session() {
  if (!s_) return 0;
  std::lock_guard lock(s_->mu);
  if (s_->pid <= 1) return 0;
  const pid_t sid = s_->pid;
  int count = 0;
  // The leader first, while its number is surely still its own (it is not reaped: we hold the
  // lock that reaping takes).
  const bool leader_alive = !s_->poll(WNOHANG);
  if (leader_alive && ::killpg(sid, SIGKILL) == 0) ++count;
#if defined(__linux__)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return count;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 1 || pid == ::getpid()) continue;
    const std::string path = "/proc/" + std::string(e->d_name) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, so parse after its last ')'.
    const char* rparen = std::strrchr(buf, ')');
    if (rparen == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(rparen + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++count;
  }
  ::closedir(proc);
#endif
  return count;
}

// --- spawn ------------------------------------------------------------------------------------------

Expected<Pty, SpawnError> spawn_pty(const PtyCommand& cmd) {
  const std::vector<std::string> env = child_environment(cmd.env);
  const std::optional<std::string> path = resolve_program(cmd.program, env);
  if (!path) return unexpected(fail("exec " + cmd.program, ENOENT));

  // Everything the child needs, built before the fork.
  std::vector<std::string> args_store;
  args_store.push_back(cmd.program);
  args_store.insert(args_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

#if defined(__linux__)
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  if (master) ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
#endif
  if (!master) return unexpected(fail("open pseudo-terminal"));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) return unexpected(fail("unlock pseudo-terminal"));
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) return unexpected(fail("name pseudo-terminal"));
  OwnedFd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return unexpected(fail("open terminal side"));

  winsize ws{};
  ws.ws_row = cmd.size.rows;
  ws.ws_col = cmd.size.cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return unexpected(fail("set terminal size"));
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
#ifdef IUTF8
    tio.c_iflag |= IUTF8;  // line editing steps over whole UTF-8 characters
#endif
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return unexpected(fail("status pipe"));
  OwnedFd status_read(pipe_fds[0]);
  OwnedFd status_write(pipe_fds[1]);

  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_child(slave.get(), status_write.get(), path->c_str(), argv.data(), envp.data(), cmd.cwd_fd,
              cmd.cwd.empty() ? nullptr : cmd.cwd.c_str(), max_fd);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return unexpected(fail("fork", fork_errno));

  PtyChild child(pid);
  slave.reset();
  status_write.reset();
  ChildReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(status_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    child.wait();  // it has _exit'ed or is about to
    const int stage = got == sizeof report ? report.stage : static_cast<int>(ChildStage::exec);
    std::string what = stage_name(stage);
    if (stage == static_cast<int>(ChildStage::exec)) what += " " + *path;
    if (stage == static_cast<int>(ChildStage::chdir) && !cmd.cwd.empty()) what += " " + cmd.cwd;
    return unexpected(fail(std::move(what), got == sizeof report ? report.error : EIO));
  }
  return Pty{std::move(master), std::move(child)};
}

Expected<void, int> resize_pty(int master, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return unexpected(errno);
  return {};
}

Expected<OwnedFd, int> dup_cloexec(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return unexpected(errno);
  return OwnedFd(d);
}

Expected<std::size_t, int> pty_read(int master, char* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(master, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};
    return unexpected(errno);
  }
}

Expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tolvane::rt
