// Call handling: the task that the tunnel starts for every admitted `call`.
//
// It works out the call's one-line summary, hands the call to the dispatcher (which finds its entry
// in the operation table), sends the `result` with an awaited send (a closed queue drops it
// silently), and then writes the activity entry, unless a quiet operation ("ls", "info", "stat",
// "term_list", "term_read") succeeded. Transfers ("pull", "push", "pull_tar", "push_tar") are
// entries that answer the service themselves: no `result` is sent for them, and their entry is
// always written, under their label.
//
// The call slot is given back only once the result is in the outbox (or dropped with a closed
// one), so that at most as many results wait in front of a slow link as there are slots; a handler
// may give it back sooner ("run", once its command has started). While a result waits for room it
// counts in the outbox's byte budget, which stops the session from taking more calls; across that
// wait a call keeps only the result's text and what its log entry shows, never the data, the
// operation name or the arguments in full.
//
// Ownership: the task owns all its arguments. It is never cancelled and never throws: whatever
// fails inside, the call still gets a result (code io) and the call slot is given back when the
// task ends. Internal codes (leading underscore) never reach a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "hand/hand.hpp"
#include "hand/op_error.hpp"
#include "rt/call_slots.hpp"
#include "rt/expected.hpp"

namespace tolvane::ops {

boost::asio::awaitable<void> handle_call(HandPtr hand, OutboxSender outbox, std::uint32_t id, std::string op,
                                         std::string by, nlohmann::json args, rt::CallPermit permit);

// True for the operations logged only when they fail.
bool is_quiet_op(std::string_view op);

// The activity log's one-line summary of a call, from the arguments as received. Each part is cut
// to the log's length (kActivitySummaryMaxChars) as it is taken, so a megabyte text costs no copy.
std::string call_summary(std::string_view op, const nlohmann::json& args);

// The `result` message of a dispatcher operation, keys sorted: {"data","id","ok","t"} or
// {"code","error","id","ok","t"}. An internal code is sent as "io". The data is moved into the
// message (a listing's is large); an error is left in `outcome`.
nlohmann::json result_message(std::uint32_t id, Expected<nlohmann::json, OpError>&& outcome);

namespace detail {
using Dispatcher = std::function<boost::asio::awaitable<Expected<nlohmann::json, OpError>>(
    HandPtr, std::string_view op, std::shared_ptr<const nlohmann::json> args, std::string_view by, std::uint32_t id,
    const OutboxSender& outbox, rt::CallPermit& permit)>;

// handle_call with the dispatcher given, so that tests can put a failing one in its place.
boost::asio::awaitable<void> handle_call_via(Dispatcher dispatcher, HandPtr hand, OutboxSender outbox,
                                             std::uint32_t id, std::string op, std::string by,
                                             nlohmann::json args, rt::CallPermit permit);
}  // namespace detail

}  // namespace tolvane::ops

namespace tolvane {
using ops::handle_call;
}  // namespace tolvane
