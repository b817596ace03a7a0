// The agent runner (see runner.hpp).
//
// The wake ticket of each pass is taken before the configuration is read, and it serves both waits
// of that pass: a sign-in or sign-out that lands anywhere after the read (even while the session
// that just failed was still running) ends the wait at once instead of being lost. The stop works
// the same way: both tickets are taken before the stop flag is looked at, and `stop_runner` sets the
// flag before it signals, so a stop at any moment is seen at the next wait or check.
#include "tunnel/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <list>
#include <optional>

#include "hand/changes.hpp"
#include "hand/own_files.hpp"
#include "hand/state_files.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "text/json.hpp"
#include "transfer/registry.hpp"

namespace tolvane::tunnel {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The whole content of a state file, or none when it is missing, not a regular file (a FIFO or
// device put in its place never hangs the start), too large or unreadable.
std::optional<std::string> read_state_file(const fs::path& path) {
  return read_own_file(path, kStateFileMaxBytes, OwnFileLinks::refuse);
}

json lost_job_event(const std::string& job, const json& entry) {
  json command = nullptr;
  std::uint64_t started_at = 0;
  if (entry.is_object()) {
    if (auto it = entry.find("command"); it != entry.end()) command = *it;
    if (auto it = entry.find("at"); it != entry.end()) {
      if (it->is_number_unsigned()) {
        started_at = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        started_at = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  const std::uint64_t now = rt::now_ms();
  json ev = json::object();
  ev["job"] = job;
  ev["command"] = std::move(command);
  ev["status"] = "lost";
  ev["running"] = false;
  ev["background"] = true;
  ev["started_at"] = started_at;
  ev["duration_ms"] = now > started_at ? now - started_at : 0;
  ev["error"] = std::string(kLostJobText);
  return ev;
}

bool has_event_for(Hand& hand, const std::string& job) {
  return hand.pending_events.with([&](const std::list<json>& q) {
    for (const auto& e : q) {
      if (!e.is_object()) continue;
      auto it = e.find("job");
      if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == job) return true;
    }
    return false;
  });
}

// Loads the unacknowledged end events and turns jobs left running by the previous process into
// lost-job events. Every problem with the files is ignored; only a readable jobs file is deleted.
void restore_state_files(Hand& hand) {
  if (auto text = read_state_file(hand.config_dir / kPendingEventsFile)) {
    json v = tolvane::text::parse_json(*text);
    if (v.is_array()) {
      std::list<json> events(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
      // The queue holds the newest 200 events; a longer file was not left by this agent intact.
      while (events.size() > kPendingEventsMax) events.pop_front();
      hand.pending_events.with([&](std::list<json>& q) { q = std::move(events); });
    }
  }
  const fs::path jobs_file = hand.config_dir / kJobsRunningFile;
  if (auto text = read_state_file(jobs_file)) {
    json v = tolvane::text::parse_json(*text);
    if (v.is_object()) {
      for (const auto& [job, entry] : v.items()) {
        if (has_event_for(hand, job)) continue;
        queue_job_done_event(hand, lost_job_event(job, entry));
      }
    }
    std::error_code ec;
    fs::remove(jobs_file, ec);
  }
}

// After every session, in this order, one lock at a time.
void clean_up_after_session(Hand& hand) {
  // Nothing may be sent into the finished session any more.
  std::optional<OutboxSender> old = hand.outbox_slot.with([](std::optional<OutboxSender>& slot) {
    std::optional<OutboxSender> taken = std::move(slot);
    slot.reset();
    return taken;
  });
  old.reset();
  // Live views: the live-watch flag of every terminal and then of every job is cleared, each under
  // its registry's lock.
  if (hand.hooks.clear_watches) hand.hooks.clear_watches(hand);
  // Transfers are the only subsystem state that outlives a session's outbox.
  transfer::close_transfers_after_session(hand);
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Forgets the credentials that the service refused, unless a sign-in replaced them meanwhile.
// Returns whether they were forgotten.
bool forget_refused_token(Hand& hand, const std::string& refused) {
  bool still_refused = hand.config.read([&](const HandConfig& c) { return c.token == refused; });
  if (!still_refused) return false;
  bool cleared = false;
  // Checked again under the write lock: a sign-in may have stored its token since the read.
  (void)update_config(hand, [&](HandConfig& c) {
    if (c.token != refused) return;
    c.token.reset();
    c.device_id.reset();
    cleared = true;
  });
  return cleared;
}

// Runs `body` on the blocking pool and waits for it to end, unless the runner is stopped first: a
// stop must not wait for a stalled disk (the body then finishes on its own, owning its captures).
// A sign-in or sign-out does not cut the wait short.
template <class F>
asio::awaitable<void> on_pool_unless_stopped(HandPtr hand, std::shared_ptr<RunnerStop> stop, F body) {
  struct Done {
    rt::WakeSignal signal;
    std::atomic<bool> finished{false};
  };
  auto done = std::make_shared<Done>();
  rt::spawn_blocking([body = std::move(body), done]() mutable {
    struct Mark {
      Done& d;
      ~Mark() {
        d.finished.store(true);
        d.signal.notify_all();
      }
    } mark{*done};
    body();
  });
  for (;;) {
    const auto finished_ticket = done->signal.prepare();
    const auto wake_ticket = hand->runner_wake.prepare();
    if (done->finished.load() || stop->asked.load()) co_return;
    (void)co_await (done->signal.wait(finished_ticket) || hand->runner_wake.wait(wake_ticket));
  }
}

}  // namespace

void stop_runner(Hand& hand, RunnerStop& stop) {
  stop.asked.store(true);
  hand.runner_wake.notify_all();
  hand.session_stop.notify_all();
}

std::chrono::milliseconds backoff_delay(std::uint32_t failures, const RunnerOptions& options) {
  const std::size_t step = failures == 0 ? 0 : std::min<std::size_t>(failures, options.backoff.size()) - 1;
  return options.backoff[step];
}

asio::awaitable<void> hand_runner(HandPtr hand, RunnerOptions options, std::shared_ptr<RunnerStop> stop) {
  if (!hand->restore_once.exchange(true)) {
    auto restore = [hand] { restore_state_files(*hand); };
    co_await on_pool_unless_stopped(hand, stop, std::move(restore));
  }
  std::uint32_t failures = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    const auto wake = hand->runner_wake.prepare();
    const auto session_ticket = hand->session_stop.prepare();
    if (stop->asked.load()) co_return;
    std::string server;
    std::optional<std::string> token;
    hand->config.read([&](const HandConfig& c) {
      server = c.server;
      token = c.token;
    });

    if (!token) {
      set_link_status(*hand, LinkLoggedOut{});
      co_await hand->runner_wake.wait(wake);
      failures = 0;
      continue;
    }

    const LinkStatus shown = link_status(*hand);
    if (!(std::holds_alternative<LinkConnecting>(shown) && failures == 0)) {
      set_link_status(*hand, LinkConnecting{failures, std::nullopt});
    }
    const auto started = Clock::now();
    SessionOutcome outcome = co_await tunnel_session(hand, server, *token, options.session, session_ticket);
    const auto lasted = Clock::now() - started;
    clean_up_after_session(*hand);
    if (stop->asked.load()) co_return;

    switch (outcome.kind) {
      case SessionOutcome::Kind::failed:
      case SessionOutcome::Kind::lost: {
        failures = lasted >= options.long_session ? 1 : saturating_increment(failures);
        set_link_status(*hand, LinkConnecting{failures, outcome.text});
        timer.expires_after(backoff_delay(failures, options));
        // Either may win; the loser's cancellation is expected and not an error.
        auto timed_out = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await (std::move(timed_out) || hand->runner_wake.wait(wake));
        break;
      }
      case SessionOutcome::Kind::signed_out: {
        // The save syncs the configuration file.
        auto forget = [hand, refused = *token, why = outcome.text] {
          if (forget_refused_token(*hand, refused)) push_activity(*hand, "system", "revoked", why, false, std::nullopt);
        };
        co_await on_pool_unless_stopped(hand, stop, std::move(forget));
        failures = 0;
        break;
      }
      case SessionOutcome::Kind::stopped:
        failures = 0;
        break;
    }
  }
}

}  // namespace tolvane::tunnel
