// Programs on real pseudo-terminals: what the child gets (terminal, size, folder, environment,
// descriptors, signal dispositions), failures to start reported as errors, and the ends: exit
// status kept once reaped, group and session kills that leave no process behind.
#include "rt/pty.hpp"

#include "temp_dir.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace tolvane::rt {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::TempDir;
using tolvane::testing::wait_until;

// Reads the master until `done` holds for what was read, or the deadline passes.
std::string read_until(int master, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    auto n = pty_read(master, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string read_to_end(int master) {
  return read_until(master, [](const std::string&) { return false; });
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

PtyCommand sh(const std::string& script) {
  PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

Pty spawn_ok(const PtyCommand& c) {
  auto r = spawn_pty(c);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// A process is over when it is gone or only a zombie waiting for someone else to reap it.
bool process_over(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto rp = all.rfind(')');
  return rp == std::string::npos || (rp + 2 < all.size() && all[rp + 2] == 'Z');
}

TEST(Pty, ChildGetsTerminalSizeFolderAndEnvironment) {
  TempDir dir;
  PtyCommand c = sh("stty size; pwd; echo \"[$EXTRA_ONE][$HOME_OVER]\"; tty >/dev/null && echo has-tty");
  c.cwd = dir.path().string();
  c.size = {7, 33};
  c.env = {{"EXTRA_ONE", "a b"}, {"HOME_OVER", "x"}};
  tolvane::testing::EnvGuard home("HOME_OVER", "from-agent");
  Pty p = spawn_ok(c);
  const std::string out = read_to_end(p.master.get());
  EXPECT_TRUE(contains(out, "7 33")) << out;
  EXPECT_TRUE(contains(out, dir.path().string())) << out;
  EXPECT_TRUE(contains(out, "[a b][x]")) << out;
  EXPECT_TRUE(contains(out, "has-tty")) << out;
  EXPECT_EQ(p.child.wait().code, 0);
}

// The folder a descriptor holds, whatever its path names by the time the child starts; the
// descriptor itself never reaches the program.
TEST(Pty, WorkingFolderByDescriptor) {
  TempDir dir;
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "checked");
  std::filesystem::create_directories(base / "elsewhere");
  OwnedFd folder(::open((base / "checked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::filesystem::rename(base / "checked", base / "moved");
  std::filesystem::create_directory_symlink(base / "elsewhere", base / "checked");

  PtyCommand c = sh("pwd -P; ls /proc/self/fd; echo END");
  c.cwd = (base / "checked").string();  // named only in errors now
  c.cwd_fd = folder.get();
  Pty p = spawn_ok(c);
  const std::string out = read_until(p.master.get(), [](const std::string& o) { return contains(o, "END"); });
  EXPECT_TRUE(contains(out, (base / "moved").string() + "\r\n")) << out;
  EXPECT_FALSE(contains(out, "elsewhere")) << out;
  EXPECT_TRUE(contains(out, "0  1  2  3\r\n") || contains(out, "0\r\n1\r\n2\r\n3\r\n")) << out;
  EXPECT_EQ(p.child.wait().code, 0);

  // A descriptor of something other than a folder fails the start, named after the folder.
  tolvane::testing::write_file(base / "file", "x");
  OwnedFd file(::open((base / "file").c_str(), O_RDONLY | O_CLOEXEC));
  PtyCommand bad = sh("true");
  bad.cwd = "/named/folder";
  bad.cwd_fd = file.get();
  auto r = spawn_pty(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, "chdir /named/folder");
  EXPECT_EQ(r.error().code, ENOTDIR);
}

TEST(Pty, ProgramIsLookedUpInPath) {
  PtyCommand c;
  c.program = "echo";
  c.args = {"found"};
  Pty p = spawn_ok(c);
  EXPECT_TRUE(contains(read_to_end(p.master.get()), "found"));
}

TEST(Pty, FailuresToStartAreErrors) {
  TempDir dir;
  const auto not_exec = dir / "plain-file";
  tolvane::testing::write_file(not_exec, "#!/bin/sh\necho hi\n");
  ::chmod(not_exec.c_str(), 0644);
  struct Case {
    const char* name;
    std::string program;
    std::string cwd;
    std::string stage_prefix;
    int code;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/shell", "", "exec /nonexistent/shell", ENOENT},
      {"missing from PATH", "no-such-program-anywhere", "", "exec no-such-program-anywhere", ENOENT},
      {"not executable", not_exec.string(), "", "exec " + not_exec.string(), EACCES},
      {"missing folder", "/bin/sh", (dir / "gone").string(), "chdir", ENOENT},
      {"empty program", "", "", "exec", ENOENT},
  };
  for (const auto& c : cases) {
    PtyCommand cmd;
    cmd.program = c.program;
    cmd.cwd = c.cwd;
    auto r = spawn_pty(cmd);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().stage.rfind(c.stage_prefix, 0), 0u) << c.name << ": " << r.error().stage;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message();
  }
}

TEST(Pty, ChildHasOnlyItsStandardDescriptors) {
  // Descriptors the agent left inheritable by mistake must not reach the child either.
  const int leaked = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  PtyCommand c;
  c.program = "ls";
  c.args = {"/proc/self/fd"};
  Pty p = spawn_ok(c);
  const std::string out = read_to_end(p.master.get());
  ::close(leaked);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  std::set<std::string> fds;
  std::istringstream words(out);
  for (std::string w; words >> w;) fds.insert(w);
  // 0, 1 and 2, and the descriptor ls itself opened to read the folder.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << out;
}

TEST(Pty, MasterAndItsDuplicateAreCloseOnExec) {
  Pty p = spawn_ok(sh("exit 0"));
  EXPECT_TRUE(::fcntl(p.master.get(), F_GETFD) & FD_CLOEXEC);
  auto d = dup_cloexec(p.master.get());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(::fcntl(d->get(), F_GETFD) & FD_CLOEXEC);
  p.child.wait();
}

TEST(Pty, SignalsAreResetInTheChild) {
  // The agent ignores SIGINT and blocks SIGTERM; the program must start with neither.
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  PtyCommand c;
  c.program = "/bin/cat";
  c.args = {"/proc/self/status"};
  auto r = spawn_pty(c);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string out = read_to_end(r->master.get());
  EXPECT_TRUE(contains(out, "SigBlk:\t0000000000000000")) << out;
  auto at = out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << out;
  unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
  // glibc refuses to touch its two internal signals (32 and 33), so a parent that ignores them
  // passes that on; no program built on glibc can use them. Every other signal is at its default.
  constexpr unsigned long long kGlibcInternal = (1ull << (32 - 1)) | (1ull << (33 - 1));
  EXPECT_EQ(ignored & ~kGlibcInternal, 0u) << out;
}

TEST(Pty, ExitStatusIsKeptOnceReaped) {
  Pty p = spawn_ok(sh("exit 3"));
  ASSERT_TRUE(wait_until([&] { return p.child.try_wait().has_value(); }));
  for (int i = 0; i < 3; ++i) {
    auto st = p.child.try_wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 3);
    EXPECT_FALSE(st->signal.has_value());
  }
  EXPECT_EQ(p.child.wait().code, 3);
  // Its number may be someone else's now: nothing is sent to it.
  EXPECT_FALSE(p.child.kill_group());
  EXPECT_FALSE(p.child.hangup_group());
}

TEST(Pty, EndedBySignal) {
  Pty p = spawn_ok(sh("kill -TERM $$"));
  const ExitStatus st = p.child.wait();
  EXPECT_FALSE(st.code.has_value());
  EXPECT_EQ(st.signal, SIGTERM);
}

TEST(Pty, StillRunningIsNothing) {
  Pty p = spawn_ok(sh("read x"));
  EXPECT_FALSE(p.child.try_wait().has_value());
  ASSERT_TRUE(write_all(p.master.get(), "\n").has_value());
  EXPECT_EQ(p.child.wait().code, 0);
}

TEST(Pty, ResizeReachesTheProgram) {
  Pty p = spawn_ok(sh("echo ready; read x; stty size"));
  read_until(p.master.get(), [](const std::string& s) { return contains(s, "ready"); });
  ASSERT_TRUE(resize_pty(p.master.get(), {9, 71}).has_value());
  ASSERT_TRUE(write_all(p.master.get(), "\n").has_value());
  EXPECT_TRUE(contains(read_to_end(p.master.get()), "9 71"));
}

// Background children in the shell's own process group.
TEST(Pty, GroupKillEndsBackgroundChildren) {
  Pty p = spawn_ok(sh("sleep 1000 & echo bg=$!; sleep 1000 & wait"));
  const std::string out = read_until(p.master.get(), [](const std::string& s) { return contains(s, "\n"); });
  const pid_t bg = static_cast<pid_t>(std::stol(out.substr(out.find("bg=") + 3)));
  ASSERT_FALSE(process_over(bg));
  EXPECT_TRUE(p.child.kill_group());
  EXPECT_EQ(p.child.wait().signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_over(bg); }));
  read_to_end(p.master.get());  // the reader sees the end: nobody holds the terminal side
}

// A shell with job control puts each job in a group of its own: only a session kill reaches it,
// and until it does, the job holds the terminal and the reader never sees the end.
TEST(Pty, SessionKillEndsJobsInOtherGroups) {
  Pty p = spawn_ok(sh("set -m; sleep 1000 & echo bg=$!; wait"));
  const std::string out = read_until(p.master.get(), [](const std::string& s) { return contains(s, "\n"); });
  const pid_t bg = static_cast<pid_t>(std::stol(out.substr(out.find("bg=") + 3)));
  ASSERT_NE(::getpgid(bg), p.child.pid());
  EXPECT_TRUE(p.child.kill_group());
  p.child.wait();
  EXPECT_FALSE(process_over(bg));  // the group kill missed it
  EXPECT_GE(p.child.kill_session(), 0);
  EXPECT_TRUE(wait_until([&] { return process_over(bg); }));
}

TEST(Pty, SessionKillWhileTheLeaderRuns) {
  Pty p = spawn_ok(sh("set -m; sleep 1000 & echo bg=$!; wait"));
  const std::string out = read_until(p.master.get(), [](const std::string& s) { return contains(s, "\n"); });
  const pid_t bg = static_cast<pid_t>(std::stol(out.substr(out.find("bg=") + 3)));
  EXPECT_GE(p.child.kill_session(), 2);
  EXPECT_EQ(p.child.wait().signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_over(bg); }));
  read_to_end(p.master.get());
}

TEST(Pty, HangUpReachesTheGroup) {
  Pty p = spawn_ok(sh("trap 'exit 7' HUP; echo ready; while :; do sleep 1; done"));
  read_until(p.master.get(), [](const std::string& s) { return contains(s, "ready"); });
  EXPECT_TRUE(p.child.hangup_group());
  const ExitStatus st = p.child.wait();
  // The shell's trap runs once the sleep in the foreground ends, killed by the same hang-up.
  EXPECT_EQ(st.code, 7);
}

// Dropping a running child kills nothing: the master's close hangs the terminal up, which ends a
// program that keeps the default for the hang-up and leaves one that ignores it. Either way it is
// reaped by us once it ends, leaving no zombie for anyone else.
TEST(Pty, DroppingARunningChildLeavesItToTheHangUpAndReapsItsEnd) {
  auto gone = [](pid_t pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat"); };
  pid_t hung_up = 0;
  {
    Pty p = spawn_ok(sh("sleep 1000"));
    hung_up = p.child.pid();
    ASSERT_FALSE(process_over(hung_up));
  }
  EXPECT_TRUE(wait_until([&] { return gone(hung_up); }));

  pid_t survivor = 0;
  {
    Pty p = spawn_ok(sh("trap '' HUP; echo ready; exec sleep 1000"));
    read_until(p.master.get(), [](const std::string& s) { return contains(s, "ready"); });
    survivor = p.child.pid();
  }
  EXPECT_FALSE(wait_until([&] { return process_over(survivor); }, 300ms)) << "nothing killed it";
  ::kill(survivor, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return gone(survivor); })) << "reaped once it ended";
}

TEST(Pty, ConcurrentWaitersAndKillers) {
  for (int round = 0; round < 5; ++round) {
    Pty p = spawn_ok(sh("sleep 1000"));
    std::thread waiter([&] { p.child.wait(); });
    std::thread poller([&] {
      while (!p.child.try_wait()) std::this_thread::yield();
    });
    std::thread killer([&] { p.child.kill_group(); });
    killer.join();
    waiter.join();
    poller.join();
    EXPECT_EQ(p.child.try_wait()->signal, SIGKILL);
  }
}

}  // namespace
}  // namespace tolvane::rt
