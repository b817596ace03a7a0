// Child processes and their output pipes, with real programs: exit statuses, the clean slate the
// child starts with, group kills, kill-on-drop, pipes held open by left-over processes, spawn
// errors, many children at once (in both ways of watching exits).
#include "rt/child.hpp"
#include "rt/pipe_reader.hpp"

#include "child_run.hpp"
#include "rt_test_util.hpp"
#include "temp_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::rt {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tolvane::testing::ChildRun;
using tolvane::testing::process_gone;
using tolvane::testing::run_child;
using tolvane::testing::sh;
using tolvane::testing::start_drained;
using tolvane::testing::wait_until;

bool proc_entry_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The one-letter state of `pid` from /proc (Z for a zombie), 0 when it does not exist.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close_paren = line.rfind(')');
  return close_paren + 2 < line.size() ? line[close_paren + 2] : 0;
}

ChildRun run(ChildSpec spec, std::chrono::milliseconds grace = 2s) {
  return testing::run(run_child(std::move(spec), grace));
}

ChildSpec program(std::string path, std::vector<std::string> args = {}) {
  ChildSpec spec;
  spec.program = path;
  spec.argv = {path};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = current_environment();
  return spec;
}

// Exit watching by pidfd and by the fallback thread must behave alike.
class ChildWatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::force_thread_exit_watch(GetParam()); }
  void TearDown() override { detail::force_thread_exit_watch(false); }
};

INSTANTIATE_TEST_SUITE_P(Watch, ChildWatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "thread" : "pidfd"; });

TEST_P(ChildWatch, ExitCodesAndSignalsReportedApart) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -USR1 $$", std::nullopt, SIGUSR1},
  };
  for (const auto& c : cases) {
    ChildRun r = run(sh(c.script));
    EXPECT_EQ(r.exit.code, c.code) << c.script;
    EXPECT_EQ(r.exit.signal, c.signal) << c.script;
  }
}

TEST_P(ChildWatch, ManyChildrenAtOnce) {
  // Each child's exit is awaited on its own task while all run: no waitpid(-1), no SIGCHLD handler.
  constexpr int kChildren = 48;
  std::vector<std::unique_ptr<tolvane::testing::DrainedChild>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(start_drained(sh("echo out" + std::to_string(i) + "; echo err" + std::to_string(i) +
                                        " >&2; exit " + std::to_string(i))));
  }
  std::vector<std::future<ChildRun>> runs;
  for (auto& c : children) runs.push_back(rt::testing::start(c->finish()));
  for (int i = 0; i < kChildren; ++i) {
    rt::testing::await_or_abort(runs[i], "child");
    ChildRun r = runs[i].get();
    EXPECT_EQ(r.exit.code, i);
    EXPECT_EQ(r.out, "out" + std::to_string(i) + "\n");
    EXPECT_EQ(r.err, "err" + std::to_string(i) + "\n");
    EXPECT_TRUE(r.out_end.eof && r.err_end.eof);
  }
}

