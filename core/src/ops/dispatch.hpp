// The single entry through which every operation the service calls reaches its handler.
//
// One dispatch, in order: the lookup by exact name; for a transfer entry, its handler at once (a
// transfer applies the pause rule and builds its policy itself; only `dispatch_call`, which has the
// call's id and outbox, serves transfers, the other forms take their names for unknown ones);
// otherwise the pause rule (while
// paused only "job", "info", "term_list" and "term_close" are served; anything else, unknown names
// included, is refused with code paused), the lookup's answer for unknown names (bad_request
// "不支持的操作:{}" with the name as received, cut to kUnknownOpShownChars), then the handler: file work on the blocking pool
// with the call's path-policy snapshot built there, the rest awaited on the call task (a task
// handler that checks paths builds the snapshot in its own first trip to the pool).
//
// The call slot: `dispatch_call` borrows it, and the caller gives it back once the call's result
// is in the outbox, so that at most as many results wait as there are slots; a handler may give it
// back sooner ("run", once its command has started). The `dispatch_op` forms own the slot they are
// given and give it back when they return.
//
// Ownership: `op` and `by` are borrowed; the caller must await the dispatch directly and keep them
// alive until it returns. `dispatch_call` shares the arguments with the blocking body, which may
// outlive an abandoned await, instead of copying them (a `write` carries up to megabytes); the
// other forms copy them once. Never throws: a handler that throws, or a blocking body that throws or
// is cancelled, gives code io.
#pragma once

#include <cstdint>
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

// An unknown operation name is quoted in its refusal up to this many characters: a name is a word,
// and the service's own text needs no echo of megabytes.
inline constexpr std::size_t kUnknownOpShownChars = 200;

// The pause refusal, as the service shows it.
OpError paused_error();

// True for the operations served while the agent is paused.
bool served_while_paused(std::string_view op);

// Dispatches one call of the service, arrived through `outbox` with the id `id`, with its call slot
// borrowed (see above).
boost::asio::awaitable<Expected<nlohmann::json, OpError>> dispatch_call(HandPtr hand, std::string_view op,
                                                                        std::shared_ptr<const nlohmann::json> args,
                                                                        std::string_view by, std::uint32_t id,
                                                                        const OutboxSender& outbox,
                                                                        rt::CallPermit& permit);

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
// The dispatch over a given table, so that tests can add operations of their own; owns the slot.
boost::asio::awaitable<OpOutcome> dispatch_in(std::span<const OpEntry* const> table, HandPtr hand,
                                              std::string_view op, const nlohmann::json& args,
                                              std::string_view by, rt::CallPermit permit);
}  // namespace detail

}  // namespace tolvane::ops

namespace tolvane {
using ops::dispatch_op;
}  // namespace tolvane
