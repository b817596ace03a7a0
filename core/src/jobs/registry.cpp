// The job registry and what is done with jobs by number. See registry.hpp for the lock rules.
#include "hand/outbox.hpp"
#include "jobs/registry.hpp"

#include "hand/state_files.hpp"
#include "jobs/report.hpp"
#include "text/json.hpp"
#include "hand/frame.hpp"

namespace tolvane::jobs {
using nlohmann::json;

namespace {

// Every job, copied under the registry lock.
std::vector<JobPtr> all_jobs(Hand& hand) {
  return registry(hand).table.with([](const JobRegistry::Table& t) {
    std::vector<JobPtr> out;
    out.reserve(t.jobs.size());
    for (const auto& [sid, job] : t.jobs) out.push_back(job);
    return out;
  });
}

// Reads "+7", "7" and "007" as 7; nothing else (no sign but "+", no blanks, nothing past 2^32 - 1).
std::optional<std::uint32_t> parse_sid_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> integer_sid(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFF'FFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFF'FFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// Forgets the jobs ended kEndedJobRetention or more before `now`; the others, ascending by sid.
std::vector<JobPtr> prune_jobs(Hand& hand, rt::AgeClock::time_point now) {
  return registry(hand).table.with([now](JobRegistry::Table& t) {
    std::vector<JobPtr> out;
    out.reserve(t.jobs.size());
    for (auto it = t.jobs.begin(); it != t.jobs.end();) {
      auto ended = it->second->ended_at.copy();
      if (ended && now >= *ended && now - *ended >= kEndedJobRetention) {
        it = t.jobs.erase(it);
      } else {
        out.push_back(it->second);
        ++it;
      }
    }
    return out;
  });
}

std::string job_frame(const Job& job, std::string_view payload) {
  return binary_frame(FrameKind::live_output, job.sid, payload);
}

}  // namespace

JobRegistry& registry(Hand& hand) { return hand.jobs.get(); }


StartReservation::~StartReservation() { give_back(); }

StartReservation& StartReservation::operator=(StartReservation&& o) noexcept {
  if (this != &o) {
    give_back();
    hand_ = std::exchange(o.hand_, nullptr);
  }
  return *this;
}

void StartReservation::give_back() {
  Hand* hand = std::exchange(hand_, nullptr);
  if (!hand) return;
  registry(*hand).table.with([](JobRegistry::Table& t) { --t.starting; });
}

StartReservation StartReservation::reserve(Hand& hand) {
  bool ok = registry(hand).table.with([](JobRegistry::Table& t) {
    if (t.starting + t.running >= kMaxRunningJobs) return false;
    ++t.starting;
    return true;
  });
  return ok ? StartReservation(&hand) : StartReservation();
}

void StartReservation::register_job(JobPtr job) {
  Hand* hand = std::exchange(hand_, nullptr);
  if (!hand) return;
  registry(*hand).table.with([&](JobRegistry::Table& t) {
    --t.starting;
    if (job_running(*job) && !job->counted_running.exchange(true)) ++t.running;
    t.jobs[job->sid] = std::move(job);
  });
}

void store_job_end(Hand& hand, Job& job, const JobEnd& end) {
  job.state.with([&](JobState& s) { s = end; });
  // Between the two locks the job is counted while already ended: a start at that moment is
  // refused a place that frees a moment later, never given one too many.
  if (job.counted_running.exchange(false)) registry(hand).table.with([](JobRegistry::Table& t) { --t.running; });
}

std::size_t running_job_count(Hand& hand) {
  return registry(hand).table.with([](const JobRegistry::Table& t) { return t.running; });
}

bool jobs_settled(Hand& hand) {
  JobRegistry& reg = registry(hand);
  // Waiters first: the last thing a waiter does is request an announcement.
  return reg.waiters.load(std::memory_order_acquire) == 0 && running_job_count(hand) == 0 &&
         hand.terms_announcer.idle();
}

JobPtr find_job(Hand& hand, std::uint32_t sid) {
  return registry(hand).table.with([sid](const JobRegistry::Table& t) -> JobPtr {
    auto it = t.jobs.find(sid);
    return it == t.jobs.end() ? nullptr : it->second;
  });
}

Expected<JobPtr, OpError> lookup_job(Hand& hand, const json* reference) {
  JobPtr found;
  if (reference != nullptr) {
    found = registry(hand).table.with([reference](const JobRegistry::Table& t) -> JobPtr {
      std::optional<std::uint32_t> sid;
      if (reference->is_string()) {
        const auto& text = reference->get_ref<const std::string&>();
        for (const auto& [n, job] : t.jobs) {
          if (job->id == text) return job;
        }
        sid = parse_sid_text(text);
      } else {
        sid = integer_sid(*reference);
      }
      if (!sid) return nullptr;
      auto it = t.jobs.find(*sid);
      return it == t.jobs.end() ? nullptr : it->second;
    });
  }
  if (!found) return unexpected(OpError::not_found(kJobNotFound));
  return found;
}

std::vector<TermRecord> list_jobs(Hand& hand, rt::AgeClock::time_point now) {
  std::vector<JobPtr> kept = prune_jobs(hand, now);
  std::vector<TermRecord> rows;
  rows.reserve(kept.size());
  for (const auto& job : kept) rows.push_back(job_summary(*job, now));
  return rows;
}

std::vector<TermRowPtr> list_job_rows(Hand& hand, rt::AgeClock::time_point now) {
  std::vector<JobPtr> kept = prune_jobs(hand, now);
  std::vector<TermRowPtr> rows;
  rows.reserve(kept.size());
  for (const auto& job : kept) {
    if (TermRowPtr row = job->ended_row.copy()) {
      rows.push_back(std::move(row));
      continue;
    }
    const TermRecord record = job_summary(*job, now);
    TermRowPtr row = make_term_row(record);
    // Read in one hold of the state lock: an ended row is the job's final one.
    if (!record.alive) {
      job->ended_row.with([&](TermRowPtr& kept_row) {
        if (!kept_row) kept_row = row;
      });
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool stop_job(Hand& hand, std::uint32_t sid) {
  JobPtr job = find_job(hand, sid);
  if (!job) return false;
  job->stop_signal.notify();
  return true;
}

void stop_by_id(Hand& hand, std::uint32_t sid) {
  if (!stop_job(hand, sid) && hand.hooks.close_terminal) (void)hand.hooks.close_terminal(hand, sid);
  announce_terms(hand);
}

std::vector<JobPtr> kill_running_jobs(Hand& hand) {
  std::vector<JobPtr> running = registry(hand).table.with([](const JobRegistry::Table& t) {
    std::vector<JobPtr> out;
    for (const auto& [sid, job] : t.jobs) {
      if (job_running(*job)) out.push_back(job);
    }
    return out;
  });
  for (const auto& job : running) {
    job->exiting.store(true);
    // The stop is on record before the kill can end the process, so the waiter, however soon it
    // sees the exit, reports the job as stopped.
    job->stop_signal.notify();
    job->kill_process_group();
  }
  return running;
}

void stop_jobs_on_exit(Hand& hand) {
  for (const auto& job : kill_running_jobs(hand)) {
    if (!job->background) continue;
    json event = job_report_with_tails(*job);
    event["status"] = "stopped";
    event["running"] = false;
    event["stopped"] = true;
    event["error"] = kExitStopError;
    queue_job_done_event(hand, std::move(event));
    forget_running_job(hand, job->id);
  }
  // A state file that could not be written earlier (a full disk) is written now, so the next start
  // neither reports a job lost that ended normally nor forgets an end event.
  retry_state_files(hand);
}

void stop_jobs_for_sign_out(Hand& hand) {
  for (const auto& job : kill_running_jobs(hand)) {
    if (job->background) forget_running_job(hand, job->id);
  }
}

std::string job_watch_view(Job& job, std::uint64_t* pieces) {
  std::string view = "\x1b[0m\x1b[H\x1b[2J\x1b[90m$ ";
  for (char c : job.command) {
    if (c == '\n') view += '\r';
    view += c;
  }
  view += "\x1b[0m\r\n";
  job.display_log.with([&](const TailBuffer& log) {
    view += log.view();
    if (pieces != nullptr) *pieces = job.display_pieces;
  });
  return view;
}

std::uint64_t append_display_piece(Job& job, std::string_view piece, bool last) {
  return job.display_log.with([&](TailBuffer& log) {
    if (last) {
      log.append(piece);
    } else {
      append_display_log(log, piece);
    }
    return ++job.display_pieces;
  });
}

void offer_job_view(Job& job, const OutboxSender& outbox, bool then_exit) {
  {
    std::lock_guard lk(job.live.mu);
    if (job.live.inflight) {
      job.live.pending = outbox;
      job.live.pending_exit = job.live.pending_exit || then_exit;
      return;
    }
    std::uint64_t pieces = 0;
    std::string view = job_watch_view(job, &pieces);
    // A view the outbox refused was never seen: the frames it would have covered still count.
    if (outbox->offer(OutMessage::binary(job_frame(job, view)))) job.live.epoch = pieces;
  }
  if (!then_exit) return;
  JobState state = job.state.copy();
  (void)outbox->offer(OutMessage::text(term_exit_message(job.sid, state ? state->exit_code : std::nullopt)));
}

void resend_job_views(Hand& hand, const OutboxSender& outbox) {
  if (!outbox) return;
  for (const auto& job : all_jobs(hand)) {
    if (job->watched.load()) offer_job_view(*job, outbox, false);
  }
}

bool watch_job(Hand& hand, std::uint32_t sid, bool on, const OutboxSender& outbox) {
  JobPtr job = find_job(hand, sid);
  if (!job) return false;
  (void)job->watched.exchange(on);
  if (!on || hand.agent_paused.load() || !outbox) return true;
  offer_job_view(*job, outbox, job->state.copy().has_value());
  return true;
}

void clear_job_watches(Hand& hand) {
  registry(hand).table.with([](const JobRegistry::Table& t) {
    for (const auto& [sid, job] : t.jobs) job->watched.store(false);
  });
}

void install_job_hooks(Hand& hand) {
  (void)registry(hand);
  hand.hooks.resend_job_views = [](Hand& h, const OutboxSender& outbox) { resend_job_views(h, outbox); };
  hand.hooks.stop_job = [](Hand& h, std::uint32_t sid) { return stop_job(h, sid); };
}

}  // namespace tolvane::jobs
