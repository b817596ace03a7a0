// hand-harness: the agent core as a process of its own, for black-box tests, until the desktop
// shell exists. It is test support, not a product: only here are the clocks shortened.
//
//   hand-harness [--dir FOLDER] [--ui-attached]   load the state (FOLDER, else TOLVANE_HAND_DIR,
//                                                  else the default folder), run the agent runner
//                                                  (printing "running" once it is started) until
//                                                  SIGTERM or SIGINT, then stop the runtime
//   hand-harness [--dir FOLDER] --login            run one sign-in; print "ok" or the failure text
//                                                  on one line; exit 0 or 1
//
// TOLVANE_TEST_TIME_SCALE (a positive number, default 1) multiplies every clock of the runner, the
// session and the sign-in, so tests can see back-offs, long sessions and poll cycles quickly.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "hand/hand.hpp"
#include "jobs/registry.hpp"
#include "link/device_link.hpp"
#include "rt/executor.hpp"
#include "agent/startup.hpp"
#include "tunnel/runner.hpp"

namespace {

using namespace tolvane;
using std::chrono::milliseconds;

double time_scale() {
  const char* v = std::getenv("TOLVANE_TEST_TIME_SCALE");
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(s) || s <= 0) {
    std::fprintf(stderr, "hand-harness: TOLVANE_TEST_TIME_SCALE must be a positive number\n");
    std::exit(2);
  }
  return s;
}

milliseconds scaled(milliseconds d, double scale) {
  return milliseconds(std::max<long long>(1, std::llround(static_cast<double>(d.count()) * scale)));
}

tunnel::RunnerOptions runner_options(double scale) {
  tunnel::RunnerOptions o;
  o.session.connect_limit = scaled(o.session.connect_limit, scale);
  o.session.hello_limit = scaled(o.session.hello_limit, scale);
  o.session.tick = scaled(o.session.tick, scale);
  o.session.silence_limit = scaled(o.session.silence_limit, scale);
  o.session.write_limit = scaled(o.session.write_limit, scale);
  for (auto& step : o.backoff) step = scaled(step, scale);
  o.long_session = scaled(o.long_session, scale);
  return o;
}

link::LinkTimings link_timings(double scale) {
  link::LinkTimings t;
  t.second = scaled(t.second, scale);
  t.request_limit = scaled(t.request_limit, scale);
  return t;
}

int usage() {
  std::fprintf(stderr, "usage: hand-harness [--dir FOLDER] [--ui-attached] [--login]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
  // takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<std::string> dir;
  bool ui_attached = false;
  bool login = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--ui-attached") == 0) {
      ui_attached = true;
    } else if (std::strcmp(argv[i], "--login") == 0) {
      login = true;
    } else {
      return usage();
    }
  }
  const double scale = time_scale();

  HandPtr hand = dir ? make_hand(std::filesystem::path(*dir)) : make_hand();
  if (ui_attached) (void)hand->ui_attached.exchange(true);
  install_agent_hooks(*hand);

  namespace asio = boost::asio;
  if (login) {
    auto done = asio::co_spawn(rt::executor(), link::run_device_link(hand, {}, link_timings(scale)), asio::use_future);
    Expected<void, std::string> result = done.get();
    std::printf("%s\n", result ? "ok" : result.error().c_str());
    std::fflush(stdout);
    rt::shutdown_executor();
    return result ? 0 : 1;
  }

  RunnerTask runner(hand, runner_options(scale));

  // Tests wait for this line before they signal: from here on SIGTERM is taken by sigwait.
  std::printf("running\n");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // As the application does at exit: running commands end with the agent, and background ones leave
  // an end event saying so, so the next start does not find them "lost" while they still run.
  jobs::stop_jobs_on_exit(*hand);
  if (!runner.stop()) {
    std::fprintf(stderr, "hand-harness: the runner did not stop within %lld ms\n",
                 static_cast<long long>(kRunnerStopGrace.count()));
  }
  rt::shutdown_executor();
  return 0;
}
