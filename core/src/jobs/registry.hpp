// The job registry: every job by sid, from its start until a listing finds it ended ten minutes or
// more ago, and what is done with jobs by number: lookup, listing, stop, the kill of every running
// job at exit and sign-out, the live view a watcher receives, and the watch flags.
//
// Locks: the registry's lock is taken before one job's lock (state, ended_at, display log) and
// never while a job lock is held; it is never held together with the terminal registry's lock;
// kills, notifications and sends happen after it is released. Admission to the limit of running
// jobs is counted and registered under the same lock: a start reserves its place before its process
// is spawned and turns the reservation into its entry (or gives it back), so runs starting at the
// same moment cannot pass the limit together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hand/hand.hpp"
#include "hand/op_error.hpp"
#include "jobs/job.hpp"
#include "jobs/term_record.hpp"
#include "rt/expected.hpp"
#include "rt/locked.hpp"

namespace tolvane::jobs {

// Running jobs at once: bounds the processes, pipes and memory that the service can hold here.
inline constexpr std::size_t kMaxRunningJobs = 16;
// An ended job is forgotten at the first listing this long after its end (monotonic clock).
inline constexpr std::chrono::seconds kEndedJobRetention{600};

inline constexpr const char* kJobNotFound = "没有这个命令(结束超过 10 分钟的会被清掉;后台命令的结果已经通知过你)";
inline constexpr const char* kExitStopError = "「Tolvane助手」退出时结束了这条命令";

class JobRegistry {
 public:
  struct Table {
    std::map<std::uint32_t, JobPtr> jobs;
    std::size_t starting = 0;  // places reserved by starts whose process is being spawned
    // Registered jobs whose end is not stored yet: the admission reads this rather than visiting
    // every job of the last ten minutes under the lock.
    std::size_t running = 0;
  };
  rt::Locked<Table> table;
  // Job waiters that have not finished: a waiter still writes the state files and announces the
  // list after its job's end is stored, so "no job running" does not yet mean "nothing more to do".
  std::atomic<std::size_t> waiters{0};
};

// The Hand's registry, made on first use.
JobRegistry& registry(Hand& hand);


// A place among the running jobs, held while a process is spawned. Counting and reserving happen
// under one hold of the registry lock. Give the place back by dropping the reservation, or turn it
// into the job's entry with `register_job`.
class StartReservation {
 public:
  StartReservation() = default;
  StartReservation(StartReservation&& o) noexcept : hand_(std::exchange(o.hand_, nullptr)) {}
  // Gives back the place held so far, then takes over `o`'s.
  StartReservation& operator=(StartReservation&& o) noexcept;
  ~StartReservation();

  // Empty when kMaxRunningJobs jobs are running or starting.
  static StartReservation reserve(Hand& hand);
  bool held() const { return hand_ != nullptr; }
  // Inserts the job under its sid, in the same hold of the lock that ends the reservation.
  void register_job(JobPtr job);

 private:
  explicit StartReservation(Hand* h) : hand_(h) {}
  void give_back();
  Hand* hand_ = nullptr;
};

// Stores a job's end (its state stops being running) and takes it off the count of running jobs.
// Called once, by the job's waiter.
void store_job_end(Hand& hand, Job& job, const JobEnd& end);

// Jobs whose state is running.
std::size_t running_job_count(Hand& hand);

// True when no job runs, every waiter has finished its bookkeeping (state files, activity entry)
// and no announcement of the list is pending: nothing of the jobs module touches the disk or the
// environment any more until the next start.
bool jobs_settled(Hand& hand);

JobPtr find_job(Hand& hand, std::uint32_t sid);

// A job by the service's reference: a non-negative integer up to 4294967295 is a sid; a string is
// first compared with every job's id, then read as a sid ("+" allowed, digits only, no larger
// than 4294967295). Anything else, or no such job: not_found. A number too large for a sid names no
// job; it is never cut down to another one.
Expected<JobPtr, OpError> lookup_job(Hand& hand, const nlohmann::json* reference);

// Forgets the jobs ended kEndedJobRetention or more before `now`, then gives one row per job,
// ascending by sid.
std::vector<TermRecord> list_jobs(Hand& hand, rt::AgeClock::time_point now = rt::AgeClock::now());

// The same listing as rows in both JSON forms; an ended job's row is built once and kept.
std::vector<TermRowPtr> list_job_rows(Hand& hand, rt::AgeClock::time_point now = rt::AgeClock::now());

// Notifies the stop of the job `sid`; false when there is no such job. Does not wait.
bool stop_job(Hand& hand, std::uint32_t sid);

// Closing by number for the desktop shell and term_close: stops the job `sid`, else closes the
// terminal `sid` (HandHooks::close_terminal), then in every case announces the terminal list. Does
// not wait for the end. Closing a terminal may block briefly: call it from the blocking pool or a
// plain thread.
void stop_by_id(Hand& hand, std::uint32_t sid);

// Kills every running job: under the registry lock the running jobs are collected; then each is
// marked exiting (its waiter queues no end event), its group killed and its stop notified.
std::vector<JobPtr> kill_running_jobs(Hand& hand);

// At application exit: kill_running_jobs, then for each background job an end event with status
// "stopped" and the exit message queued, and its jobs-running.json entry removed. Writes files:
// call from a plain thread.
void stop_jobs_on_exit(Hand& hand);

// At sign-out: kill_running_jobs and the jobs-running.json entries of the background ones removed; no
// end events. Writes files: call from a plain thread.
void stop_jobs_for_sign_out(Hand& hand);

// The full picture for a new watcher: clear screen, the grey command line, the whole display log.
// `pieces` gets the number of display pieces the view holds.
std::string job_watch_view(Job& job, std::uint64_t* pieces = nullptr);

// Offers the job's view to `outbox` without waiting (see JobLiveView), then term_exit with its exit
// code when `then_exit`. Left to the pump when a live frame is in flight.
void offer_job_view(Job& job, const OutboxSender& outbox, bool then_exit);

// Appends `piece` to the display log and numbers it (see JobLiveView). The log keeps its last
// kDisplayLogMaxBytes, except that the `last` piece (the end footer) is always kept whole.
std::uint64_t append_display_piece(Job& job, std::string_view piece, bool last = false);

// Offers the view of every watched job (running or ended) as a live frame, without waiting.
void resend_job_views(Hand& hand, const OutboxSender& outbox);

// term_watch for a job: false when no job has this sid. Sets the job's watched flag (also while
// paused); when `on` and not paused, offers its view and, once it has ended, term_exit with its
// exit code. Never waits.
bool watch_job(Hand& hand, std::uint32_t sid, bool on, const OutboxSender& outbox);

// Clears every job's watched flag (after a session ends).
void clear_job_watches(Hand& hand);

// Fills the hooks of the agent object that the jobs module answers (the job views after a pause, the
// job half of closing by number) and makes the registry.
void install_job_hooks(Hand& hand);

}  // namespace tolvane::jobs
