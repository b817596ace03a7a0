// An agent object in a temporary folder with the job module's hooks, a way to start a real shell
// command as a job without the `run` operation, and an outbox to stand in for an online session.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hand/hand.hpp"
#include "hand/outbox.hpp"
#include "hand/state_files.hpp"
#include "jobs/engine.hpp"
#include "jobs/registry.hpp"
#include "jobs/report.hpp"
#include "rt/child.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "hand/frame.hpp"

namespace tolvane::jobs::testing {

using namespace std::chrono_literals;
using tolvane::testing::TempDir;
using tolvane::testing::wait_until;

// Only a lost wake-up should ever reach it; sanitizer builds are slow.
inline constexpr std::chrono::seconds kHangLimit{60};

// Runs a task on the runtime and waits for it. A task still running at the limit may touch the
// test's frame later, so the binary aborts instead of returning.
template <class T>
T run_task(boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(rt::executor(), std::move(a), [p](std::exception_ptr e, T v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v));
    }
  });
  if (f.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: task did not finish within %lld s\n", static_cast<long long>(kHangLimit.count()));
    std::abort();
  }
  return f.get();
}

struct StartOptions {
  std::uint64_t timeout = 0;
  bool background = false;
  bool watched = false;
  std::string by = "agent";
};

struct JobFixture {
  TempDir tmp;
  HandPtr hand;

  JobFixture() {
    hand = make_hand(tmp.path());
    install_job_hooks(*hand);
  }

  // `/bin/sh -c script` started as a job the way `run` starts one, in its own session.
  JobPtr start(const std::string& script, StartOptions o = {}) {
    rt::ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    spec.env = rt::current_environment();
    spec.new_session = true;
    auto child = rt::spawn_child(spec);
    EXPECT_TRUE(child) << script;
    if (!child) return nullptr;
    StartReservation place = StartReservation::reserve(*hand);
    EXPECT_TRUE(place.held());
    JobSpec js;
    js.sid = take_sid(*hand);
    js.started_at = rt::now_ms();
    js.command = script;
    js.cwd = tmp.path().string();
    js.by = o.by;
    js.timeout = o.timeout;
    js.background = o.background;
    js.pid = static_cast<std::uint32_t>(child->pid());
    auto job = std::make_shared<Job>(std::move(js));
    job->watched.store(o.watched);
    place.register_job(job);
    if (o.background) remember_running_job(*hand, job->id, job->started_at, job->command);
    start_job_tasks(hand, job, std::move(*child), rt::executor());
    return job;
  }

  // Waits for the end and gives the report with output.
  static nlohmann::json finish(const JobPtr& job) { return run_task(wait_job_done(job)); }

  // An outbox standing in for an online session.
  OutboxSender go_online(std::size_t capacity = kTunnelOutboxCapacity) {
    OutboxSender outbox = TunnelOutbox::create(capacity);
    hand->outbox_slot.with([&](std::optional<OutboxSender>& s) { s = outbox; });
    return outbox;
  }
};

// The job's terminal-style view as it stands.
inline std::string display_of(const JobPtr& job) {
  return job->display_log.with([](const TailBuffer& b) { return std::string(b.view()); });
}

// Everything queued in the outbox so far.
inline std::vector<OutMessage> drain(const OutboxSender& outbox) {
  std::vector<OutMessage> out;
  while (auto m = outbox->try_recv()) out.push_back(std::move(*m));
  return out;
}

// The payloads of the live frames of job `sid`, joined.
inline std::string frame_payloads(const std::vector<OutMessage>& messages, std::uint32_t sid) {
  std::string out;
  const std::string header = binary_frame(FrameKind::live_output, sid, "");
  for (const auto& m : messages) {
    if (m.kind == OutMessage::Kind::binary && m.data.compare(0, header.size(), header) == 0) {
      out += m.data.substr(header.size());
    }
  }
  return out;
}

}  // namespace tolvane::jobs::testing
