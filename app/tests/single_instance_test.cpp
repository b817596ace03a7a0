// The single-instance guard on real sockets in temporary folders: the hand-over and its wire form,
// what is left alone in the socket's place, a stale socket, hand-overs that abuse the listener,
// two first starts at once (separate processes), and peers and sockets of another user (the guard
// run as uid 65534 with setpriv; root only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

extern char** environ;

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;
using Clock = std::chrono::steady_clock;

// ---- The wire form ----

TEST(HandOver, RoundTripsAnyBytes) {
  const HandOver cases[] = {
      {{}, ""},
      {{"tolvane-assistant"}, "/home/me"},
      {{"tolvane-assistant", "--hidden", std::string("a\0b", 3), "\xff\xfe", ""}, "/tmp/空 格"},
  };
  for (const auto& h : cases) {
    const auto wire = encode_hand_over(h);
    auto back = decode_hand_over(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
  }
}

TEST(HandOver, AnythingButOneWholeMessageReadsAsNothing) {
  const std::string good = encode_hand_over({{"a", "bc"}, "/x"});
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(decode_hand_over(good.substr(0, cut))) << "cut at " << cut;
  EXPECT_FALSE(decode_hand_over(good + "x")) << "a byte past the end";
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_FALSE(decode_hand_over(bad_magic));
  // The count claims more arguments than the bytes could hold.
  std::string lying = good;
  lying[8] = '\x7f';
  EXPECT_FALSE(decode_hand_over(lying));
  // An argument's length past the end.
  std::string long_arg = good;
  long_arg[12] = '\x7f';
  EXPECT_FALSE(decode_hand_over(long_arg));
  EXPECT_FALSE(decode_hand_over(std::string(kHandOverMaxBytes + 1, 'T')));
  EXPECT_FALSE(decode_hand_over("garbage, not a hand-over"));
}

TEST(HandOver, TooLargeIsSentWithoutItsArguments) {
  HandOver big{{std::string(kHandOverMaxBytes, 'x'), "--hidden"}, "/home/me"};
  const auto wire = encode_hand_over(big);
  EXPECT_LE(wire.size(), kHandOverMaxBytes);
  auto back = decode_hand_over(wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->args.empty());
  EXPECT_EQ(back->cwd, "/home/me");
}

// ---- The guard in this process ----

struct Received {
  std::mutex mutex;
  std::vector<HandOver> list;

  SingleInstance::OnSecondStart callback() {
    return [this](HandOver h) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(h));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
  HandOver at(std::size_t i) {
    std::lock_guard lock(mutex);
    return list.at(i);
  }
};

struct Folders {
  TempDir tmp;
  fs::path shared() const { return tmp / "shared"; }
  fs::path socket() const { return shared() / "com_x_si.sock"; }
  fs::path config() const { return tmp / "config"; }
  fs::path private_socket() const { return config() / "instance" / "com_x_si.sock"; }

  Folders() { fs::create_directories(shared()); }

  GuardOptions options(std::chrono::milliseconds limit = kHandOverTimeLimit) const {
    GuardOptions o;
    o.socket_path = socket();
    o.config_private_dir = config() / "instance";
    o.hand_over_limit = limit;
    return o;
  }
};

std::unique_ptr<SingleInstance> primary(const GuardOptions& o) {
  auto got = acquire_single_instance(o, {{"first"}, "/"});
  if (!got) {
    ADD_FAILURE() << got.error();
    return nullptr;
  }
  if (!std::holds_alternative<std::unique_ptr<SingleInstance>>(*got)) {
    ADD_FAILURE() << "handed over instead of running";
    return nullptr;
  }
  return std::get<std::unique_ptr<SingleInstance>>(std::move(*got));
}

std::optional<HandedOver> second(const GuardOptions& o, const HandOver& h) {
  auto got = acquire_single_instance(o, h);
  if (!got) {
    ADD_FAILURE() << got.error();
    return std::nullopt;
  }
  if (auto* handed = std::get_if<HandedOver>(&*got)) return *handed;
  ADD_FAILURE() << "became a second running instance";
  return std::nullopt;
}

struct stat lstat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(SingleInstance, ASecondStartHandsOverAndTheFirstGetsItAll) {
  Folders f;
  auto first = primary(f.options());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_path(), f.socket());
  const struct stat st = lstat_of(f.socket());
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "nobody else may connect";
  EXPECT_EQ(st.st_uid, ::geteuid());
  Received got;
  first->listen(got.callback());

  const HandOver mine{{"tolvane-assistant", "--hidden", "\xff"}, "/some/where"};
  auto handed = second(f.options(), mine);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->acknowledged);
  ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));
  EXPECT_EQ(got.at(0), mine);
  // Without arguments too.
  handed = second(f.options(), {{}, ""});
  ASSERT_TRUE(handed);
  ASSERT_TRUE(wait_until([&] { return got.size() == 2; }));

  first->close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.socket()))) << "removed at exit";
  first->close();  // once
}