TEST_P(ChildWatch, KillOnDropKillsTheGroupAndReaps) {
  auto d = start_drained(sh("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(d->out->wait_for_text("\n"));
  pid_t grandchild = std::stoi(d->out->text());
  pid_t pid = d->child.pid();
  d.reset();
  EXPECT_TRUE(process_gone(grandchild));
  // Reaped, not left as a zombie: the process entry disappears.
  EXPECT_TRUE(wait_until([pid] { return !proc_entry_exists(pid); }, 20s));
}

TEST_P(ChildWatch, KillOnDropAfterAnAbandonedWaitStillReaps) {
  // The runtime's registration of the exit watch changes how the descriptor waits; the reap on
  // drop must not depend on it.
  auto spawned = spawn_child(program("/bin/sleep", {"100"}));
  ASSERT_TRUE(spawned);
  ChildProcess child = std::move(*spawned);
  pid_t pid = child.pid();
  auto abandoned = [&child]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto exited = child.wait();
    auto expired = timer.async_wait(asio::use_awaitable);
    co_await (std::move(exited) || std::move(expired));
  };
  rt::testing::run(abandoned());
  child.release();
  EXPECT_TRUE(wait_until([pid] { return !proc_entry_exists(pid); }, 20s));
}

TEST_P(ChildWatch, WaitIsCancellableAndCanBeRepeated) {
  auto spawned = spawn_child(program("/bin/sleep", {"100"}));
  ASSERT_TRUE(spawned);
  ChildProcess child = std::move(*spawned);
  auto body = [&child]() -> asio::awaitable<ChildExit> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto exited = child.wait();
    auto expired = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(exited) || std::move(expired));
    EXPECT_EQ(first.index(), 1u);  // the timer: the child still sleeps
    child.kill_group();
    co_return co_await child.wait();
  };
  ChildExit e = rt::testing::run(body());
  EXPECT_EQ(e.signal, SIGKILL);
  EXPECT_EQ(child.try_wait(), e);  // kept
}

TEST_P(ChildWatch, BlockingWaitWithLimit) {
  auto spawned = spawn_child(program("/bin/sleep", {"100"}));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->wait_blocking(20ms), std::nullopt);
  EXPECT_EQ(spawned->try_wait(), std::nullopt);
  spawned->kill_group();
  auto e = spawned->wait_blocking();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signal, SIGKILL);
}

TEST(Child, ExitedChildIsHeldAsZombieUntilReleased) {
  // Holding the zombie keeps its id, and so its group id, from being reused while the handle can
  // still kill the group.
  ChildSpec spec = program("/bin/true");
  spec.capture_output = false;
  auto spawned = spawn_child(spec);
  ASSERT_TRUE(spawned);
  pid_t pid = spawned->pid();
  auto e = spawned->wait_blocking();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0);
  EXPECT_EQ(proc_state(pid), 'Z');
  spawned->kill_group();  // harmless on a zombie
  spawned->release();
  EXPECT_FALSE(proc_entry_exists(pid));  // reaped at once, no pool round trip
  EXPECT_FALSE(spawned->valid());
}

TEST(Child, LargeOutputOnBothStreamsAtOnce) {
  constexpr std::size_t kEach = 4u << 20;
  const std::string n = std::to_string(kEach);
  ChildRun r = run(sh("head -c " + n + " /dev/zero | tr '\\0' o & head -c " + n +
                      " /dev/zero | tr '\\0' e >&2; wait"));
  EXPECT_EQ(r.exit.code, 0);
  ASSERT_EQ(r.out.size(), kEach);
  ASSERT_EQ(r.err.size(), kEach);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  EXPECT_TRUE(r.out_end.eof && r.err_end.eof);
  EXPECT_EQ(r.out_end.bytes, kEach);
}

TEST(Child, SlowConsumerGetsEveryByteOneChunkAtATime) {
  // The reader waits for its consumer before reading again: chunks never overlap and never exceed
  // the read size, and nothing is dropped while the consumer lags.
  struct Seen {
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<std::size_t> largest{0};
    std::atomic<std::size_t> bytes{0};
  };
  auto seen = std::make_shared<Seen>();
  ChunkConsumer slow = [seen](std::span<const char> chunk) -> asio::awaitable<void> {
    if (seen->inside.exchange(true)) seen->overlapped = true;
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen->largest = std::max(seen->largest.load(), chunk.size());
    seen->bytes += chunk.size();
    seen->inside = false;
  };
  auto spawned = spawn_child(sh("head -c 1048576 /dev/zero"));
  ASSERT_TRUE(spawned);
  DrainTask task = DrainTask::start(spawned->take_stdout(), slow);
  auto body = [&]() -> asio::awaitable<DrainOutcome> {
    co_await spawned->wait();
    co_return co_await task.finish(20s);
  };
  DrainOutcome o = rt::testing::run(body());
  EXPECT_TRUE(o.eof);
  EXPECT_FALSE(seen->overlapped);
  EXPECT_LE(seen->largest.load(), kReadChunk);
  EXPECT_EQ(seen->bytes.load(), 1048576u);
  EXPECT_EQ(o.bytes, 1048576u);
}

