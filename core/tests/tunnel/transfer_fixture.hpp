// Transfers through the real session: an agent online against the fake service with one writable
// authorized folder, and the service's side of a transfer (calls, data frames, reading what the
// agent sends in order).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hand/changes.hpp"
#include "session_fixture.hpp"
#include "test_env.hpp"
#include "hand/frame.hpp"
#include "transfer/registry.hpp"

namespace tolvane::tunnel {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The frame size a service sends with.
inline constexpr std::size_t kServiceFrameBytes = 256 * 1024;

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The part files (".{name}.tolvane-{pid}-{ms}.part") in a folder.
inline std::vector<std::string> part_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".part")) out.push_back(name);
  }
  return out;
}

// The agent's messages as the service reads them, in order, with the data frames of transfers
// gathered by id. One reader per connection: it owns the connection's message cursor.
class ServiceReader {
 public:
  explicit ServiceReader(std::shared_ptr<testing::TunnelConn> conn) : conn_(std::move(conn)) {}

  // Reads on until a text message satisfies `pred` and returns it; null (and a test failure) when
  // none comes in time.
  json until(const std::function<bool(const json&)>& pred) {
    for (;;) {
      auto m = conn_->wait_message(std::chrono::seconds(60));
      if (!m) {
        ADD_FAILURE() << "the awaited message did not come";
        return json();
      }
      if (m->binary) {
        auto frame = parse_binary_frame(m->data);
        if (frame && frame->kind == FrameKind::transfer_data) {
          auto& f = frames[frame->id];
          f.bytes.append(frame->payload);
          f.sizes.push_back(frame->payload.size());
        }
        continue;
      }
      json j = json::parse(m->data, nullptr, false);
      texts.push_back(j);
      if (pred(j)) return j;
    }
  }

  // The next message of type `type` for transfer `id`.
  json until(std::string_view type, std::uint32_t id) {
    return until([&](const json& j) { return j.value("t", "") == type && j.value("id", 0u) == id; });
  }

  // The first of several types for `id`.
  json until_any(std::initializer_list<std::string_view> types, std::uint32_t id) {
    return until([&](const json& j) {
      if (j.value("id", 0u) != id) return false;
      const std::string t = j.value("t", "");
      return std::find(types.begin(), types.end(), t) != types.end();
    });
  }

  // How many text messages of `type` for `id` were read so far.
  std::size_t count(std::string_view type, std::uint32_t id) const {
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const json& j) {
      return j.value("t", "") == type && j.value("id", 0u) == id;
    }));
  }

  struct Frames {
    std::string bytes;
    std::vector<std::size_t> sizes;
  };
  std::map<std::uint32_t, Frames> frames;
  std::vector<json> texts;

 private:
  std::shared_ptr<testing::TunnelConn> conn_;
};

struct TransferSession : ::testing::Test {
  Fixture f;
  TempDir files;  // apart from the configuration folder, which is never reachable
  std::future<SessionOutcome> fut;
  std::shared_ptr<TunnelConn> conn;
  std::unique_ptr<ServiceReader> reader;
  fs::path root;
  fs::path outside;  // beside the authorized folder: nothing may ever appear here

  void SetUp() override {
    root = files / "root";
    outside = files / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    ASSERT_TRUE(update_config(*f.hand, [&](HandConfig& c) { c.roots = {{root.string(), true}, {"/dev", false}}; }));
    conn = f.online(fut);
    reader = std::make_unique<ServiceReader>(conn);
  }
  void TearDown() override {
    if (fut.valid()) {
      f.hand->session_stop.notify_all();
      EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
    }
    // What the session leaves running ends here, as the runner ends it after every session.
    transfer::close_transfers_after_session(*f.hand);
    EXPECT_TRUE(testing::wait_until([&] { return no_transfers(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the authorized folder";
  }

  bool no_transfers() {
    bool none = true;
    transfer::registry(*f.hand).outgoing.with([&](auto& m) { none = none && m.empty(); });
    transfer::registry(*f.hand).incoming.with([&](auto& m) { none = none && m.empty(); });
    return none;
  }

  void call(std::uint32_t id, const std::string& op, json args) {
    conn->send_json({{"t", "call"}, {"id", id}, {"op", op}, {"args", std::move(args)}});
  }
  json call_result(std::uint32_t id, const std::string& op, json args) {
    call(id, op, std::move(args));
    return reader->until("result", id);
  }

  void send_data(std::uint32_t id, std::string_view bytes, std::size_t piece = kServiceFrameBytes) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      conn->send_binary(binary_frame(FrameKind::transfer_data, id, bytes.substr(at, piece)));
    }
  }
  void send_end(std::uint32_t id) { conn->send_json({{"t", "end"}, {"id", id}}); }

  // A round trip: once its answer is read, the agent has handled every message sent before it and
  // the service has read everything the agent queued before the answer.
  void round_trip(std::uint32_t id) {
    call(id, "info", json::object());
    (void)reader->until("result", id);
  }

  // The activity entry of a transfer, once call handling has written it.
  std::optional<ActivityEntry> logged(std::string_view op, std::string_view summary) {
    std::optional<ActivityEntry> found;
    (void)testing::wait_until([&] {
      for (const auto& e : activity_log(*f.hand)) {
        if (e.op == op && e.summary == summary) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::shared_ptr<transfer::OutgoingTransfer> outgoing(std::uint32_t id) {
    std::shared_ptr<transfer::OutgoingTransfer> t;
    transfer::registry(*f.hand).outgoing.with([&](auto& m) {
      auto it = m.find(id);
      if (it != m.end()) t = it->second;
    });
    return t;
  }

  // Ends the session as a dropped connection does, then lets the runner's step after it run.
  void drop_session() {
    conn->drop();
    (void)outcome(fut);
    transfer::close_transfers_after_session(*f.hand);
  }
};

}  // namespace tolvane::tunnel
