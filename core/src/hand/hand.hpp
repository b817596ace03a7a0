// The one shared agent object. Built once by make_hand at the very start of the process and
// shared by reference count with every subsystem for the life of the process.
//
// Every map, list and queue has its own lock; counters and flags are atomic. Lock order: a
// registry's lock before the lock of one of its entries; the configuration's write lock is never
// held together with another lock of the Hand; no lock is held while a task awaits, a thread
// blocks on a process or reader, or a message waits for room in the outbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "hand/config.hpp"
#include "hand/outbox_fwd.hpp"
#include "hand/status.hpp"
#include "rt/lazy.hpp"
#include "rt/locked.hpp"
#include "rt/spaced_refresh.hpp"
#include "rt/wake_signal.hpp"

namespace tolvane {

// Named here, defined where they are used: this header is included almost everywhere, so it
// declares the agent object's parts without their machinery.
namespace rt {
class CallPermit;
template <class T>
class Broadcast;
template <class T>
class OneshotSender;
}  // namespace rt

struct Hand;
struct TermRows;  // hand/term_rows.hpp
namespace term { class TermRegistry; }
namespace jobs { class JobRegistry; }
namespace transfer {
struct Registry;
}  // namespace transfer

// Room in the page's event queue, in events; a listener further behind loses the oldest events and
// is told it lagged, rather than a stalled page holding memory.
inline constexpr std::size_t kUiEventCapacity = 512;
// Least time between two announcements of the terminal and job list. A command's start and end, a
// series of short commands, and terminals opening and ending then cost one announcement (with a row
// for every terminal and every job of the last ten minutes) per spacing rather than two per change,
// while the list the page and the service see is never later than this.
inline constexpr std::chrono::milliseconds kTermsAnnounceSpacing{50};
// The activity log keeps the newest this many entries.
inline constexpr std::size_t kActivityLogMax = 500;
// Summaries in the activity log are cut to this many characters.
inline constexpr std::size_t kActivitySummaryMaxChars = 300;

// What the agent object needs from the subsystems above it (terminals, jobs, transfers), filled in
// by those subsystems when the agent starts. An empty hook does nothing.
struct HandHooks {
  std::function<void(Hand&)> abort_all_transfers;
  std::function<void(Hand&, const OutboxSender&)> resend_term_screens;
  std::function<void(Hand&, const OutboxSender&)> resend_job_views;
  // The terminal and job records, sorted by sid, in the page's and the service's JSON forms: set
  // once at start-up, from the terminal and job modules' own rows.
  std::function<TermRows(Hand&)> term_records;
  // Offers the information object to the current session (after a configuration change).
  std::function<void(Hand&)> send_info;
  // Broadcasts the terminal and job list to the page and sends the information object. Reads the
  // disk (the information object): only announce_terms calls it, from the background lane.
  std::function<void(Hand&)> terms_changed;
  // The terminal half of closing by number: closes the terminal `sid`; false when there is none.
  std::function<bool(Hand&, std::uint32_t)> close_terminal;
  // The job half: notifies the stop of the job `sid` without waiting; false when there is none.
  std::function<bool(Hand&, std::uint32_t)> stop_job;

