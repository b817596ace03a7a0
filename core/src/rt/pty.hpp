// Programs on pseudo-terminals: the spawn, the size, and the end of the program and of everything
// it started.
//
// Invariants:
// - The master descriptor is close-on-exec from the moment it exists; the terminal side is opened
//   close-on-exec too and reaches only the child, as its standard input, output and error.
// - The child is a session leader with the terminal as its controlling terminal. Between fork and
//   exec it calls only async-signal-safe functions (argv and envp are built before the fork): it
//   changes to the working folder (before its standard descriptors are replaced, so that a folder
//   descriptor on 0, 1 or 2 still counts), resets every signal to its default disposition with an
//   empty mask, marks every descriptor above 2 close-on-exec and execs.
// - A program that cannot be started (missing, not executable, a working folder that cannot be
//   entered) is an error of `spawn_pty`, reported through a close-on-exec pipe, never a terminal
//   whose program exits 127.
// - The child is reaped only through its own pid (never waitpid(-1)); once reaped its status is
//   kept, and no signal is sent to its number again (the number may belong to someone else by
//   then). Group signals go only to a group id above 1.
#pragma once

#include "rt/expected.hpp"
#include "rt/owned_fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::rt {

struct PtySize {
  std::uint16_t rows = 32;
  std::uint16_t cols = 120;
};

struct PtyCommand {
  // An absolute path, or a name looked up in the PATH of the child's environment.
  std::string program;
  // The arguments after the program's name (argv[0] is `program`).
  std::vector<std::string> args;
  // Variables set for the child over the agent's own environment (same name: this value wins).
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; empty keeps the agent's.
  std::string cwd;
  // The working folder as an open descriptor (O_PATH is enough), borrowed for the call; when set
  // the child changes into it (fchdir) instead of going to `cwd` by name, and `cwd` only names the
  // folder in an error. A folder checked by path and opened without links starts the program
  // exactly there. The descriptor never reaches the program (see the file comment).
  int cwd_fd = -1;
  PtySize size;
};

struct SpawnError {
  std::string stage;  // what failed: "open pseudo-terminal", "fork", "chdir", "exec", ...
  int code = 0;       // errno
  // "{stage}: {system text}", e.g. "exec /bin/nosuch: No such file or directory".
  std::string message() const;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code, when the program exited
  std::optional<int> signal;  // the signal that ended it, when one did
};

// The program on the terminal. Thread-safe: every member may be called from any thread; waiting,
// reaping and signalling are serialised, so a signal never reaches a reaped number.
class PtyChild {
 public:
  PtyChild() = default;
  explicit PtyChild(pid_t pid);
  // A child still running is left to run (only kill_group or kill_session end it) and reaped once it
  // ends, on a thread of its own.
  ~PtyChild();
  PtyChild(PtyChild&&) noexcept;
  PtyChild& operator=(PtyChild&&) noexcept;

  pid_t pid() const;

  // The status once the child has ended (reaped at the first call that finds it ended, then kept),
  // or nothing while it runs. Never blocks.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended. Not on an executor thread.
  ExitStatus wait();

  // `sig` to the child's process group (its pid: it leads its own session). False when reaped
  // already, when the group id is not above 1, or when the system refuses.
  bool signal_group(int sig);
  bool kill_group();    // SIGKILL
  bool hangup_group();  // SIGHUP, then SIGCONT so that stopped members see it
  // SIGKILL to every process still in the child's session, background jobs in process groups of
  // their own included (what a shell with job control starts). Returns how many were signalled.
  // Linux reads /proc; elsewhere this is the group kill.
  int kill_session();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

struct Pty {
  OwnedFd master;  // read and write the program's terminal here
  PtyChild child;
};

// Opens a pseudo-terminal pair of `cmd.size`, starts `cmd` on its terminal side and returns the
// master and the child. Blocks only until the child has exec'd or failed.
Expected<Pty, SpawnError> spawn_pty(const PtyCommand& cmd);

// New size for the terminal (TIOCSWINSZ on the master); the program gets SIGWINCH. errno on failure.
Expected<void, int> resize_pty(int master, PtySize size);

// A second, close-on-exec descriptor for the same master (say, one end to read and one to write).
Expected<OwnedFd, int> dup_cloexec(int fd);

// One read from the master: bytes read, 0 at the end (the terminal side closed by every process:
// Linux reports that as EIO), or errno. Retries EINTR.
Expected<std::size_t, int> pty_read(int master, char* buf, std::size_t len);

// Writes all of `bytes`, retrying short writes and EINTR; errno on failure.
Expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace tolvane::rt
