#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "rt/owned_fd.hpp"

namespace tolvane::shell {
namespace {

using rt::OwnedFd;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kMagic = "TSI1";
constexpr char kAck = 'K';
// Pending connections the listener keeps; more wait in their connect() (or fail) until it accepts.
constexpr int kBacklog = 16;
// How often a start looks at a lock another start holds.
constexpr std::chrono::milliseconds kLockPoll{10};
// Rounds of "connect, else remove the stale socket, else bind" before giving up: each round only
// repeats when another start changed the socket in between.
constexpr int kAcquireRounds = 8;

std::string errno_text(int e) { return std::generic_category().message(e); }

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads exactly `n` bytes; false on end of stream, error or time-out.
bool read_exact(int fd, char* buf, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) {
      buf += r;
      n -= static_cast<std::size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// A folder and a name in it, the folder held open: every later step goes through the descriptor.
struct Place {
  OwnedFd dir;
  std::string name;
  fs::path shown;  // for messages

  // The name's address for bind and connect, reached through the descriptor (Linux's /proc).
  std::optional<sockaddr_un> address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + name;
    if (path.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
  }
};

// Opens `folder` (following links in its path: the user chose it) and keeps it open.
Expected<OwnedFd, std::string> open_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected("cannot open " + folder.string() + ": " + errno_text(errno));
  return OwnedFd(fd);
}

// A folder only this user can change: ours, and not writable by group or others.
bool private_folder(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The private folder: $XDG_RUNTIME_DIR when it is one, else "instance" in the configuration folder,
// made 0700 when missing (with the configuration folder and its parents).
Expected<OwnedFd, std::string> open_private_folder(const GuardOptions& o) {
  if (o.runtime_dir && o.runtime_dir->is_absolute()) {
    auto fd = open_folder(*o.runtime_dir);
    if (fd && private_folder(fd->get())) return std::move(*fd);
  }
  const fs::path& dir = o.config_private_dir;
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return unexpected("cannot create " + partial.string() + ": " + errno_text(errno));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected("cannot open " + dir.string() + ": " + errno_text(errno));
  OwnedFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())
    return unexpected(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return unexpected("cannot make " + dir.string() + " private: " + errno_text(errno));
  return owned;
}

// What is at a place now.
enum class Found { nothing, our_socket, other };

struct Entry {
  Found found = Found::nothing;
  dev_t dev = 0;
  ino_t ino = 0;
};

Expected<Entry, std::string> look(const Place& p) {
  struct stat st{};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry{};
    return unexpected("cannot look at " + p.shown.string() + ": " + errno_text(errno));
  }
  const bool ours = S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
  return Entry{ours ? Found::our_socket : Found::other, st.st_dev, st.st_ino};
}

Expected<Place, std::string> place_in(const fs::path& folder, const std::string& name) {
  auto dir = open_folder(folder);
  if (!dir) return unexpected(std::move(dir).error());
  return Place{std::move(*dir), name, folder / name};
}

// Takes the lock file in the private folder, waiting at most `limit` for another start.
Expected<OwnedFd, std::string> take_lock(int private_dir, const std::string& name, std::chrono::milliseconds limit) {
  const std::string lock_name = name + ".lock";
  const int fd = ::openat(private_dir, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return unexpected("cannot open the lock " + lock_name + ": " + errno_text(errno));
  OwnedFd lock(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return unexpected("the lock " + lock_name + " is not a file of this user");
  const auto deadline = Clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return unexpected("cannot lock " + lock_name + ": " + errno_text(errno));
    if (Clock::now() >= deadline) return unexpected("another start holds " + lock_name);
    std::this_thread::sleep_for(kLockPoll);
  }
  return lock;
}

enum class Connect { handed_over, refused, not_ours, failed };

struct ConnectResult {
  Connect kind = Connect::failed;
  HandedOver handed;
  std::string error;
};

ConnectResult hand_over_to(const Place& p, const HandOver& mine, std::chrono::milliseconds limit) {
  auto address = p.address();
  if (!address) return {Connect::failed, {}, "the socket's folder cannot be reached by address"};
  // Blocking for the connect, so that a full backlog (a busy instance, not a gone one) is waited
  // for, up to the limit (SO_SNDTIMEO bounds a local connect's wait).
  OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return {Connect::failed, {}, "socket: " + errno_text(errno)};
  const auto deadline = Clock::now() + limit;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (r != 0 && errno == EINTR && Clock::now() < deadline);
  if (r != 0) {
    const int e = errno;
    if (e == ECONNREFUSED) return {Connect::refused, {}, {}};
    if (e == EAGAIN) return {Connect::failed, {}, p.shown.string() + " does not answer"};
    return {Connect::failed, {}, "cannot connect to " + p.shown.string() + ": " + errno_text(e)};
  }
  // The file was ours when looked at; the listener behind it must be too.
  auto uid = peer_uid(s.get());
  if (!uid || *uid != ::geteuid()) return {Connect::not_ours, {}, {}};
  ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
  HandedOver out;
  if (write_all(s.get(), encode_hand_over(mine), deadline)) {
    char ack = 0;
    out.acknowledged = read_exact(s.get(), &ack, 1, deadline) && ack == kAck;
  }
  return {Connect::handed_over, out, {}};
}

// Binds a new socket at the place with mode 0600. EADDRINUSE when another start was quicker.
Expected<OwnedFd, int> bind_at(const Place& p) {
  auto address = p.address();
  if (!address) return unexpected(ENAMETOOLONG);
  OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return unexpected(errno);
  // The socket file takes its mode from the umask; no one else may even connect. Other threads that
  // create files meanwhile only get stricter modes.
  const mode_t old = ::umask(0177);
  const int r = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int e = errno;
  ::umask(old);
  if (r != 0) return unexpected(e);
  if (::listen(s.get(), kBacklog) != 0) {
    const int le = errno;
    ::unlinkat(p.dir.get(), p.name.c_str(), 0);
    return unexpected(le);
  }
  return s;
}

}  // namespace

std::string encode_hand_over(const HandOver& h) {
  auto build = [](const std::vector<std::string>& args, std::string_view cwd) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(args.size()));
    for (const auto& a : args) {
      put_u32(body, static_cast<std::uint32_t>(a.size()));
      body += a;
    }
    put_u32(body, static_cast<std::uint32_t>(cwd.size()));
    body += cwd;
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(kMagic.size() + 4 + body.size()));
    return out + body;
  };
  std::string out = build(h.args, h.cwd);
  if (out.size() > kHandOverMaxBytes) out = build({}, h.cwd);
  if (out.size() > kHandOverMaxBytes) out = build({}, {});
  return out;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  if (bytes.size() > kHandOverMaxBytes || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view in = bytes.substr(kMagic.size());
  std::uint32_t total = 0, count = 0;
  if (!get_u32(in, total) || total != bytes.size() || !get_u32(in, count)) return std::nullopt;
  // Each argument takes at least its 4-byte length: a count past that cannot be honest.
  if (count > in.size() / 4) return std::nullopt;
  HandOver h;
  h.args.resize(count);
  for (auto& a : h.args)
    if (!get_bytes(in, a)) return std::nullopt;
  if (!get_bytes(in, h.cwd) || !in.empty()) return std::nullopt;
  return h;
}

