// The dispatcher: lookup, pause rule, policy snapshot, handler. See dispatch.hpp.
#include "ops/dispatch.hpp"

#include <array>
#include <exception>
#include <string>

#include "ops/blocking.hpp"
#include "perms/path_policy.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops {
namespace {

using nlohmann::json;

constexpr std::string_view kUnknownOp = "不支持的操作:";
// The description of a handler that failed by throwing, followed by the exception's text.
constexpr std::string_view kHandlerFailed = "操作出错了:";

constexpr std::array<std::string_view, 4> kServedWhilePaused = {"job", "info", "term_list", "term_close"};

bool is_paused(const Hand& hand) {
  return hand.config.read([](const HandConfig& c) { return c.paused; });
}


boost::asio::awaitable<OpOutcome> run_entry(const OpEntry& entry, HandPtr hand, std::string_view op,
                                            std::shared_ptr<const json> args, std::string_view by,
                                            rt::CallPermit& permit) {
  if (entry.blocking != nullptr) {
    // One hop to the pool: the body builds the call's policy snapshot there (it queries the file
    // system) and works on the arguments it shares, which nothing changes any more.
    // Named first: GCC 12 destroys a capturing lambda built inside a co_await expression twice.
    auto work = [hand, body = entry.blocking, args]() -> OpOutcome {
      perms::PathPolicy policy = perms::build_policy(*hand);
      return body(policy, *args);
    };
    co_return co_await run_blocking_op(std::move(work));
  }
  // A task handler that checks paths builds the snapshot in its own first trip to the pool.
  OpCall call(hand, op, by, *args, permit);
  co_return co_await entry.task(call);
}

}  // namespace

OpError paused_error() { return OpError::paused(std::string(kPausedRefusal)); }

bool served_while_paused(std::string_view op) {
  for (std::string_view name : kServedWhilePaused) {
    if (name == op) return true;
  }
  return false;
}

namespace {

// The dispatch itself, over `table`, with the slot borrowed. Transfer entries are served only for a
// call of the service (`call` set), whose id and outbox they answer through; any other dispatch
// treats their names like names outside the table.
struct CallRoute {
  std::uint32_t id = 0;
  const OutboxSender* outbox = nullptr;
};

boost::asio::awaitable<OpOutcome> dispatch_borrowing(std::span<const OpEntry* const> table, HandPtr hand,
                                                     std::string_view op, std::shared_ptr<const json> args,
                                                     std::string_view by, CallRoute route, rt::CallPermit& permit) {
  const OpEntry* entry = find_op(table, op);
  if (entry != nullptr && entry->transfer != nullptr && route.outbox == nullptr) entry = nullptr;
  // The pause setting as it is when the call starts; work already under way is not looked at again.
  // Transfers look at it themselves, as the first step of their own start.
  if ((entry == nullptr || entry->transfer == nullptr) && is_paused(*hand) && !served_while_paused(op)) {
    co_return unexpected(paused_error());
  }
  if (entry == nullptr) {
    co_return unexpected(bad_request_error(std::string(kUnknownOp).append(text::truncate_chars(op, kUnknownOpShownChars))));
  }

  std::exception_ptr failure;
  OpOutcome outcome = unexpected(OpError::io(""));
  try {
    if (entry->transfer != nullptr) {
      TransferCall call(hand, *route.outbox, route.id, op, by, *args);
      outcome = co_await entry->transfer(call);
    } else {
      outcome = co_await run_entry(*entry, hand, op, args, by, permit);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return unexpected(OpError::io(std::string(kHandlerFailed) + rt::exception_text(failure)));
  co_return outcome;
}

}  // namespace

namespace detail {

boost::asio::awaitable<OpOutcome> dispatch_in(std::span<const OpEntry* const> table, HandPtr hand,
                                              std::string_view op, const json& args, std::string_view by,
                                              rt::CallPermit permit) {
  const CallRoute no_call;
  auto own = std::make_shared<const json>(args);
  co_return co_await dispatch_borrowing(table, std::move(hand), op, std::move(own), by, no_call, permit);
}

}  // namespace detail

boost::asio::awaitable<OpOutcome> dispatch_call(HandPtr hand, std::string_view op, std::shared_ptr<const json> args,
                                                std::string_view by, std::uint32_t id, const OutboxSender& outbox,
                                                rt::CallPermit& permit) {
  const CallRoute route{id, &outbox};
  co_return co_await dispatch_borrowing(op_table(), std::move(hand), op, std::move(args), by, route, permit);
}

boost::asio::awaitable<OpOutcome> dispatch_op(HandPtr hand, std::string_view op, const json& args,
                                              std::string_view by, rt::CallPermit permit) {
  const CallRoute no_call;
  auto own = std::make_shared<const json>(args);
  co_return co_await dispatch_borrowing(op_table(), std::move(hand), op, std::move(own), by, no_call, permit);
}

boost::asio::awaitable<OpOutcome> dispatch_op(HandPtr hand, std::string_view op, const json& args,
                                              std::string_view by) {
  rt::CallPermit none;
  const CallRoute no_call;
  auto own = std::make_shared<const json>(args);
  co_return co_await dispatch_borrowing(op_table(), std::move(hand), op, std::move(own), by, no_call, none);
}

}  // namespace tolvane::ops
