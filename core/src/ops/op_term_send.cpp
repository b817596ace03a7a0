// "term_send": text and named keys typed into a terminal through the per-line gate, then the
// terminal's snapshot once its output has settled.
#include "ops/op_table.hpp"
#include "term/input.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

boost::asio::awaitable<OpOutcome> term_send_op(OpCall& call) {
  term::SendRequest request;
  request.sid = text::arg_count(call.args, "sid").value_or(0);
  request.text = text::arg_text(call.args, "text");
  if (const nlohmann::json* keys = text::arg_value(call.args, "keys"); keys != nullptr && keys->is_array()) {
    for (const auto& k : *keys) {
      if (k.is_string()) request.keys.push_back(k.get<std::string>());
    }
  }
  request.enter = text::arg_flag(call.args, "enter");
  if (const nlohmann::json* wait = text::arg_value(call.args, "wait"); wait != nullptr && wait->is_number()) {
    request.wait = text::arg_wait(call.args, "wait");
  }
  auto send = term::send_to_terminal(call.hand, std::string(call.by), std::move(request));
  co_return co_await std::move(send);
}

}  // namespace

const OpEntry op_term_send_entry{"term_send", nullptr, &term_send_op};

}  // namespace tolvane::ops