struct SingleInstance::State {
  Place place;
  OwnedFd listener;
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::milliseconds hand_over_limit{};
  OwnedFd wake_read, wake_write;
  std::thread thread;
  std::mutex close_mutex;
  bool closed = false;

  void serve(const OnSecondStart& on_second);
  void take_one(const OnSecondStart& on_second);
};

struct GuardAccess {
  static std::unique_ptr<SingleInstance> make(std::unique_ptr<SingleInstance::State> s) {
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(s)));
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() { close(); }

const fs::path& SingleInstance::socket_path() const { return state_->place.shown; }

void SingleInstance::listen(OnSecondStart on_second) {
  std::lock_guard lock(state_->close_mutex);
  if (state_->closed || state_->thread.joinable()) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  state_->wake_read.reset(pipe_fds[0]);
  state_->wake_write.reset(pipe_fds[1]);
  State* s = state_.get();
  state_->thread = std::thread([s, cb = std::move(on_second)] { s->serve(cb); });
}

void SingleInstance::close() {
  std::lock_guard lock(state_->close_mutex);
  if (state_->closed) return;
  state_->closed = true;
  if (state_->thread.joinable()) {
    const char stop = 1;
    (void)!::write(state_->wake_write.get(), &stop, 1);
    state_->thread.join();
  }
  state_->listener.reset();
  // Only the file this instance made: another start may have put its own there since.
  struct stat st{};
  const Place& p = state_->place;
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == state_->dev && st.st_ino == state_->ino)
    ::unlinkat(p.dir.get(), p.name.c_str(), 0);
}

void SingleInstance::State::serve(const OnSecondStart& on_second) {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) take_one(on_second);
  }
}

