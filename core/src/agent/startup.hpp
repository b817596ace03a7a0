// Wiring of the agent core at start-up and its stop at exit: the subsystems above the agent object
// register what it needs of them, and the runner runs as a long-lived task that every front of the
// core (the application, the test harness) starts and stops the same way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "hand/hand.hpp"
#include "tunnel/runner.hpp"

namespace tolvane {

// Called once, right after make_hand, by the application and by every other front of the core:
// starts OpenSSL and fills the agent object's hooks.
void install_agent_hooks(Hand& hand);

// How long a stop waits for the runner to finish its current step. The runner sees a stop at its
// next wait and no wait of its ignores it (not even one for the blocking pool), so this is only a
// guard against a bug.
inline constexpr std::chrono::milliseconds kRunnerStopGrace{3000};

// The agent runner as a task of the runtime. Thread safety: start and stop from one thread.
class RunnerTask {
 public:
  RunnerTask(HandPtr hand, tunnel::RunnerOptions options = {});
  ~RunnerTask();
  RunnerTask(const RunnerTask&) = delete;
  RunnerTask& operator=(const RunnerTask&) = delete;

  // Asks the runner to stop (sticky, so a session it was about to start ends at once too) and waits
  // for it, so the runner's frame (which holds the agent object) is released before the runtime
  // stops. True when it ended within `grace`.
  bool stop(std::chrono::milliseconds grace = kRunnerStopGrace);

 private:
  HandPtr hand_;
  std::shared_ptr<tunnel::RunnerStop> stop_ = std::make_shared<tunnel::RunnerStop>();
  std::future<void> ended_;
  bool stopped_ = false;
};

}  // namespace tolvane
