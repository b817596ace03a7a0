// The single entry through which every operation the service calls, other than the four
// transfers, reaches its handler.
//
// One dispatch, in order: the pause rule (while paused only "job", "info", "term_list" and
// "term_close" are served; anything else, unknown names included, is refused with code paused and
// its call slot freed at once), the call's path-policy snapshot, the lookup by exact name (unknown
// names answer bad_request "不支持的操作:{}" with the name as received), then the handler: file
// work on the blocking pool, the rest awaited on the call task. The call slot is released no later
// than when the dispatch returns.
//
// Ownership: `op`, `args` and `by` are borrowed; the caller must await the dispatch directly and
// keep them alive until it returns. Never throws: a handler that throws, or a blocking body that
// throws or is cancelled, gives code io.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "hand/hand.hpp"
#include "hand/op_error.hpp"
#include "ops/op_table.hpp"
#include "rt/call_slots.hpp"
#include "rt/expected.hpp"

namespace tolvane::ops {

// The pause refusal, as the service shows it.
OpError paused_error();

// True for the operations served while the agent is paused.
bool served_while_paused(std::string_view op);

// Dispatches with the call slot `permit`, which the dispatch owns from now on.
boost::asio::awaitable<Expected<nlohmann::json, OpError>> dispatch_op(HandPtr hand, std::string_view op,
                                                                      const nlohmann::json& args,
                                                                      std::string_view by,
                                                                      rt::CallPermit permit);

// The same without a call slot (tests, callers that hold no slot).
boost::asio::awaitable<Expected<nlohmann::json, OpError>> dispatch_op(HandPtr hand, std::string_view op,
                                                                      const nlohmann::json& args,
                                                                      std::string_view by);

namespace detail {
// The dispatch over a given table, so that tests can add operations of their own.
boost::asio::awaitable<OpOutcome> dispatch_in(std::span<const OpEntry* const> table, HandPtr hand,
                                              std::string_view op, const nlohmann::json& args,
                                              std::string_view by, rt::CallPermit permit);
}  // namespace detail

}  // namespace tolvane::ops

namespace tolvane {
using ops::dispatch_op;
}  // namespace tolvane