  // What the tunnel session reaches above it; the tunnel includes none of those modules.
  // One call from the service, started as a task and not awaited: it answers the call and frees
  // `permit` itself (its result holds the slot until it is in the outbox).
  std::function<void(const std::shared_ptr<Hand>&, const OutboxSender&, std::uint32_t id, std::string op,
                     std::string by, nlohmann::json args, rt::CallPermit permit)>
      start_call;
  // term_watch: a job with the sid wins over a terminal; false when neither has it. Never waits.
  std::function<bool(Hand&, std::uint32_t sid, bool on, const OutboxSender&)> watch;
  // term_resize and the owner's keystrokes (a kind-3 frame) for terminal `sid`. Never wait.
  std::function<void(Hand&, std::uint32_t sid, int rows, int cols)> resize_terminal;
  std::function<void(Hand&, std::uint32_t sid, std::string_view bytes)> terminal_input;
  // After a session: no terminal or job is watched any more.
  std::function<void(Hand&)> clear_watches;
  // The information object. Reads the disk: the blocking pool.
  std::function<nlohmann::json(Hand&)> build_info;
};

struct Hand : std::enable_shared_from_this<Hand> {
  std::filesystem::path config_dir;
  HandHooks hooks;
  std::shared_ptr<rt::Broadcast<UiEvent>> ui_events;
  rt::SharedLocked<HandConfig> config;
  rt::Locked<LinkStatus> link_state;
  rt::Locked<std::deque<ActivityEntry>> activity_log;  // newest first
  rt::Locked<std::optional<OutboxSender>> outbox_slot;
  rt::Locked<std::map<std::uint64_t, rt::OneshotSender<bool>>> pending_confirms;
  std::atomic<std::uint64_t> next_confirm_id{1};
  // The registries of the subsystems above, declared by them and reached through them
  // (term::registry, jobs::registry, transfer::registry); made on first use. Destroyed in the
  // reverse order: transfers, jobs, terminals.
  rt::Lazy<term::TermRegistry> terminals;
  // Terminals and jobs share one sequence of sids.
  std::atomic<std::uint32_t> next_sid{0};
  rt::Lazy<jobs::JobRegistry> jobs;
  rt::Locked<std::list<nlohmann::json>> pending_events;  // oldest first
  rt::Locked<std::map<std::string, nlohmann::json>> running_jobs;  // job id -> {"at", "command"}
  rt::Lazy<transfer::Registry> transfers;
  rt::WakeSignal runner_wake;
  rt::WakeSignal session_stop;
  std::atomic<std::uint64_t> link_attempt{0};
  rt::Locked<std::map<std::filesystem::path, std::uint64_t>> persisted_seqs;
  // State files whose last write failed (a full disk, a folder gone): written again from the state
  // as it is then, with the next write of a state file and at exit (hand/state_files.hpp).
  rt::Locked<std::set<std::filesystem::path>> state_files_to_retry;
  std::atomic<bool> ui_attached{false};
  std::atomic<bool> restore_once{false};
  std::atomic<bool> agent_paused{false};
  // The one owner of the list's announcements (announce_terms): runs one at a time, so the newest
  // list always goes out last.
  rt::SpacedRefresh terms_announcer{kTermsAnnounceSpacing};

  // Copies of the configuration are numbered in the order of their changes, so that a save of an
  // older copy never replaces the file written from a newer one.
  std::atomic<std::uint64_t> config_seq{0};
  rt::Locked<std::uint64_t> config_saved_seq;
};

using HandPtr = std::shared_ptr<Hand>;

// Builds the one agent object: the configuration folder (explicit_dir, else TOLVANE_HAND_DIR, else
// the default folder under the home folder), the configuration with its defaults, the event queue.
// Never fails. The subsystems above fill its hooks afterwards (install_agent_hooks).
HandPtr make_hand(const std::optional<std::filesystem::path>& explicit_dir = std::nullopt);

// The next sid of the number space that terminals and jobs share (the first is 1).
std::uint32_t take_sid(Hand& hand);

// The folder make_hand would choose without an explicit one; always absolute.
std::filesystem::path choose_config_dir();

// The link status matching the stored credentials when nothing is under way: connecting (attempt
// 0, no error) when a token is stored, even an empty one; logged out otherwise.
LinkStatus idle_link_status(const HandConfig& config);
LinkStatus idle_link_status(const Hand& hand);

// A complete copy of the configuration, taken under the read lock.
HandConfig config_snapshot(const Hand& hand);

// Stores the status and broadcasts it, unless it equals the stored one.
void set_link_status(Hand& hand, LinkStatus status);
LinkStatus link_status(const Hand& hand);

// Adds an entry to the front of the activity log (newest 500 kept) and broadcasts it.
void push_activity(Hand& hand, std::string_view by, std::string_view op, std::string_view summary, bool ok,
                   std::optional<std::string> error);
std::deque<ActivityEntry> activity_log(const Hand& hand);

// The current session's outbox sender, or none while no session is online.
std::optional<OutboxSender> outbox_sender(const Hand& hand);

// Sends an event to the page; dropped when nobody listens.
void broadcast(Hand& hand, UiEvent event);

// The terminal and job list changed (a start, an end, a close, a stop): requests its announcement
// (HandHooks::terms_changed) on the background lane, coalesced and spaced by kTermsAnnounceSpacing,
// never waiting. Every change of the list comes through here, so announcements never race: each
// builds the list when it runs, and the last one shows the newest state.
void announce_terms(Hand& hand);

}  // namespace tolvane
