// The job record: its construction, state queries, the stop request and the guarded group kill.
#include "jobs/job.hpp"

#include "rt/child.hpp"

namespace tolvane::jobs {

boost::asio::awaitable<void> StopRequest::wait() {
  for (;;) {
    rt::WakeSignal::Ticket t = signal_.prepare();
    if (requested()) co_return;
    co_await signal_.wait(t);
  }
}

Job::Job(JobSpec spec)
    : id(std::to_string(spec.sid) + "-" + std::to_string(spec.started_at)),
      sid(spec.sid),
      command(std::move(spec.command)),
      cwd(std::move(spec.cwd)),
      by(std::move(spec.by)),
      start_instant(rt::AgeClock::now()),
      started_at(spec.started_at),
      timeout(spec.timeout),
      background(spec.background),
      pid(spec.pid),
      sandboxed(spec.sandboxed) {}

void Job::attach_process(const std::shared_ptr<rt::ChildProcess>& child) {
  std::lock_guard lk(child_mutex_);
  child_ = child;
}

void Job::kill_process_group() {
  std::shared_ptr<rt::ChildProcess> child;
  {
    std::lock_guard lk(child_mutex_);
    child = child_.lock();
  }
  // The kill itself is safe from any thread; should this be the last reference, the handle's
  // drop reaps without blocking (the child has exited, or the reap goes to the blocking pool).
  if (child && pid != 0) child->kill_group();
}

bool job_running(const Job& job) {
  return job.state.with([](const JobState& s) { return !s.has_value(); });
}

std::string status_name(const JobState& s) {
  if (!s) return "running";
  if (s->stopped) return "stopped";
  if (s->timed_out) return "timeout";
  return "done";
}

std::string job_status_name(const Job& job) {
  return job.state.with([](const JobState& s) { return status_name(s); });
}

std::uint64_t elapsed_ms(const Job& job, rt::AgeClock::time_point now) {
  if (now <= job.start_instant) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - job.start_instant).count());
}

boost::asio::awaitable<void> wait_job_ended(std::shared_ptr<Job> job) {
  for (;;) {
    rt::WakeSignal::Ticket t = job->done_signal.prepare();
    if (job->done.load(std::memory_order_acquire)) co_return;
    co_await job->done_signal.wait(t);
  }
}

}  // namespace tolvane::jobs
