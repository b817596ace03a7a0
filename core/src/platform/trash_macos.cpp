// macOS: Finder moves the item to the Trash (so that Finder's "Put Back" works), driven by
// osascript. The script is fixed text; the path reaches it only as an argument of its run handler,
// so no name, however strange, can change what the script does. Finder can hang (a dialog, a slow
// network volume): the script gets kTrashLimit, then it is killed and the item stays in place.
// Not built on Linux.
//
// Finder takes a path, not a descriptor (and only Finder's own move lets Finder put the item back),
// so the item is handed over by its path text. Right before that, the entry at the path is checked
// to be the very entry of the caller's checked folder (same device and inode): this narrows, but
// cannot close, the window in which a folder on the path could be swapped.
//
// The child is started with posix_spawn: every descriptor but its three standard ones closed
// (POSIX_SPAWN_CLOEXEC_DEFAULT), signal mask and handlers reset; stdin and stdout /dev/null,
// stderr a pipe read here up to kErrorCap bytes. It is waited for by its pid only, through kqueue.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstring>
#include <string>

#include "platform/system_info.hpp"
#include "platform/trash.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace tolvane::platform {
namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";

// One statement per -e: the path is `item 1 of argv`, never part of this text.
constexpr const char* kScriptLines[] = {
    "on run argv",
    "set theItem to (POSIX file (item 1 of argv)) as alias",
    "tell application \"Finder\" to delete theItem",
    "end run",
};

// The script's error output kept for the description: one AppleScript error is a line or two.
constexpr std::size_t kErrorCap = 4096;

std::string errno_text(const char* stage) { return std::string(stage) + ": " + std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
  }
};

// Reads what is there into `out` (up to kErrorCap, the rest discarded); false at end of file.
bool drain(int fd, std::string& out) {
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = kErrorCap - std::min(kErrorCap, out.size());
  out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return text::decode_lossy(s);
}

}  // namespace

Expected<void, std::string> move_to_trash(int parent_fd, const std::string& name, const std::filesystem::path& path) {
  struct stat checked {};
  if (::fstatat(parent_fd, name.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(errno_text("the item"));
  // What the path names now, without opening it (a FIFO or device is never opened here).
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || seen.st_dev != checked.st_dev || seen.st_ino != checked.st_ino) {
    return unexpected(std::string("the item changed since it was checked"));
  }

  int fds[2];
  if (::pipe(fds) != 0) return unexpected(errno_text("pipe"));
  Fd err_read(fds[0]);
  Fd err_write(fds[1]);
  (void)::fcntl(err_read.get(), F_SETFD, FD_CLOEXEC);
  (void)::fcntl(err_write.get(), F_SETFD, FD_CLOEXEC);
  (void)::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attrs, &none);
  posix_spawnattr_setsigdefault(&setup.attrs, &all);
  posix_spawnattr_setflags(&setup.attrs, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* argv[2 + 2 * std::size(kScriptLines) + 1] = {};
  std::size_t argc = 0;
  argv[argc++] = kOsascript;
  for (const char* line : kScriptLines) {
    argv[argc++] = "-e";
    argv[argc++] = line;
  }
  argv[argc++] = path.c_str();  // absolute, so never taken for an option of osascript
  argv[argc] = nullptr;

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, kOsascript, &setup.actions, &setup.attrs, const_cast<char* const*>(argv), environ);
  err_write.reset();
  if (spawned != 0) {
    errno = spawned;
    return unexpected(errno_text("osascript"));
  }

  Fd queue(::kqueue());
  if (queue.get() < 0) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return unexpected(errno_text("kqueue"));
  }
  struct kevent changes[2];
  EV_SET(&changes[0], static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  EV_SET(&changes[1], static_cast<uintptr_t>(err_read.get()), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  // ESRCH: the script has already ended; waitpid below collects it.
  (void)::kevent(queue.get(), changes, 2, nullptr, 0, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + kTrashLimit;
  std::string errors;
  bool exited = false;
  bool pipe_open = true;
  int status = 0;
  while (!exited || pipe_open) {
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && !pipe_open) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(left_ns / 1'000'000'000), static_cast<long>(left_ns % 1'000'000'000)};
    struct kevent ev;
    const int n = ::kevent(queue.get(), nullptr, 0, &ev, 1, &wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && ev.filter == EVFILT_READ) pipe_open = drain(err_read.get(), errors);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return unexpected("Finder did not answer within " + std::to_string(kTrashLimit.count()) + " s");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string what = trimmed(std::move(errors));
  if (what.empty()) {
    what = WIFEXITED(status) ? "osascript exit status " + std::to_string(WEXITSTATUS(status))
                             : "osascript ended by signal " + std::to_string(WTERMSIG(status));
  }
  return unexpected(std::move(what));
}

std::filesystem::path home_trash_dir() {
  return home_dir().value_or("/") / ".Trash";
}

}  // namespace tolvane::platform