TEST(Child, PipesClosedEarlyEndTheReadersBeforeTheExit) {
  tolvane::testing::TempDir dir;
  fs::path go = dir / "go";
  auto d = start_drained(sh("exec >&- 2>&-; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 4"));
  auto joined = [&]() -> asio::awaitable<std::pair<DrainOutcome, DrainOutcome>> {
    auto a = co_await d->out_task.join();
    auto b = co_await d->err_task.join();
    co_return std::make_pair(a, b);
  };
  auto [o, e] = rt::testing::run(joined());
  EXPECT_TRUE(o.eof && e.eof);
  EXPECT_EQ(o.bytes + e.bytes, 0u);
  EXPECT_EQ(d->child.try_wait(), std::nullopt);  // still running
  std::ofstream(go).put('x');
  ChildRun r = rt::testing::run(d->finish());
  EXPECT_EQ(r.exit.code, 4);
}

TEST(Child, OutputWrittenAfterTheExitIsStillRead) {
  // The shell exits at once; a process it left behind writes later and then closes the pipe.
  ChildRun r = run(sh("(sleep 0.3; echo late; echo late-err >&2) & echo early"), 20s);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "early\nlate\n");
  EXPECT_EQ(r.err, "late-err\n");
  EXPECT_TRUE(r.out_end.eof && r.err_end.eof);
  EXPECT_FALSE(r.out_end.lost_output());
}

TEST(Child, PipeHeldByLeftoverProcessIsAbandonedAfterTheGraceAndReportedLost) {
  auto d = start_drained(sh("sleep 60 & echo $!"));
  ChildRun r = rt::testing::run(d->finish(200ms));
  EXPECT_EQ(r.exit.code, 0);
  pid_t leftover = std::stoi(r.out);
  EXPECT_EQ(r.out, std::to_string(leftover) + "\n");  // read up to the give-up
  EXPECT_TRUE(r.out_end.aborted);
  EXPECT_FALSE(r.out_end.eof);
  EXPECT_TRUE(r.out_end.lost_output());
  EXPECT_EQ(r.out_end.bytes, r.out.size());
  EXPECT_TRUE(r.err_end.aborted);  // the left-over process holds standard error too
  // Abandoned, not killed; the handle can still end it through the group.
  EXPECT_EQ(::kill(leftover, 0), 0);
  d->child.kill_group();
  EXPECT_TRUE(process_gone(leftover));
}

TEST(Child, GroupKillEndsGrandchildren) {
  auto d = start_drained(sh("sleep 100 & sleep 100 & echo $!; wait"));
  ASSERT_TRUE(d->out->wait_for_text("\n"));
  pid_t grandchild = std::stoi(d->out->text());
  d->child.kill_group();
  ChildRun r = rt::testing::run(d->finish());
  EXPECT_EQ(r.exit.signal, SIGKILL);
  EXPECT_EQ(r.exit.code, std::nullopt);
  EXPECT_TRUE(r.out_end.eof);  // every holder of the pipe died with the group
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Child, AbortWaitsForTheChunkInFlight) {
  // A consumer that waits (as for room in a queue) on the same stop ends its wait on abort; the
  // chunk it holds is finished, no further read happens.
  DrainStop stop;
  auto entered = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  ChunkConsumer waits = [stop, entered, calls](std::span<const char>) -> asio::awaitable<void> {
    if (calls->fetch_add(1) == 0) entered->set_value();
    auto t = stop.prepare();
    if (!stop.requested()) co_await stop.wait(t);
  };
  auto spawned = spawn_child(sh("head -c 1048576 /dev/zero"));
  ASSERT_TRUE(spawned);
  DrainTask task = DrainTask::start(spawned->take_stdout(), waits, stop);
  auto f = entered->get_future();
  rt::testing::await_or_abort(f, "first chunk");
  EXPECT_FALSE(task.finished());
  task.abort();
  DrainOutcome o = rt::testing::run(task.join());
  EXPECT_TRUE(o.aborted);
  EXPECT_FALSE(o.eof);
  EXPECT_EQ(calls->load(), 1);
  EXPECT_GT(o.bytes, 0u);
  EXPECT_LE(o.bytes, kReadChunk);
  spawned->kill_group();
}