TEST(SingleInstance, WhatIsNotOurSocketIsLeftAloneAndThePrivateFolderUsed) {
  struct Case {
    const char* name;
    std::function<void(const Folders&)> make;
  };
  auto live_elsewhere = std::make_shared<std::unique_ptr<SingleInstance>>();
  auto live_received = std::make_shared<Received>();
  const Case cases[] = {
      {"a file", [](const Folders& f) { testing::write_file(f.socket(), "precious"); }},
      {"a folder", [](const Folders& f) { fs::create_directory(f.socket()); }},
      {"a FIFO", [](const Folders& f) { ASSERT_EQ(::mkfifo(f.socket().c_str(), 0600), 0); }},
      {"a dangling link", [](const Folders& f) { fs::create_symlink(f.tmp / "nowhere", f.socket()); }},
      {"a link to a file", [](const Folders& f) {
         testing::write_file(f.tmp / "target", "precious");
         fs::create_symlink(f.tmp / "target", f.socket());
       }},
      {"a link to a live socket of ours", [&](const Folders& f) {
         GuardOptions o = f.options();
         o.socket_path = f.tmp / "elsewhere.sock";
         o.config_private_dir = f.tmp / "elsewhere-private";
         *live_elsewhere = primary(o);
         ASSERT_TRUE(*live_elsewhere);
         (*live_elsewhere)->listen(live_received->callback());
         fs::create_symlink(o.socket_path, f.socket());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    ASSERT_NO_FATAL_FAILURE(c.make(f));
    const struct stat before = lstat_of(f.socket());
    auto first = primary(f.options());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->socket_path().filename(), f.socket().filename());
    EXPECT_EQ(fs::canonical(first->socket_path().parent_path()), fs::canonical(f.config() / "instance"));
    const struct stat folder = lstat_of(f.config() / "instance");
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // A second start finds the instance there too.
    Received got;
    first->listen(got.callback());
    auto handed = second(f.options(), {{"again"}, "/"});
    ASSERT_TRUE(handed);
    EXPECT_TRUE(wait_until([&] { return got.size() == 1; }));
    first->close();
    const struct stat after = lstat_of(f.socket());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(testing::read_file(f.socket()), "precious");
    }
    if (fs::exists(f.tmp / "target")) {
      EXPECT_EQ(testing::read_file(f.tmp / "target"), "precious");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.private_socket())));
  }
  EXPECT_EQ(live_received->size(), 0u) << "nothing was handed to the socket behind the link";
}

