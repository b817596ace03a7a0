// The process-wide io_contexts (the tasks' and the link's), their threads, and the growable
// blocking pool.
//
// Both states are created once and never destroyed: detached pool threads and threads still inside a
// handler at exit may touch them after static destructors ran. An atexit hook stops and joins the
// executor threads before the statics of the rest of the program go away.
#include "rt/executor.hpp"
#include "rt/report.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::rt {
namespace {

thread_local bool t_executor_thread = false;

// One io_context and the threads that serve it; Runtime::lifecycle serializes their start and stop.
struct ExecutorState {
  explicit ExecutorState(std::size_t n) : thread_count(n), ctx(static_cast<int>(n)) {}

  const std::size_t thread_count;
  std::atomic<bool> running{false};
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

struct Runtime {
  std::mutex lifecycle;  // serializes start and shutdown of both contexts
  ExecutorState tasks{kTaskThreads};
  ExecutorState link{1};
  bool atexit_registered = false;
  bool exiting = false;  // the process is exiting: never start again
};

Runtime& runtime() {
  static Runtime* r = new Runtime;
  return *r;
}

void serve(boost::asio::io_context& ctx, const char* name) {
  t_executor_thread = true;
  // Named for profilers and debuggers; each name fits the 15 characters the system keeps.
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      // A handler let an exception escape. Losing an executor thread would slowly stall the agent,
      // so the thread goes on serving; the fault is a bug in that handler.
      std::fprintf(stderr, "tolvane: exception escaped a task handler: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tolvane: exception escaped a task handler\n");
    }
  }
}

void start_threads(ExecutorState& s, const char* name) {
  s.ctx.restart();
  s.guard.emplace(s.ctx.get_executor());
  for (std::size_t i = 0; i < s.thread_count; ++i) {
    s.threads.emplace_back([&ctx = s.ctx, name] { serve(ctx, name); });
  }
  s.running.store(true, std::memory_order_release);
}

// Starts both contexts together, so that a thread of one never has to start the other (it could
// meet a shutdown that is joining it).
void start_runtime() {
  Runtime& r = runtime();
  std::lock_guard lk(r.lifecycle);
  // During exit a late caller (a pool body still finishing) gets the stopped contexts: its work is
  // dropped instead of threads running into the static destructors.
  if (r.tasks.running.load(std::memory_order_relaxed) || r.exiting) return;
  start_threads(r.tasks, "tolvane-task");
  start_threads(r.link, "tolvane-link");
  if (!r.atexit_registered) {
    r.atexit_registered = true;
    std::atexit([] {
      {
        std::lock_guard lk(runtime().lifecycle);
        runtime().exiting = true;
      }
      shutdown_executor();
    });
  }
}

// Called with the lifecycle lock held.
void stop_threads(ExecutorState& s) {
  if (!s.running.load(std::memory_order_relaxed)) return;
  s.guard.reset();
  s.ctx.stop();
  for (auto& t : s.threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // misuse from an executor thread: at least do not deadlock on ourselves
    } else {
      t.join();
    }
  }
  s.threads.clear();
  s.running.store(false, std::memory_order_release);
}

boost::asio::io_context& context_of(ExecutorState& s) {
  // On an executor thread the runtime is either running or being shut down by the thread that is
  // joining this one; starting it from here would deadlock on the lifecycle lock.
  if (!s.running.load(std::memory_order_acquire) && !t_executor_thread) start_runtime();
  return s.ctx;
}

// ---- blocking pool ----

struct Pool {
  Pool(std::size_t max, const char* thread_name, bool lowered) : max_threads(max), name(thread_name), low_priority(lowered) {}

  const std::size_t max_threads;
  const char* const name;     // for profilers and debuggers; fits the 15 characters kept
  const bool low_priority;    // its threads run below the rest of the agent (background lane)
  std::mutex mutex;
  std::condition_variable work;      // a task was queued, or draining began
  std::condition_variable exited;    // a pool thread exited
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;  // live pool threads
  std::size_t idle = 0;     // threads waiting for work, including those notified but not yet awake
  bool draining = false;    // shutdown: threads exit as soon as the queue is empty
  // The grace of a shutdown has been waited out and no task was queued since: a later shutdown (the
  // one at exit) does not wait for the same stuck bodies again.
  bool grace_spent = false;
};

