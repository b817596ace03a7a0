// One shell command run for the service: the `Job` record shared by the registry, the job's three
// tasks (two output readers and the waiter) and every caller that looks it up.
//
// Invariants:
// - The fields set at construction never change. Each changing field has its own guard, and no
//   code holds two of those guards at once (the registry's lock may be held around one of them).
// - Only the job's waiter moves the state from running to ended, exactly once; until then the job
//   is running for everybody, even when its process has already exited. `done` is set and
//   `done_signal` fires once, after the state is stored and a watcher has its last frames, so a
//   caller woken by the end (a foreground run's reply) never overtakes what the waiter sends first.
// - The job never holds its process: the waiter does, and the job keeps only a weak reference
//   through which a group kill can reach the process while the waiter still holds it. The group id
//   then cannot have been reused (the unreaped child keeps it), so a kill never hits a stranger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hand/outbox_fwd.hpp"
#include "jobs/output_capture.hpp"
#include "jobs/output_text.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"
#include "rt/wake_signal.hpp"

#include <boost/asio/awaitable.hpp>

namespace tolvane::rt {
class ChildProcess;
}
namespace tolvane {
struct TermRow;  // hand/term_rows.hpp
}

namespace tolvane::jobs {


// How a job ended.
struct JobEnd {
  std::optional<std::int32_t> exit_code;  // only after a normal exit
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool stopped = false;

  bool operator==(const JobEnd&) const = default;
};

// None while running.
using JobState = std::optional<JobEnd>;

// A request to kill the job, kept until the waiter sees it: a notification given while nobody
// waits makes the next wait return at once. Later notifications add nothing.
class StopRequest {
 public:
  void notify() {
    requested_.store(true, std::memory_order_release);
    signal_.notify_all();
  }
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Returns once the stop was requested (at once when it already was).
  boost::asio::awaitable<void> wait();
  // The signal a request fires, for a WakeTrigger; take its ticket before checking `requested`.
  rt::WakeSignal& signal() { return signal_; }

 private:
  std::atomic<bool> requested_{false};
  rt::WakeSignal signal_;
};

// What run_command knows when it builds the record.
struct JobSpec {
  std::uint32_t sid = 0;
  std::uint64_t started_at = 0;  // milliseconds since 1970
  std::string command;           // trimmed
  std::string cwd;               // display text of the resolved working folder
  std::string by;                // "owner" or "agent"
  std::uint64_t timeout = 0;     // effective time-out in seconds; 0: none
  bool background = false;
  std::uint32_t pid = 0;         // also the process group id; 0 when unknown
  bool sandboxed = false;        // the command started inside the sandbox
};

// The live view of a job: its display log as kind-2 frames while watched, and whole views for a
// watcher that starts watching or missed output during a pause.
//
// A view and the live frames never duplicate or lose output. Each piece appended to the display log
// is numbered (`Job::display_pieces`, under the log's lock). A view is rendered under the log's
// lock together with that count, and offered while `mu` is held; once the outbox has taken it, the
// count is the repaint epoch, and a live frame whose piece is numbered at or below it is in the view
// already and is skipped. A view the outbox drops moves nothing. The pump marks a frame in flight
// (under `mu`) before it waits for room in the outbox; a view asked for meanwhile is left to the
// pump, which offers it right after that frame. So in the outbox every piece appended after a view
// follows it, and none appended before it does.
//
// Lock order: `mu`, then the display log's lock.
struct JobLiveView {
  std::mutex mu;
  std::uint64_t epoch = 0;
  bool inflight = false;
  std::optional<OutboxSender> pending;  // a view asked for while a frame was in flight
  bool pending_exit = false;            // ... and term_exit after it
};

struct Job {
  // The id is "{sid}-{started_at}"; the start instant is taken here.
  explicit Job(JobSpec spec);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string id;
  const std::uint32_t sid;
  const std::string command;
  const std::string cwd;
  const std::string by;
  const rt::AgeClock::time_point start_instant;
  const std::uint64_t started_at;
  const std::uint64_t timeout;
  const bool background;
  const std::uint32_t pid;
  const bool sandboxed;

  rt::Locked<JobState> state;
  rt::Locked<std::optional<rt::AgeClock::time_point>> ended_at;
  rt::Locked<OutputCapture> stdout_capture;
  rt::Locked<OutputCapture> stderr_capture;
  rt::Locked<TailBuffer> display_log{TailBuffer(kDisplayLogMaxBytes)};
  // Pieces appended to the display log; changed only under its lock.
  std::uint64_t display_pieces = 0;
  JobLiveView live;
  rt::Locked<TailBuffer> new_output{TailBuffer(kNewOutputMaxBytes)};
  std::atomic<bool> new_output_truncated{false};
  StopRequest stop_signal;
  rt::WakeSignal done_signal;
  std::atomic<bool> done{false};
  std::atomic<bool> watched{false};
  std::atomic<bool> exiting{false};
  // Counted among the registry's running jobs (registered, end not yet stored).
  std::atomic<bool> counted_running{false};
  // The job's row in the terminal list, kept once the job has ended and none of its fields can
  // change any more: built by the first listing after the end, handed out by every later one.
  rt::Locked<std::shared_ptr<const TermRow>> ended_row;

  // Set when the job's tasks start; see the file comment.
  void attach_process(const std::shared_ptr<rt::ChildProcess>& child);
  // SIGKILL to the process group and the process, while the waiter still holds the process;
  // nothing otherwise. Any thread.
  void kill_process_group();

 private:
  std::mutex child_mutex_;
  std::weak_ptr<rt::ChildProcess> child_;
};

using JobPtr = std::shared_ptr<Job>;

// Under the state lock: whether the waiter has not stored the end yet.
bool job_running(const Job& job);

// "running", "stopped", "timeout" or "done", in that order of precedence.
std::string job_status_name(const Job& job);
// The same for a state already read, so that a row or report shows one consistent picture.
std::string status_name(const JobState& state);

// Milliseconds since the job's start on the monotonic clock (0 if the clock reads earlier).
std::uint64_t elapsed_ms(const Job& job, rt::AgeClock::time_point now = rt::AgeClock::now());

// Waits until the waiter is done with the job's end (`done`); arms the wait before each check, so
// an end in between is not missed. No time limit of its own.
boost::asio::awaitable<void> wait_job_ended(std::shared_ptr<Job> job);

}  // namespace tolvane::jobs
