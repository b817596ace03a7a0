// "job": list the jobs, stop one, or ask for one's state and output, waiting up to two minutes for
// its end. Served while paused. Every wait happens with no lock held, inside the call's task,
// which keeps its call slot until it answers; a status wait ends at its deadline even while the
// job runs.
#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jobs/registry.hpp"
#include "jobs/report.hpp"
#include "ops/op_table.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

// Longest wait of a status request, in seconds.
constexpr double kMaxStatusWaitSeconds = 120;

// Waits until the job has ended or `limit` has passed.
asio::awaitable<void> wait_end_for(std::shared_ptr<jobs::Job> job, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto ended = jobs::wait_job_ended(std::move(job));
  auto expired = timer.async_wait(asio::use_awaitable);
  (void)co_await (std::move(ended) || std::move(expired));
}

asio::awaitable<OpOutcome> job_op(OpCall& call) {
  const std::string action = text::arg_text(call.args, "action");
  if (action == "list") co_return json{{"jobs", json(terms_to_value(jobs::list_jobs(*call.hand)))}};

  auto found = jobs::lookup_job(*call.hand, text::arg_value(call.args, "job"));
  if (!found) co_return unexpected(std::move(found).error());
  std::shared_ptr<jobs::Job> job = std::move(*found);

  if (action == "stop") {
    if (jobs::job_running(*job)) job->stop_signal.notify();
    auto done = jobs::wait_job_done(job);
    co_return co_await std::move(done);
  }

  const double seconds = std::clamp(text::arg_wait(call.args, "wait"), 0.0, kMaxStatusWaitSeconds);
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  if (limit.count() > 0 && jobs::job_running(*job)) {
    auto wait = wait_end_for(job, limit);
    co_await std::move(wait);
  }
  co_return jobs::job_report(*job, true);
}

}  // namespace

const OpEntry op_job_entry{"job", nullptr, &job_op};

}  // namespace tolvane::ops
