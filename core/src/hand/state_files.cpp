// Numbered snapshots of the pending-event and running-job queues.
#include "hand/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "hand/outbox.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace tolvane {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::atomic<std::uint64_t> g_persist_seq{0};

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the temporary file exclusively and never through a link. A file left under the same name
// by an earlier process with the same pid is removed once and the creation retried.
int create_temp(const fs::path& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), kFlags, 0600);
  }
  return fd;
}

std::optional<std::string> text_field(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

PersistSnapshot snapshot_of(const std::list<json>& events) {
  json arr = json::array();
  for (const auto& e : events) arr.push_back(e);
  return {std::move(arr), next_persist_seq()};
}

void offer_job_done(const OutboxSender& outbox, const json& event) {
  json msg = {{"t", "job_done"}, {"event", event}};
  (void)outbox->offer(OutMessage::text(text::dump_compact(msg)));
}

}  // namespace

std::uint64_t next_persist_seq() { return ++g_persist_seq; }

fs::path snapshot_temp_path(const fs::path& path, std::uint64_t seq) {
  fs::path tmp = path;
  tmp.replace_extension(std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp");
  return tmp;
}

namespace {

enum class Written { yes, older, failed };

Written write_snapshot(Hand& hand, const fs::path& path, const PersistSnapshot& snapshot) {
  const fs::path tmp = snapshot_temp_path(path, snapshot.seq);
  const std::string body = text::dump_compact(snapshot.value);
  int fd = create_temp(tmp);
  if (fd < 0) {
    ::unlink(tmp.c_str());
    return Written::failed;
  }
  bool ok = write_all(fd, body);
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Written::failed;
  }
  return hand.persisted_seqs.with([&](std::map<fs::path, std::uint64_t>& seqs) {
    auto& last = seqs[path];
    if (snapshot.seq <= last) {
      ::unlink(tmp.c_str());
      return Written::older;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Written::failed;
    }
    last = snapshot.seq;
    return Written::yes;
  });
}

// The state a file holds, as it is now.
std::optional<PersistSnapshot> current_snapshot(Hand& hand, const fs::path& path) {
  if (path.filename() == kPendingEventsFile) {
    return hand.pending_events.with([](const std::list<json>& q) { return snapshot_of(q); });
  }
  if (path.filename() == kJobsRunningFile) {
    return hand.running_jobs.with(
        [](const std::map<std::string, json>& jobs) { return PersistSnapshot{json(jobs), next_persist_seq()}; });
  }
  return std::nullopt;
}

// Notes the outcome for `path`; true when it needs writing again.
void note_outcome(Hand& hand, const fs::path& path, Written w) {
  hand.state_files_to_retry.with([&](std::set<fs::path>& s) {
    if (w == Written::failed) {
      s.insert(path);
    } else if (w == Written::yes) {
      s.erase(path);
    }
  });
}

void retry_except(Hand& hand, const fs::path& except) {
  const std::set<fs::path> paths = hand.state_files_to_retry.copy();
  for (const fs::path& p : paths) {
    if (p == except) continue;
    std::optional<PersistSnapshot> snap = current_snapshot(hand, p);
    if (snap) note_outcome(hand, p, write_snapshot(hand, p, *snap));
  }
}

}  // namespace

void write_json_atomic(Hand& hand, const fs::path& path, const PersistSnapshot& snapshot) {
  const Written w = write_snapshot(hand, path, snapshot);
  note_outcome(hand, path, w);
  // The disk takes writes again: what failed before goes out now.
  if (w == Written::yes) retry_except(hand, path);
}

void retry_state_files(Hand& hand) { retry_except(hand, {}); }

void queue_job_done_event(Hand& hand, json event) {
  auto device = config_snapshot(hand).device_id;
  if (!event.is_object()) event = json::object();
  event["device_id"] = device ? json(*device) : json(nullptr);
  auto job = text_field(event, "job");
  PersistSnapshot snap = hand.pending_events.with([&](std::list<json>& q) {
    if (job) q.remove_if([&](const json& e) { return text_field(e, "job") == job; });
    q.push_back(event);
    while (q.size() > kPendingEventsMax) q.pop_front();
    return snapshot_of(q);
  });
  write_json_atomic(hand, hand.config_dir / kPendingEventsFile, snap);
  if (auto outbox = outbox_sender(hand)) offer_job_done(*outbox, event);
}

void resend_pending_events(Hand& hand, const OutboxSender& outbox) {
  auto mine = config_snapshot(hand).device_id;
  std::optional<PersistSnapshot> snap;
  std::vector<json> to_send = hand.pending_events.with([&](std::list<json>& q) {
    std::size_t before = q.size();
    q.remove_if([&](const json& e) {
      if (!e.is_object()) return false;
      auto it = e.find("device_id");
      if (it == e.end() || it->is_null()) return false;
      std::optional<std::string> theirs = it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
      return theirs != mine;
    });
    if (q.size() != before) snap = snapshot_of(q);
    return std::vector<json>(q.begin(), q.end());
  });
  if (snap) write_json_atomic(hand, hand.config_dir / kPendingEventsFile, *snap);
  for (const auto& e : to_send) offer_job_done(outbox, e);
}

void acknowledge_job_event(Hand& hand, const std::string& job_id) {
  if (drop_acknowledged_events(hand, job_id)) write_pending_events(hand);
}

bool drop_acknowledged_events(Hand& hand, const std::string& job_id) {
  return hand.pending_events.with([&](std::list<json>& q) {
    return q.remove_if([&](const json& e) { return text_field(e, "job") == job_id; }) > 0;
  });
}

void write_pending_events(Hand& hand) {
  PersistSnapshot snap = hand.pending_events.with([&](std::list<json>& q) { return snapshot_of(q); });
  write_json_atomic(hand, hand.config_dir / kPendingEventsFile, snap);
}

void clear_pending_events(Hand& hand) {
  PersistSnapshot snap = hand.pending_events.with([&](std::list<json>& q) {
    q.clear();
    return snapshot_of(q);
  });
  write_json_atomic(hand, hand.config_dir / kPendingEventsFile, snap);
}

void remember_running_job(Hand& hand, const std::string& job_id, std::uint64_t started_ms, std::string_view command) {
  PersistSnapshot snap = hand.running_jobs.with([&](std::map<std::string, json>& jobs) {
    jobs[job_id] = {{"at", started_ms}, {"command", text::truncate_chars(command, kRunningCommandMaxChars)}};
    return PersistSnapshot{json(jobs), next_persist_seq()};
  });
  write_json_atomic(hand, hand.config_dir / kJobsRunningFile, snap);
}

void forget_running_job(Hand& hand, const std::string& job_id) {
  std::optional<PersistSnapshot> snap =
      hand.running_jobs.with([&](std::map<std::string, json>& jobs) -> std::optional<PersistSnapshot> {
        if (jobs.erase(job_id) == 0) return std::nullopt;
        return PersistSnapshot{json(jobs), next_persist_seq()};
      });
  if (snap) write_json_atomic(hand, hand.config_dir / kJobsRunningFile, *snap);
}

}  // namespace tolvane
