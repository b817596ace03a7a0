#include "shell/app_commands.hpp"

namespace tolvane::shell {

std::span<const AppCommand> app_commands() {
  static const std::vector<AppCommand> table = {};
  return table;
}

std::string unknown_command(std::string_view name) {
  std::string text = "command ";
  text += name;
  text += " not found";
  return text;
}

Expected<const nlohmann::json*, std::string> command_args(std::string_view name, const CommandPayload& payload) {
  const auto* json = std::get_if<nlohmann::json>(&payload);
  if (json == nullptr || !json->is_object()) {
    std::string text = "invalid args for command ";
    text += name;
    text += ": expected a JSON object";
    return unexpected(std::move(text));
  }
  return json;
}

void invoke_handler(std::span<const AppCommand> table, const AppHandle& app, std::string_view name,
                    const CommandPayload& payload, CommandReply reply) {
  for (const auto& command : table) {
    if (command.name == name) {
      command.run(app, payload, std::move(reply));
      return;
    }
  }
  reply(unexpected(unknown_command(name)));
}

}  // namespace tolvane::shell
