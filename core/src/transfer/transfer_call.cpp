// The pieces every transfer operation shares; see transfer_call.hpp.
#include "hand/outbox.hpp"
#include "transfer/registry.hpp"
#include "transfer/transfer_call.hpp"

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace tolvane::transfer {
namespace {

constexpr std::string_view kStoppedByService = "服务器取消了传输";
constexpr std::string_view kConnectionLost = "连接断开";

}  // namespace

boost::asio::awaitable<void> send_message(const OutboxSender& outbox, const nlohmann::json& message) {
  if (!outbox) co_return;
  OutMessage msg = OutMessage::text(text::dump_compact(message));
  // A closed queue gives the message back: the session has ended and nothing is owed to it.
  (void)co_await outbox->send(std::move(msg));
}

boost::asio::awaitable<OpError> reply_error_once(const OutboxSender& outbox, std::uint32_t id, OpError error) {
  nlohmann::json reply = {{"t", "result"},
                          {"id", id},
                          {"ok", false},
                          {"error", error.message},
                          {"code", code_text(error.code)}};
  co_await send_message(outbox, reply);
  error.code = OpCode::internal_replied;
  co_return error;
}

boost::asio::awaitable<void> send_start_reply(const OutboxSender& outbox, std::uint32_t id, nlohmann::json data) {
  nlohmann::json reply = {{"t", "result"}, {"id", id}, {"ok", true}, {"data", std::move(data)}};
  co_await send_message(outbox, reply);
}

OpError transfer_stop_error(const Hand& hand) {
  if (hand.agent_paused.load()) return OpError::paused(std::string(kStreamPausedText));
  return {std::string(kStoppedByService), OpCode::internal_aborted};
}

OpError connection_lost_error() { return {std::string(kConnectionLost), OpCode::internal_aborted}; }

OpError reported_in_done(std::string message) { return {std::move(message), OpCode::internal_io}; }

std::string path_text(const std::filesystem::path& path) { return text::decode_lossy(path.native()); }

bool overwrite_flag(const nlohmann::json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("overwrite");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tolvane::transfer
