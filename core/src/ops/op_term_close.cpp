// "term_close": stops a job or closes a terminal by number. Served while paused.
#include "ops/op_table.hpp"
#include "term/open.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

boost::asio::awaitable<OpOutcome> term_close_op(OpCall& call) {
  auto close = term::close_term_or_job(call.hand, text::arg_count(call.args, "sid").value_or(0));
  co_return co_await std::move(close);
}

}  // namespace

const OpEntry op_term_close_entry{"term_close", nullptr, &term_close_op};

}  // namespace tolvane::ops