TEST(Child, ConsumerFailureEndsTheDrainWithItsText) {
  ChunkConsumer throws = [](std::span<const char>) -> asio::awaitable<void> {
    throw std::runtime_error("pump broke");
    co_return;
  };
  auto spawned = spawn_child(sh("echo hi"));
  ASSERT_TRUE(spawned);
  DrainTask task = DrainTask::start(spawned->take_stdout(), throws);
  DrainOutcome o = rt::testing::run(task.join());
  EXPECT_EQ(o.fault, "pump broke");
  EXPECT_TRUE(o.lost_output());
}

// ---- the clean slate ----

std::map<int, std::string> descriptors_of(const std::string& ls_output) {
  std::map<int, std::string> out;
  std::istringstream in(ls_output);
  std::string line;
  while (std::getline(in, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

TEST(Child, StartsWithNullInputTwoPipesAndNoOtherDescriptor) {
  // A descriptor the agent left inheritable (not close-on-exec) must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaky, 2);
  ChildRun r = run(program("/bin/ls", {"-l", "/proc/self/fd"}));
  ::close(leaky);
  auto fds = descriptors_of(r.out);
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << r.out;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u);
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u);
  EXPECT_NE(fds[1], fds[2]);
  for (const auto& [fd, target] : fds) {
    // Above 2 only the folder that ls itself opened to list.
    if (fd > 2) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
    }
  }
}

