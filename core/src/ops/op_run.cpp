// "run": one shell command as a job. The arguments are read here by the dispatcher's lenient rules;
// the job module does the rest and gives the call slot back once the command has started.
#include "jobs/run_command.hpp"
#include "ops/op_table.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

boost::asio::awaitable<OpOutcome> run_op(OpCall& call) {
  jobs::RunRequest request;
  request.command = text::arg_string(call.args, "command");
  request.cwd = text::arg_string(call.args, "cwd");
  request.background = text::arg_flag(call.args, "background");
  request.timeout = text::arg_count(call.args, "timeout");
  auto run = jobs::run_command(call.permit, std::string(call.by), call.hand, std::move(request));
  co_return co_await std::move(run);
}

}  // namespace

const OpEntry op_run_entry{"run", nullptr, &run_op};

}  // namespace tolvane::ops
