// Call handling: see call.hpp.
#include "ops/call.hpp"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "hand/outbox.hpp"
#include "ops/blocking.hpp"
#include "ops/dispatch.hpp"
#include "ops/op_table.hpp"
#include "text/args.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kQuietOps = {"ls", "info", "stat", "term_list", "term_read"};

constexpr std::string_view kMoveArrow = " → ";
constexpr std::string_view kTerminalPrefix = "终端 ";
// The description of a call that failed by throwing, followed by the exception's text.
constexpr std::string_view kCallFailed = "操作出错了:";

// The activity log keeps 500 entries in memory and shows them in the settings window; the service
// chooses the operation name and much of the error text (an unknown name, a path it sent), so both
// are bounded there, in characters. Real names are far shorter; errors are a sentence and a path.
constexpr std::size_t kLoggedOpMaxChars = 100;
// Results from this size on are trimmed to their length before they wait for the outbox, in bytes:
// below it the copy costs more than the memory it frees.
constexpr std::size_t kShrinkResultBytes = 64 * 1024;
constexpr std::size_t kLoggedErrorMaxChars = 2000;

// A string argument as it stands, without a copy; empty when it is not a string.
std::string_view arg_view(const json& args, std::string_view key) {
  const json* v = text::arg_value(args, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// The first characters of a summary's part, as many as the log shows.
std::string summary_part(std::string_view s) { return text::truncate_chars(s, kActivitySummaryMaxChars); }

bool one_of(std::string_view op, std::span<const std::string_view> set) {
  for (std::string_view s : set) {
    if (s == op) return true;
  }
  return false;
}

// Logging must not take the call down with it: the result has been sent already. `op` and `error`
// come cut (logged_op, logged_error).
void log_call(Hand& hand, std::string_view by, std::string_view op, std::string_view summary, bool ok,
              std::optional<std::string> error) noexcept {
  try {
    push_activity(hand, by, op, summary, ok, std::move(error));
  } catch (...) {
  }
}

std::string logged_op(std::string_view op) { return text::clean_service_text(op, kLoggedOpMaxChars); }
std::string logged_error(std::string_view error) { return text::truncate_chars(error, kLoggedErrorMaxChars); }

// Awaited send; a closed queue gives the message back and it is dropped. The call's slot is given
// back the moment the message takes its place in the outbox, before the writer can send it, so a
// service that keeps 32 calls in flight never finds its next call refused.
boost::asio::awaitable<void> send_result(const OutboxSender& outbox, std::string text, rt::CallPermit& permit) {
  if (!outbox) co_return;
  std::function<void()> release = [&permit] { permit.release(); };
  OutMessage msg = OutMessage::text(std::move(text));
  try {
    (void)co_await outbox->send(std::move(msg), std::move(release));
  } catch (...) {
    // Only a cancellation can end the send this way; the message is dropped like on a closed queue.
  }
}

}  // namespace

bool is_quiet_op(std::string_view op) { return one_of(op, kQuietOps); }

std::string call_summary(std::string_view op, const json& args) {
  if (op == "run") return summary_part(arg_view(args, "command"));
  if (op == "move") {
    return summary_part(arg_view(args, "from")).append(kMoveArrow).append(summary_part(arg_view(args, "to")));
  }
  if (op == "term_send") {
    std::string_view text = arg_view(args, "text");
    if (!text.empty()) return summary_part(text);
    const json* keys = text::arg_value(args, "keys");
    return keys ? summary_part(text::dump_compact(*keys)) : std::string("null");
  }
  if (op == "term_open" || op == "term_read" || op == "term_close") {
    std::string out(kTerminalPrefix);
    const json* sid = text::arg_value(args, "sid");
    if (sid && sid->is_number_unsigned()) return out.append(std::to_string(sid->get<std::uint64_t>()));
    if (sid && sid->is_number_integer() && sid->get<std::int64_t>() >= 0) {
      return out.append(std::to_string(sid->get<std::int64_t>()));
    }
    return out.append(summary_part(arg_view(args, "cwd")));
  }
  return summary_part(arg_view(args, "path"));
}

json result_message(std::uint32_t id, Expected<json, OpError>&& outcome) {
  json msg = {{"t", "result"}, {"id", id}, {"ok", outcome.has_value()}};
  if (outcome) {
    msg["data"] = std::move(*outcome);
  } else {
    const OpError& e = outcome.error();
    msg["error"] = e.message;
    msg["code"] = is_internal(e.code) ? code_text(OpCode::io) : code_text(e.code);
  }
  return msg;
}

namespace detail {

boost::asio::awaitable<void> handle_call_via(Dispatcher dispatcher, HandPtr hand, OutboxSender outbox,
                                             std::uint32_t id, std::string op, std::string by, json args,
                                             rt::CallPermit permit) {
  std::string summary;
  try {
    summary = call_summary(op, args);
  } catch (...) {
  }
  // A transfer answers the service itself and is logged under its label.
  const OpEntry* entry = find_op(op_table(), op);
  const bool answers_itself = entry != nullptr && entry->transfer != nullptr;
  const bool quiet = is_quiet_op(op);
  const std::string logged_as = answers_itself ? std::string(entry->label) : logged_op(op);

  // What is kept across the wait for the outbox: the result as text and what the log shows. The
  // name and the arguments (a `write` carries megabytes) are let go of first, and the data itself
  // (a listing's JSON weighs several times its text) once the text is made.
  std::string text;
  bool ok = false;
  std::optional<std::string> error;
  {
    Expected<json, OpError> outcome = unexpected(OpError::io(""));
    std::exception_ptr failure;
    {
      auto shared_args = std::make_shared<const json>(std::move(args));
      try {
        outcome = co_await dispatcher(hand, op, shared_args, by, id, outbox, permit);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::string().swap(op);
    if (failure) outcome = unexpected(OpError::io(std::string(kCallFailed) + rt::exception_text(failure)));
    ok = outcome.has_value();
    if (!ok) error = logged_error(outcome.error().message);
    // A transfer that failed by throwing may not have answered: a second result for the id is
    // harmless, a call left without any answer is not.
    if (!answers_itself || failure) {
      try {
        text = text::dump_compact(result_message(id, std::move(outcome)));
      } catch (...) {
        outcome = unexpected(OpError::io(std::string(kCallFailed) + rt::exception_text(std::current_exception())));
        ok = false;
        error = logged_error(outcome.error().message);
        text = text::dump_compact(result_message(id, std::move(outcome)));
      }
    }
  }
  // A large result may wait a while in front of a slow link: it keeps only the memory it needs (the
  // writer's growth can leave up to twice its size reserved).
  if (text.size() >= kShrinkResultBytes) text.shrink_to_fit();
  if (!text.empty()) co_await send_result(outbox, std::move(text), permit);

  if (answers_itself || !(ok && quiet)) log_call(*hand, by, logged_as, summary, ok, std::move(error));
  // With the result in the outbox (or dropped), the slot is surely back.
  permit.release();
}

}  // namespace detail

boost::asio::awaitable<void> handle_call(HandPtr hand, OutboxSender outbox, std::uint32_t id, std::string op,
                                         std::string by, json args, rt::CallPermit permit) {
  detail::Dispatcher dispatcher = [](HandPtr h, std::string_view o, std::shared_ptr<const json> a, std::string_view b,
                                     std::uint32_t call_id, const OutboxSender& box, rt::CallPermit& p) {
    return dispatch_call(std::move(h), o, std::move(a), b, call_id, box, p);
  };
  co_await detail::handle_call_via(std::move(dispatcher), std::move(hand), std::move(outbox), id, std::move(op),
                                   std::move(by), std::move(args), std::move(permit));
}

}  // namespace tolvane::ops