TEST(Child, PipeEndsBlockInTheChildAndNotInTheAgent) {
  // A non-blocking standard output makes the child's writes fail with EAGAIN when the agent lags.
  auto spawned = spawn_child(program("/bin/cat", {"/proc/self/fdinfo/1"}));
  ASSERT_TRUE(spawned);
  PipeReader out = spawned->take_stdout();
  EXPECT_TRUE(::fcntl(out.native_handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(out.native_handle(), F_GETFL) & O_NONBLOCK);
  auto s = std::make_shared<tolvane::testing::Sink>();
  DrainTask task = DrainTask::start(std::move(out), tolvane::testing::into(s));
  EXPECT_TRUE(rt::testing::run(task.join()).eof);
  auto at = s->text().find("flags:\t");
  ASSERT_NE(at, std::string::npos) << s->text();
  unsigned long flags = std::stoul(s->text().substr(at + 7), nullptr, 8);
  EXPECT_EQ(flags & O_NONBLOCK, 0u);
}

TEST(Child, StartsWithEmptySignalMaskAndDefaultActions) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  ChildRun r = run(program("/bin/cat", {"/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out;
  auto at = r.out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << r.out;
  unsigned long long ignored = std::stoull(r.out.substr(at + 8, 16), nullptr, 16);
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below SIGRTMIN) ignored; no
  // program built on glibc can use them. Every other signal, SIGPIPE included, is at its default.
  constexpr unsigned long long kGlibcInternal = (1ull << (32 - 1)) | (1ull << (33 - 1));
  EXPECT_EQ(ignored & ~kGlibcInternal, 0u) << r.out;
}

// pid, process group and session of the child, from its own /proc/self/stat.
std::array<long, 4> ids_of(const std::string& stat) {
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  char state;
  long ppid, pgrp, session, tty;
  in >> state >> ppid >> pgrp >> session >> tty;
  return {std::stol(stat), pgrp, session, tty};
}

TEST(Child, OwnProcessGroupOrOwnSession) {
  ChildRun grouped = run(program("/bin/cat", {"/proc/self/stat"}));
  auto g = ids_of(grouped.out);
  EXPECT_EQ(g[1], g[0]);  // group id == pid
  EXPECT_EQ(g[2], ::getsid(0));

  ChildSpec spec = program("/bin/cat", {"/proc/self/stat"});
  spec.new_session = true;
  ChildRun alone = run(spec);
  auto s = ids_of(alone.out);
  EXPECT_EQ(s[1], s[0]);
  EXPECT_EQ(s[2], s[0]);  // session id == pid
  EXPECT_EQ(s[3], 0);     // no controlling terminal
}

TEST(Child, EnvironmentAndWorkingFolderAreExactlyAsGiven) {
  ChildSpec env = program("/usr/bin/env");
  env.env = {"A=1", "B=two words", "EMPTY="};
  EXPECT_EQ(run(env).out, "A=1\nB=two words\nEMPTY=\n");

  tolvane::testing::TempDir dir;
  ChildSpec pwd = program("/bin/pwd");
  pwd.env = {};
  pwd.cwd = dir.path().string();
  EXPECT_EQ(run(pwd).out, fs::canonical(dir.path()).string() + "\n");
}

// The folder a descriptor holds, whatever its path names by the time the child starts; the
// descriptor itself never reaches the program.
TEST(Child, WorkingFolderByDescriptor) {
  tolvane::testing::TempDir dir;
  const fs::path checked = fs::canonical(dir.path()) / "checked";
  const fs::path moved = fs::canonical(dir.path()) / "moved";
  const fs::path elsewhere = fs::canonical(dir.path()) / "elsewhere";
  fs::create_directories(checked);
  fs::create_directories(elsewhere);
  const int folder = ::open(checked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::rename(checked, moved);
  fs::create_directory_symlink(elsewhere, checked);

  ChildSpec spec = program("/bin/sh", {"-c", "pwd -P; ls /proc/self/fd"});
  spec.cwd = checked.string();  // the descriptor wins
  spec.cwd_fd = folder;
  ChildRun r = run(spec);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), moved.string()) << r.out;
  std::istringstream fds(r.out.substr(r.out.find('\n') + 1));
  std::vector<std::string> open_fds;
  for (std::string w; fds >> w;) open_fds.push_back(w);
  // 0, 1, 2 and the folder ls opened to list.
  EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2", "3"})) << r.out;
  ::close(folder);

  // A descriptor of something other than a folder fails the start.
  std::ofstream(dir / "file") << "x";
  const int file = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ChildSpec bad = program("/bin/true");
  bad.cwd_fd = file;
  auto failed = spawn_child(bad);
  ::close(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value(), ENOTDIR);
}

TEST(Child, EnvironmentHelpers) {
  std::vector<std::string> env = {"LANG=", "PATH=/bin", "LANGUAGE=x"};
  EXPECT_TRUE(has_variable(env, "LANG"));  // set, even if empty
  EXPECT_FALSE(has_variable(env, "LAN"));
  EXPECT_FALSE(has_variable(env, "HOME"));
  set_variable(env, "PATH", "/usr/bin");
  set_variable(env, "NO_COLOR", "1");
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=", "LANGUAGE=x", "PATH=/usr/bin", "NO_COLOR=1"}));
}

TEST(Child, SpawnErrorsNameTheSystemError) {
  tolvane::testing::TempDir dir;
  fs::path plain = dir / "not-a-program";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* what;
    std::string program;
    std::string cwd;
    int error;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/prog", "", ENOENT},
      {"file without execute permission", plain.string(), "", EACCES},
      {"a folder", dir.path().string(), "", EACCES},
      {"missing working folder", "/bin/true", (dir / "gone").string(), ENOENT},
  };
  for (const auto& c : cases) {
    ChildSpec spec = program(c.program);
    spec.cwd = c.cwd;
    auto r = spawn_child(spec);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().value(), c.error) << c.what << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace tolvane::rt
