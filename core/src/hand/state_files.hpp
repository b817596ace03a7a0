// The two state files that keep promises across restarts: "pending-events.json" (end events of
// background jobs not yet acknowledged by the service) and "jobs-running.json" (background jobs
// that are running). The queues in the Hand are the truth; each change numbers and copies its queue
// under the queue's lock and writes the file after releasing it. A snapshot replaces the file only
// when its number is higher than the one already in place, so a slow writer never puts back older
// content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "hand/hand.hpp"

namespace tolvane {

inline constexpr const char* kPendingEventsFile = "pending-events.json";
inline constexpr const char* kJobsRunningFile = "jobs-running.json";
// The event queue keeps at most this many events; the oldest go first.
inline constexpr std::size_t kPendingEventsMax = 200;
// Largest state file read at start; a larger one was not written by the agent and is not loaded.
// Generous: 200 end events with their output excerpts stay far below it.
inline constexpr std::size_t kStateFileMaxBytes = 64u * 1024 * 1024;
// Commands in jobs-running.json are cut to this many characters.
inline constexpr std::size_t kRunningCommandMaxChars = 2000;

struct PersistSnapshot {
  nlohmann::json value;
  std::uint64_t seq = 0;
};

// The next snapshot number of the process (the first is 1).
std::uint64_t next_persist_seq();

// The temporary name of a snapshot: the file's extension replaced by "{pid}.{seq}.tmp".
std::filesystem::path snapshot_temp_path(const std::filesystem::path& path, std::uint64_t seq);

// Writes the snapshot (compact JSON, keys sorted, mode 0600) unless a higher-numbered one is in place.
// Swallows every failure, leaving the old file and no temporary file; a file whose write failed is
// remembered and written again, from the state as it is then, with the next write of either state
// file and by retry_state_files.
void write_json_atomic(Hand& hand, const std::filesystem::path& path, const PersistSnapshot& snapshot);

// Writes again every state file whose last write failed (at exit, so that a job that ended while
// the disk was full is not reported lost at the next start).
void retry_state_files(Hand& hand);

// Queues a background job's end event stamped with the configured device id (replacing an earlier
// event of the same job; at most 200 kept), writes the file and offers it to the service if online.
void queue_job_done_event(Hand& hand, nlohmann::json event);

// Drops events stamped for another device (rewriting the file when any was dropped) and offers the
// rest, in order, through `outbox` without waiting.
void resend_pending_events(Hand& hand, const OutboxSender& outbox);

// Removes every queued event of `job_id` (the service acknowledged it); writes the file when any was removed.
void acknowledge_job_event(Hand& hand, const std::string& job_id);

// The two halves of the above, for a caller that coalesces the writes of many acknowledgements:
// the change in memory (true when an event was removed), and a write of the queue as it is now.
bool drop_acknowledged_events(Hand& hand, const std::string& job_id);
void write_pending_events(Hand& hand);

// Empties the event queue and writes the file as an empty array (sign-out).
void clear_pending_events(Hand& hand);

// Records a running background job: {"at": started_ms, "command": first 2000 characters}.
void remember_running_job(Hand& hand, const std::string& job_id, std::uint64_t started_ms, std::string_view command);

// Removes one running job; writes nothing when it was not there.
void forget_running_job(Hand& hand, const std::string& job_id);

}  // namespace tolvane