void SingleInstance::State::take_one(const OnSecondStart& on_second) {
  const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  OwnedFd peer(fd);
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) return;  // another user: dropped unread
  const auto deadline = Clock::now() + hand_over_limit;
  char head[8];
  if (!read_exact(fd, head, sizeof head, deadline)) return;
  std::string_view h(head, sizeof head);
  if (h.substr(0, kMagic.size()) != kMagic) return;
  h.remove_prefix(kMagic.size());
  std::uint32_t total = 0;
  get_u32(h, total);
  if (total < sizeof head + 4 || total > kHandOverMaxBytes) return;
  std::string message(head, sizeof head);
  message.resize(total);
  if (!read_exact(fd, message.data() + sizeof head, total - sizeof head, deadline)) return;
  auto handed = decode_hand_over(message);
  if (!handed) return;
  const char ack = kAck;
  (void)write_all(fd, std::string_view(&ack, 1), deadline);
  peer.reset();
  on_second(std::move(*handed));
}

Expected<GuardOutcome, std::string> acquire_single_instance(const GuardOptions& o, const HandOver& mine) {
  const std::string name = o.socket_path.filename().string();
  if (name.empty() || !o.socket_path.has_parent_path())
    return unexpected("no place for the single-instance socket: " + o.socket_path.string());
  auto private_dir = open_private_folder(o);
  if (!private_dir) return unexpected(std::move(private_dir).error());
  auto lock = take_lock(private_dir->get(), name, o.lock_limit);
  if (!lock) return unexpected(std::move(lock).error());

  auto usual = place_in(o.socket_path.parent_path(), name);
  if (!usual) return unexpected(std::move(usual).error());
  bool fallen_back = false;
  Place place = std::move(*usual);

  // Not ours: never connected to or removed. The same name in the private folder instead.
  auto fall_back = [&]() -> Expected<void, std::string> {
    if (fallen_back) return unexpected(place.shown.string() + " is taken by something that is not this user's socket");
    const int dup = ::fcntl(private_dir->get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return unexpected("dup: " + errno_text(errno));
    std::error_code ec;
    const fs::path shown = fs::read_symlink("/proc/self/fd/" + std::to_string(dup), ec);
    place = Place{OwnedFd(dup), name, (ec ? fs::path("(private folder)") : shown) / name};
    fallen_back = true;
    return {};
  };

  for (int round = 0; round < kAcquireRounds; ++round) {
    auto entry = look(place);
    if (!entry) return unexpected(std::move(entry).error());
    if (entry->found == Found::other) {
      if (auto moved = fall_back(); !moved) return unexpected(std::move(moved).error());
      continue;
    }
    if (entry->found == Found::our_socket) {
      auto r = hand_over_to(place, mine, o.hand_over_limit);
      if (r.kind == Connect::handed_over) return GuardOutcome(r.handed);
      if (r.kind == Connect::failed) return unexpected(std::move(r.error));
      if (r.kind == Connect::not_ours) {
        if (auto moved = fall_back(); !moved) return unexpected(std::move(moved).error());
        continue;
      }
      // Refused: nobody listens, a crashed instance left it. Removed only if it is still that file.
      auto again = look(place);
      if (again && again->found == Found::our_socket && again->dev == entry->dev && again->ino == entry->ino)
        ::unlinkat(place.dir.get(), place.name.c_str(), 0);
      continue;
    }
    auto bound = bind_at(place);
    if (!bound) {
      if (bound.error() == EADDRINUSE) continue;  // another start was quicker: look again
      return unexpected("cannot listen on " + place.shown.string() + ": " + errno_text(bound.error()));
    }
    auto made = look(place);
    if (!made || made->found != Found::our_socket) return unexpected("the socket " + place.shown.string() + " vanished");
    auto state = std::make_unique<SingleInstance::State>();
    state->place = std::move(place);
    state->listener = std::move(*bound);
    state->dev = made->dev;
    state->ino = made->ino;
    state->hand_over_limit = o.hand_over_limit;
    return GuardOutcome(GuardAccess::make(std::move(state)));
  }
  return unexpected("the single-instance socket " + place.shown.string() + " keeps changing");
}

GuardOptions default_guard_options(std::string_view socket_path, const fs::path& config_dir) {
  GuardOptions o;
  o.socket_path = fs::path(std::string(socket_path));
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') o.runtime_dir = fs::path(run);
  o.config_private_dir = config_dir / "instance";
  return o;
}

}  // namespace tolvane::shell