TEST(SingleInstance, TheRuntimeFolderIsUsedOnlyWhenPrivate) {
  Folders f;
  testing::write_file(f.socket(), "not a socket");
  const fs::path run = f.tmp / "run";
  fs::create_directory(run);
  GuardOptions o = f.options();
  o.runtime_dir = run;
  ::chmod(run.c_str(), 0700);
  {
    auto first = primary(o);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->socket_path(), fs::canonical(run) / f.socket().filename());
    EXPECT_TRUE(fs::exists(run / "com_x_si.sock.lock"));
  }
  ::chmod(run.c_str(), 0770);  // others could put their own socket there
  {
    auto first = primary(o);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::canonical(first->socket_path().parent_path()), fs::canonical(f.config() / "instance"));
  }
  o.runtime_dir = "relative/run";
  {
    auto first = primary(o);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::canonical(first->socket_path().parent_path()), fs::canonical(f.config() / "instance"));
  }
}

// A socket file nobody listens on, as a crash leaves it.
void make_stale_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::chmod(p.c_str(), 0600);
  ::close(fd);
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
  Folders f;
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(f.socket()));
  auto first = primary(f.options());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_path(), f.socket()) << "the usual place, not the private folder";
  Received got;
  first->listen(got.callback());
  ASSERT_TRUE(second(f.options(), {{"x"}, "/"}));
  EXPECT_TRUE(wait_until([&] { return got.size() == 1; }));
}

TEST(SingleInstance, CloseLeavesAFileThatReplacedTheSocket) {
  Folders f;
  auto first = primary(f.options());
  ASSERT_TRUE(first);
  fs::remove(f.socket());
  testing::write_file(f.socket(), "someone else's");
  first->close();
  EXPECT_EQ(testing::read_file(f.socket()), "someone else's");
}

int connect_raw(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the peer closes `fd` (true), reading and dropping whatever comes; false at the limit.
bool closed_by_peer(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
  }
}

TEST(SingleInstance, AbusiveHandOversAreDroppedAndTheInstanceRunsOn) {
  Folders f;
  const auto limit = 400ms;
  auto first = primary(f.options(limit));
  ASSERT_TRUE(first);
  Received got;
  first->listen(got.callback());
  const std::string valid = encode_hand_over({{"x"}, "/"});

  struct Case {
    const char* name;
    std::string bytes;
    bool then_close;  // the client closes after sending (else it holds the connection open)
  };
  std::string oversized = valid.substr(0, 4) + std::string("\x7f\xff\xff\xff", 4);
  std::string trailing = valid;
  trailing[7] = static_cast<char>(trailing[7] + 1);  // claims one byte more than comes
  const Case cases[] = {
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a length past the cap", oversized + std::string(1000, 'x'), false},
      {"half a hand-over, then silence", valid.substr(0, valid.size() / 2), false},
      {"nothing at all", "", false},
      {"a length the bytes do not reach", trailing, false},
      {"a malformed body", valid.substr(0, 8) + std::string(valid.size() - 8, '\xff'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_raw(f.socket());
    ASSERT_GE(fd, 0);
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.then_close) ::shutdown(fd, SHUT_WR);
    std::string answer;
    EXPECT_TRUE(closed_by_peer(fd, limit * 10, &answer)) << "the instance drops the connection";
    EXPECT_EQ(answer, "") << "and acknowledges nothing";
    ::close(fd);
  }
  // Still running and listening.
  auto handed = second(f.options(limit), {{"after"}, "/"});
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->acknowledged);
  ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));
  EXPECT_EQ(got.at(0).args, std::vector<std::string>{"after"});
}

TEST(SingleInstance, ALongPathIsReachedThroughTheFolder) {
  // Past the socket address's 108 bytes: reached through /proc/self/fd.
  Folders f;
  fs::path deep = f.tmp.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  fs::create_directories(deep);
  GuardOptions o = f.options();
  o.socket_path = deep / "com_x_si.sock";
  ASSERT_GT(o.socket_path.string().size(), 108u);
  auto first = primary(o);
  ASSERT_TRUE(first);
  Received got;
  first->listen(got.callback());
  ASSERT_TRUE(second(o, {{"long"}, "/"}));
  EXPECT_TRUE(wait_until([&] { return got.size() == 1; }));
}

// ---- Other processes ----

