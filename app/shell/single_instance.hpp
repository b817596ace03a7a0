// The single-instance guard: one running application per user. The first start listens on a local
// socket named after the application's identifier; a later start connects to it, hands over its
// arguments and working folder, and ends with exit code 0 before it makes any window or icon. The
// running instance then brings its settings window forward.
//
// The socket's usual place is /tmp, which every user shares, so the guard trusts nothing there:
// - The socket is made with mode 0600, and only a socket owned by this user is ever connected to or
//   removed. A file, a link, a folder or another user's socket in its place is left alone, and the
//   same name in a folder private to the user is used instead: $XDG_RUNTIME_DIR when it is a folder
//   of ours that nobody else can write, else a 0700 folder of our own inside the configuration
//   folder.
// - A socket of ours is removed only when connecting to it is refused (nobody listens: a crash left
//   it), and only if it is still the same file; a lock file in the private folder (flock) makes two
//   first starts settle on one instance.
// - The listener drops every peer of another user (SO_PEERCRED); root passes the file's 0600, not
//   this. A hand-over is capped in size (kHandOverMaxBytes) and time (kHandOverTimeLimit); one that
//   is too large, too slow or malformed is dropped and the instance runs on.
// - Every step acts through a descriptor of the folder checked once (fstatat, unlinkat, and the
//   socket's address taken through /proc/self/fd), so a folder swapped after the check is not
//   followed, and a long configuration path does not run into the socket address's 108 bytes.
//
// Nothing here uses the toolkit: the listener is a thread of its own, and the callback runs on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/expected.hpp"

namespace tolvane::shell {

// Largest hand-over accepted, in bytes: the arguments and the folder of a start from a desktop
// launcher or a shell fit many times over; a larger one is dropped unread.
inline constexpr std::size_t kHandOverMaxBytes = 64 * 1024;
// How long a hand-over may take, from the connection to its last byte (the running instance), and
// to its acknowledgement (the second start).
inline constexpr std::chrono::milliseconds kHandOverTimeLimit{2000};
// How long a start waits for another start to finish its own check of the socket.
inline constexpr std::chrono::milliseconds kGuardLockLimit{10'000};

// What a second start hands over. Arguments are bytes: they need not be UTF-8.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;

  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// The wire form: "TSI1", the total length (u32, big-endian), the count of arguments (u32), each
// argument as a u32 length and its bytes, then the folder the same way. A hand-over that would pass
// kHandOverMaxBytes is sent without its arguments (the running instance ignores them).
std::string encode_hand_over(const HandOver& h);
// The hand-over in `bytes`, which must be exactly one message; none for anything else.
std::optional<HandOver> decode_hand_over(std::string_view bytes);

struct GuardOptions {
  // The usual place: "/tmp/{identifier}_si.sock".
  std::filesystem::path socket_path;
  // $XDG_RUNTIME_DIR, when set.
  std::optional<std::filesystem::path> runtime_dir;
  // The private folder made inside the configuration folder when there is no usable runtime folder.
  std::filesystem::path config_private_dir;
  std::chrono::milliseconds hand_over_limit = kHandOverTimeLimit;
  std::chrono::milliseconds lock_limit = kGuardLockLimit;
};

// The running instance's end of the guard.
class SingleInstance {
 public:
  using OnSecondStart = std::function<void(HandOver)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread; `on_second` runs on it for each accepted hand-over.
  void listen(OnSecondStart on_second);

  // Stops the listener and removes the socket file if it is still the one this instance made.
  // Idempotent; also run by the destructor. Errors are ignored.
  void close();

  // Where the socket is, for messages and tests.
  const std::filesystem::path& socket_path() const;

  struct State;

 private:
  friend struct GuardAccess;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The second start's outcome: the running instance has the hand-over.
struct HandedOver {
  bool acknowledged = false;  // the instance confirmed it within the time limit
};

using GuardOutcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

// Becomes the running instance (listening, not yet delivering: call listen()) or hands `mine` over
// to the one that runs. An error when neither is possible: the socket's place is taken by something
// that is not ours in the private folder too, the lock is held past the limit, or the system refuses.
Expected<GuardOutcome, std::string> acquire_single_instance(const GuardOptions& options, const HandOver& mine);

// The options for this process: the socket under /tmp named after `identifier`, $XDG_RUNTIME_DIR,
// and "instance" inside `config_dir`.
GuardOptions default_guard_options(std::string_view socket_path, const std::filesystem::path& config_dir);

}  // namespace tolvane::shell