Pool& pool() {
  static Pool* p = new Pool(kMaxBlockingThreads, "tolvane-pool", false);
  return *p;
}

Pool& background_pool() {
  static Pool* p = new Pool(kBackgroundThreads, "tolvane-bg", true);
  return *p;
}

// A thread may lower its own priority without any privilege, never raise it back: background threads
// are only ever background threads. A refusal leaves the thread at the normal priority.
void lower_own_priority() {
#if defined(__linux__)
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
#endif
}

void run_task(std::function<void()>& task, const char* pool_name) {
  try {
    task();
  } catch (...) {
    // Fire-and-forget work owns its errors; one that escapes must not take the process down, and
    // is a bug to be seen.
    report_escaped(pool_name, Escape::log, std::current_exception());
  }
}

void pool_worker(Pool& p) {
  pthread_setname_np(pthread_self(), p.name);
  if (p.low_priority) lower_own_priority();
  std::unique_lock lk(p.mutex);
  for (;;) {
    if (!p.queue.empty()) {
      std::function<void()> task = std::move(p.queue.front());
      p.queue.pop_front();
      lk.unlock();
      run_task(task, p.name);
      task = nullptr;  // captured state dies outside the pool's lock
      lk.lock();
      continue;
    }
    if (p.draining) break;
    ++p.idle;
    bool woke = p.work.wait_for(lk, kBlockingIdleExit, [&] { return !p.queue.empty() || p.draining; });
    --p.idle;
    if (!woke) break;
  }
  --p.threads;
  p.exited.notify_all();
}

// Both pools drain together within one grace.
void shutdown_pools() {
  Pool* const pools[] = {&pool(), &background_pool()};
  for (Pool* p : pools) {
    std::lock_guard lk(p->mutex);
    p->draining = true;
    p->work.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  for (Pool* p : pools) {
    std::unique_lock lk(p->mutex);
    if (!p->grace_spent) p->exited.wait_until(lk, deadline, [&] { return p->threads == 0; });
    p->grace_spent = true;
    p->draining = false;
  }
}



}  // namespace

boost::asio::io_context& io() { return context_of(runtime().tasks); }

boost::asio::any_io_executor executor() { return boost::asio::make_strand(io()); }

boost::asio::io_context& link_io() { return context_of(runtime().link); }

bool on_executor_thread() { return t_executor_thread; }

void shutdown_executor() {
  Runtime& r = runtime();
  {
    std::lock_guard lk(r.lifecycle);
    // The link first: its handlers post to the tasks, never the other way round while stopping.
    stop_threads(r.link);
    stop_threads(r.tasks);
  }
  shutdown_pools();
}

namespace {

// Queues `f` for an idle thread of `p`, or a new one below its cap.
void submit(Pool& p, std::function<void()> f) {
  {
    std::lock_guard lk(p.mutex);
    p.queue.push_back(std::move(f));
    p.grace_spent = false;
    if (p.idle >= p.queue.size()) {
      p.work.notify_one();
      return;
    }
    if (p.threads >= p.max_threads) return;  // a busy thread takes it when it finishes
    ++p.threads;
    try {
      std::thread([&p] { pool_worker(p); }).detach();
      return;
    } catch (const std::system_error&) {
      --p.threads;
      if (p.threads > 0) return;  // a live thread will get to it
    }
  }
  // No pool thread exists and none can be started: run the newest task here rather than never.
  std::function<void()> task;
  {
    std::lock_guard lk(p.mutex);
    if (p.queue.empty()) return;
    task = std::move(p.queue.back());
    p.queue.pop_back();
  }
  run_task(task, p.name);
}

}  // namespace

void spawn_blocking(std::function<void()> f) { submit(pool(), std::move(f)); }

void spawn_background(std::function<void()> f) { submit(background_pool(), std::move(f)); }

void spawn_thread(std::function<void()> f) {
  std::thread([f = std::move(f)] {
    try {
      f();
    } catch (...) {
      // Same contract as the pool: the body owns its errors; what escapes is reported.
      report_escaped("thread", Escape::log, std::current_exception());
    }
  }).detach();
}

std::size_t blocking_threads() {
  Pool& p = pool();
  std::lock_guard lk(p.mutex);
  return p.threads;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tolvane::rt