// A probe process with its standard input and output on pipes.
class Probe {
 public:
  explicit Probe(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~Probe() {
    end_input();
    if (pid_ > 0 && !status_) {
      if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(stdout_);
  }

  // The next line of output, or none at the limit.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void end_input() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const bool done = wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    return done ? status_ : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

std::vector<std::string> probe_args(const Folders& f, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {INSTANCE_PROBE_PATH, "--socket", f.socket().string(), "--private",
                                (f.config() / "instance").string()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(SingleInstance, TwoFirstStartsAtOnceSettleOnOne) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Folders f;
    if (round % 2 == 1) {
      ASSERT_NO_FATAL_FAILURE(make_stale_socket(f.socket()));
    }
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 6; ++i) probes.push_back(std::make_unique<Probe>(probe_args(f, {"p" + std::to_string(i)})));
    int primaries = 0, handed = 0;
    Probe* running = nullptr;
    for (auto& p : probes) {
      auto line = p->next_line();
      ASSERT_TRUE(line);
      if (line->rfind("primary ", 0) == 0) {
        ++primaries;
        running = p.get();
      } else if (*line == "handed-over 1") {
        ++handed;
      } else {
        ADD_FAILURE() << *line;
      }
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(handed, 5);
    ASSERT_NE(running, nullptr);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(running->next_line()) << "hand-over " << i;
    }
  }
}

bool running_as_root() { return ::geteuid() == 0; }

// The probe as uid 65534, in folders of that user.
std::vector<std::string> as_nobody(std::vector<std::string> args) {
  std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

struct NobodyFolders : Folders {
  NobodyFolders() {
    // The test folder is root's 0700; the shared one is /tmp's kind: anyone may add, only owners remove.
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(shared().c_str(), 01777);
    fs::create_directories(config());
    ::chown(config().c_str(), 65534, 65534);
  }
};

TEST(SingleInstance, APeerOfAnotherUserIsDropped) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run the guard as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
  NobodyFolders f;
  Probe guard(as_nobody(probe_args(f)));
  auto line = guard.next_line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("primary ", 0), 0u) << *line;
  EXPECT_EQ(lstat_of(f.socket()).st_uid, 65534u);

  // Root passes the socket file's 0600; the listener drops it unread (the send may already find the
  // connection closed), without an acknowledgement.
  const int fd = connect_raw(f.socket());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string valid = encode_hand_over({{"from root"}, "/"});
  const ssize_t sent = ::send(fd, valid.data(), valid.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(sent == static_cast<ssize_t>(valid.size()) || (sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
      << std::strerror(errno);
  std::string answer;
  EXPECT_TRUE(closed_by_peer(fd, 10s, &answer));
  EXPECT_EQ(answer, "");
  ::close(fd);

  // The same user's second start still goes through, and is the only hand-over received.
  Probe again(as_nobody(probe_args(f, {"from nobody"})));
  EXPECT_EQ(again.next_line(), "handed-over 1");
  auto received = guard.next_line();
  ASSERT_TRUE(received);
  const auto j = nlohmann::json::parse(*received);
  EXPECT_EQ(j["args"].back(), "from nobody");
}

TEST(SingleInstance, AnotherUsersSocketIsNeitherUsedNorRemoved) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run the guard as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
  NobodyFolders f;
  Probe theirs(as_nobody(probe_args(f)));
  auto line = theirs.next_line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("primary ", 0), 0u) << *line;
  const ino_t their_socket = lstat_of(f.socket()).st_ino;

  GuardOptions o = f.options();
  o.config_private_dir = f.tmp / "root-private";
  auto mine = primary(o);
  ASSERT_TRUE(mine);
  EXPECT_EQ(fs::canonical(mine->socket_path().parent_path()), fs::canonical(f.tmp / "root-private"));
  mine->close();
  EXPECT_EQ(lstat_of(f.socket()).st_ino, their_socket);
  theirs.end_input();
  EXPECT_FALSE(theirs.next_line(1s)) << "nothing was handed to the other user's instance";
}

}  // namespace
}  // namespace tolvane::shell
