// Start-up wiring of the core and the runner task (see startup.hpp). The one place that knows every
// module: it fills the agent object's hooks, through which the modules below reach those above.
#include "agent/startup.hpp"

#include <boost/asio/co_spawn.hpp>

#include "hand/term_rows.hpp"
#include "jobs/registry.hpp"
#include "net/tls.hpp"
#include "ops/call.hpp"
#include "ops/info.hpp"
#include "perms/sandbox.hpp"
#include "risk/risk.hpp"
#include "rt/call_slots.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "term/live.hpp"
#include "term/records.hpp"
#include "transfer/registry.hpp"

namespace tolvane {
namespace asio = boost::asio;

void install_agent_hooks(Hand& hand) {
  // OpenSSL's error texts and algorithms are loaded once, before any thread may need them.
  net::init_tls();
  // A broken rule table must stop the agent at start, not at the first command.
  risk::compile_risk_rules();
  // Whether commands can really be confined here is known before the first one starts.
  perms::start_sandbox_probe();
  transfer::install_transfer_hooks(hand);
  ops::install_info_hooks(hand);
  jobs::install_job_hooks(hand);
  term::install_term_hooks(hand);
  // The one list: each module gives its own rows, read one registry after the other.
  hand.hooks.term_records = [](Hand& h) { return merge_term_rows(term::terminal_rows(h), jobs::list_job_rows(h)); };
  // What the tunnel session reaches above it.
  hand.hooks.start_call = [](const HandPtr& h, const OutboxSender& outbox, std::uint32_t id, std::string op,
                             std::string by, nlohmann::json args, rt::CallPermit permit) {
    rt::spawn(rt::executor(),
              ops::handle_call(h, outbox, id, std::move(op), std::move(by), std::move(args), std::move(permit)),
              "call");
  };
  hand.hooks.watch = [](Hand& h, std::uint32_t sid, bool on, const OutboxSender& outbox) {
    // A job with the sid wins over a terminal.
    return jobs::watch_job(h, sid, on, outbox) || term::watch_terminal(h, sid, on, outbox);
  };
  hand.hooks.resize_terminal = [](Hand& h, std::uint32_t sid, int rows, int cols) {
    term::resize_terminal(h, sid, rows, cols);
  };
  hand.hooks.terminal_input = [](Hand& h, std::uint32_t sid, std::string_view bytes) {
    term::queue_terminal_input(h, sid, bytes);
  };
  hand.hooks.clear_watches = [](Hand& h) {
    // Each under its registry's lock: terminals first, then jobs.
    term::clear_terminal_watches(h);
    jobs::clear_job_watches(h);
  };
  hand.hooks.build_info = [](Hand& h) { return ops::build_info(h); };
  hand.hooks.terms_changed = [](Hand& h) { ops::resend_info(h); };
}

RunnerTask::RunnerTask(HandPtr hand, tunnel::RunnerOptions options) : hand_(std::move(hand)) {
  auto ended = std::make_shared<std::promise<void>>();
  ended_ = ended->get_future();
  // Without its runner the agent never links again: what escapes it ends the process, loudly.
  asio::co_spawn(rt::executor(), tunnel::hand_runner(hand_, options, stop_), [ended](std::exception_ptr e) {
    rt::report_escaped("agent runner", rt::Escape::abort, e);
    ended->set_value();
  });
}

RunnerTask::~RunnerTask() { (void)stop(); }

bool RunnerTask::stop(std::chrono::milliseconds grace) {
  if (stopped_) return true;
  stopped_ = true;
  tunnel::stop_runner(*hand_, *stop_);
  return ended_.wait_for(grace) == std::future_status::ready;
}

}  // namespace tolvane
