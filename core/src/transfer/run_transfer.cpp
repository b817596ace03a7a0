// The common start and the common end of every transfer; the operations themselves are in
// pull.cpp, pull_tar.cpp, push.cpp and push_tar.cpp.
#include "transfer/run_transfer.hpp"

#include <utility>

#include "perms/path_policy.hpp"
#include "transfer/transfer_call.hpp"

namespace tolvane::transfer {
namespace {

using nlohmann::json;

constexpr std::string_view kUnknownTransfer = "不支持的操作:";

// The policy snapshot and the resolved target, made on the blocking pool (both query the file
// system: canonical roots, links on the path).
class Started {
 public:
  Started(perms::PathPolicy p, std::filesystem::path t) : policy(std::move(p)), target(std::move(t)) {}
  perms::PathPolicy policy;
  std::filesystem::path target;
};

std::string path_argument(const json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

boost::asio::awaitable<TransferOutcome> route(HandPtr hand, const OutboxSender& outbox, std::uint32_t id,
                                              const std::string& op, const json& args) {
  using Operation = boost::asio::awaitable<TransferOutcome> (*)(TransferCall&);
  Operation operation = nullptr;
  if (op == "pull") operation = &run_pull;
  if (op == "pull_tar") operation = &run_pull_tar;
  if (op == "push") operation = &run_push;
  if (op == "push_tar") operation = &run_push_tar;
  if (operation == nullptr) {
    OpError unknown = bad_request_error(std::string(kUnknownTransfer) + op);
    co_return unexpected(co_await reply_error_once(outbox, id, std::move(unknown)));
  }

  // 1. The pause gate comes before anything else, even before the path is looked at.
  if (config_snapshot(*hand).paused) {
    OpError paused = OpError::paused(std::string(kPausedRefusal));
    co_return unexpected(co_await reply_error_once(outbox, id, std::move(paused)));
  }

  // 2, 3. The call's one policy snapshot and the target it names.
  auto start = [hand, text = path_argument(args)]() -> Expected<Started, OpError> {
    perms::PathPolicy policy = perms::build_policy(*hand);
    auto target = perms::resolve_request_path(policy, text);
    if (!target) return unexpected(std::move(target).error());
    return Started(std::move(policy), std::move(*target));
  };
  auto started = co_await prepare_blocking<Started>(std::move(start));
  if (!started) {
    OpError refused = std::move(started).error();
    co_return unexpected(co_await reply_error_once(outbox, id, std::move(refused)));
  }

  // 4. The operation.
  TransferCall call(std::move(hand), outbox, id, args, std::move(started->policy), std::move(started->target));
  co_return co_await operation(call);
}

}  // namespace

boost::asio::awaitable<Expected<json, OpError>> run_transfer(HandPtr hand, OutboxSender outbox, std::uint32_t id,
                                                             std::string op, std::string by, json args) {
  (void)by;
  TransferOutcome outcome = co_await route(std::move(hand), outbox, id, op, args);
  // The common end: what the service has not been told yet, it hears now.
  if (!outcome && !is_internal(outcome.error().code)) {
    json abort = {{"t", "abort"}, {"id", id}, {"error", outcome.error().message}};
    co_await send_message(outbox, abort);
  }
  co_return outcome;
}

}  // namespace tolvane::transfer
