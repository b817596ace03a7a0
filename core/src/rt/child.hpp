// Child processes: start a program with a clean slate, kill its whole process group, and learn how
// it ended without ever reaping a process that is not ours.
//
// Invariants:
// - The child runs in a process group of its own (or a session of its own, which also makes a
//   group), with standard input on /dev/null, standard output and standard error on two pipes whose
//   read ends the agent holds (non-blocking, close-on-exec), an empty signal mask, every signal at
//   its default action, and no descriptor above 2. (glibc's posix_spawn leaves its own two internal
//   signals, 32 and 33, ignored; programs built on glibc cannot use them anyway.)
// - The exit is observed without reaping (waitid with WNOWAIT): the zombie holds the process id,
//   and with it the group id, until the handle lets go, so `kill_group` can never hit a process that
//   merely reuses the number. No code here calls waitpid(-1) or touches SIGCHLD.
// - Dropping the handle of a child that is still running kills its group first; the zombie is
//   always reaped, at once when the child has exited, else on the blocking pool as soon as the kill
//   has taken effect.
// - The exit is awaited through a pidfd registered with the runtime (readable at exit); a thread
//   per child is the fallback where the kernel has no pidfd_open.
#pragma once

#include "rt/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane::rt {

class PipeReader;

// What to start. The program is not looked up in PATH: give its absolute path (a relative one is
// taken from the child's working folder).
struct ChildSpec {
  std::string program;
  // The whole argument vector, argv[0] included; empty means { program }.
  std::vector<std::string> argv;
  // The complete environment, one "NAME=value" text each; nothing is inherited implicitly.
  std::vector<std::string> env;
  // The working folder; empty keeps the agent's.
  std::string cwd;
  // The working folder as an open descriptor (O_PATH is enough), borrowed for the call; when set it
  // takes the place of `cwd`. A folder checked by path and opened without links starts the child
  // exactly there, whatever the path names by the time the child runs. The descriptor never
  // reaches the program: the child changes into it first and closes everything above 2.
  int cwd_fd = -1;
  // A session of its own instead of only a process group: the child then has no controlling
  // terminal, so nothing it starts can open /dev/tty or push input into the agent's terminal.
  // The session's id, its group's id and the child's process id are the same number.
  bool new_session = false;
  // False sends standard output and standard error to /dev/null instead of pipes.
  bool capture_output = true;
};

// How a child ended. Exactly one of the two is set after a successful wait; neither when the wait
// itself failed.
struct ChildExit {
  std::optional<int> code;    // exited normally with this status (0 to 255)
  std::optional<int> signal;  // ended by this signal

  bool operator==(const ChildExit&) const = default;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group when the child still runs, and reaps (see the file comment).
  ~ChildProcess();

  // False for a default-constructed or moved-from handle.
  bool valid() const { return state_ != nullptr; }

  // The child's process id, which is also its process group id (> 1).
  pid_t pid() const;

  // The read ends of standard output and standard error, once each; an invalid reader after the
  // first call, or when output was not captured. The reader may outlive this handle.
  PipeReader take_stdout();
  PipeReader take_stderr();

  // Waits until the child has ended; the result is kept, so later calls return it at once.
  // Cancellable (per-operation cancellation): throws system_error(operation_aborted) and can be
  // called again. One wait at a time. The handle may be moved while a wait is pending (the state
  // is shared), and dropping it then kills and reaps; the pending wait ends with the exit.
  boost::asio::awaitable<ChildExit> wait();

  // For plain threads, never executor threads: waits at most `limit` (none: forever); nullopt
  // when the child still runs at the limit.
  std::optional<ChildExit> wait_blocking(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The exit when it has already happened, without waiting.
  std::optional<ChildExit> try_wait();

  // SIGKILL to the whole process group and to the child itself; errors are ignored (the child
  // may be gone). Safe at any time while the handle lives, from any thread: the group id cannot
  // have been reused. Processes that left the group (setsid, setpgid) are out of its reach.
  void kill_group();

  // Kills (when still running) and reaps now rather than at destruction; the handle becomes invalid.
  void release();

  struct State;

 private:
  friend Expected<ChildProcess, std::error_code> spawn_child(const ChildSpec& spec);
  explicit ChildProcess(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// Starts the child. Fails with the system's error when the pipes cannot be made, the program is
// missing or cannot be executed (ENOENT, EACCES, ENOEXEC...), the working folder cannot be entered,
// or the exit cannot be watched; no child is left running after a failure.
Expected<ChildProcess, std::error_code> spawn_child(const ChildSpec& spec);

// The agent's own environment, as "NAME=value" texts.
std::vector<std::string> current_environment();

// True when `env` holds the variable `name` (even with an empty value).
bool has_variable(const std::vector<std::string>& env, std::string_view name);

// Sets `name` to `value` in `env`, replacing every earlier setting of it.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value);

namespace detail {
// Tests only: watch exits with a thread per child even where pidfd_open works.
void force_thread_exit_watch(bool on);
}  // namespace detail

}  // namespace tolvane::rt
