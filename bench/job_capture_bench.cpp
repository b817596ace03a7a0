// Cost of a job's output capture: 100 MB of mixed output (colour codes, carriage-return progress
// lines, UTF-8 text) printed by `cat` through a job — raw capture, decoding, escape stripping, the
// new-output and display-log views — against the same `cat` into a pipe whose reader only throws
// the bytes away (the pipe itself), and into /dev/null (no pipe at all). Also the job watched by an
// online service whose writer keeps up, so every chunk becomes a live frame. Goal: the job costs at
// most 2x the pipe itself.
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "hand/hand.hpp"
#include "hand/outbox.hpp"
#include "jobs/engine.hpp"
#include "jobs/registry.hpp"
#include "jobs/report.hpp"
#include "rt/child.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "rt/pipe_reader.hpp"
#include "temp_dir.hpp"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputBytes = 100u << 20;
// Rounds of each measurement, interleaved so that a noisy moment on the shared machine hits all
// of them alike; the best of each is reported.
constexpr int kRounds = 5;

template <class T>
T run_task(boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(rt::executor(), std::move(a), [p](std::exception_ptr e, T v) {
    if (e) p->set_exception(e);
    else p->set_value(std::move(v));
  });
  return f.get();
}

// Lines of the three kinds, repeated up to the size.
void write_mixed_output(const std::filesystem::path& file) {
  std::string block;
  for (int i = 0; i < 100; ++i) {
    block += "\x1b[32mok\x1b[0m test " + std::to_string(i) + " passed in 12 ms\n";
    block += "downloading  10%\r downloading  50%\r downloading 100%\n";
    block += "构建完成:第 " + std::to_string(i) + " 步,共 100 步 — ✓\n";
  }
  std::ofstream out(file, std::ios::binary);
  for (std::size_t n = 0; n < kOutputBytes; n += block.size()) out << block;
}

rt::ChildSpec cat_spec(const std::filesystem::path& file, bool to_null) {
  rt::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", std::string("cat '") + file.string() + "'" + (to_null ? " > /dev/null" : "")};
  spec.env = rt::current_environment();
  spec.new_session = true;
  return spec;
}

double pipe_only(const std::filesystem::path& file, bool to_null) {
  const auto t0 = Clock::now();
  auto child = rt::spawn_child(cat_spec(file, to_null));
  auto discard = [](std::span<const char>) -> boost::asio::awaitable<void> { co_return; };
  rt::DrainTask out = rt::DrainTask::start(child->take_stdout(), discard);
  rt::DrainTask err = rt::DrainTask::start(child->take_stderr(), discard);
  auto body = [&]() -> boost::asio::awaitable<int> {
    (void)co_await child->wait();
    (void)co_await out.join();
    (void)co_await err.join();
    co_return 0;
  };
  (void)run_task(body());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double through_job(const HandPtr& hand, const std::filesystem::path& file, bool watched) {
  const auto t0 = Clock::now();
  auto child = rt::spawn_child(cat_spec(file, false));
  jobs::StartReservation place = jobs::StartReservation::reserve(*hand);
  jobs::JobSpec spec;
  spec.sid = take_sid(*hand);
  spec.started_at = rt::now_ms();
  spec.command = "cat";
  spec.pid = static_cast<std::uint32_t>(child->pid());
  auto job = std::make_shared<jobs::Job>(std::move(spec));
  job->watched.store(watched);
  place.register_job(job);
  jobs::start_job_tasks(hand, job, std::move(*child), rt::executor());
  (void)run_task(jobs::wait_job_done(job));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// An online session whose writer takes every message as it comes.
struct FastService {
  OutboxSender outbox = TunnelOutbox::create(kTunnelOutboxCapacity);
  std::future<std::size_t> taken;

  explicit FastService(Hand& hand) {
    hand.outbox_slot.with([&](std::optional<OutboxSender>& s) { s = outbox; });
    auto reader = [](OutboxSender q) -> boost::asio::awaitable<std::size_t> {
      std::size_t n = 0;
      while (auto m = co_await q->recv()) n += m->data.size();
      co_return n;
    };
    auto p = std::make_shared<std::promise<std::size_t>>();
    taken = p->get_future();
    boost::asio::co_spawn(rt::executor(), reader(outbox), [p](std::exception_ptr e, std::size_t n) {
      if (e) p->set_exception(e);
      else p->set_value(n);
    });
  }
  std::size_t stop(Hand& hand) {
    hand.outbox_slot.with([](std::optional<OutboxSender>& s) { s.reset(); });
    outbox->close();
    return taken.get();
  }
};


}  // namespace

int main() {
  testing::TempDir tmp;
  const auto file = tmp / "mixed.txt";
  write_mixed_output(file);
  HandPtr hand = make_hand(tmp / "config");
  jobs::install_job_hooks(*hand);

  double null_s = 1e9, pipe_s = 1e9, job_s = 1e9, watched_s = 1e9;
  std::size_t framed = 0;
  for (int round = 0; round < kRounds; ++round) {
    null_s = std::min(null_s, pipe_only(file, true));
    pipe_s = std::min(pipe_s, pipe_only(file, false));
    job_s = std::min(job_s, through_job(hand, file, false));
    FastService service(*hand);
    watched_s = std::min(watched_s, through_job(hand, file, true));
    framed = service.stop(*hand);
  }

  const double mb = static_cast<double>(kOutputBytes) / (1u << 20);
  std::printf("job output capture, %.0f MB of mixed output (best of %d)\n", mb, kRounds);
  std::printf("  cat > /dev/null          %7.3f s\n", null_s);
  std::printf("  cat into a drained pipe  %7.3f s  (%.0f MB/s)\n", pipe_s, mb / pipe_s);
  std::printf("  cat through a job        %7.3f s  (%.0f MB/s)  ratio to the pipe %.2f (goal <= 2.00)\n", job_s,
              mb / job_s, job_s / pipe_s);
  std::printf("  the same, watched live   %7.3f s  ratio to the pipe %.2f  (%zu MB framed)\n", watched_s,
              watched_s / pipe_s, framed >> 20);
  hand.reset();
  rt::shutdown_executor();
  return 0;
}
