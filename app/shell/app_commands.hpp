// The application's own commands that the settings page calls through the host bridge, and
// `invoke_handler`, which runs them by name.
//
// A command gets the application handle, the call's payload and a reply to answer once, from any
// thread (the bridge carries the answer to the page on the main thread): a JSON value, or one text
// for the user. The bridge has already checked the caller (only the local settings page reaches this
// point) and passes the name as the page sent it: it is looked up byte for byte, so a name off by
// letter case or a letter is an unknown command and nothing runs.
//
// The table is one list of {name, handler}; commands are added to it where `app_commands` builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/expected.hpp"

namespace tolvane::shell {

class App;
using AppHandle = std::shared_ptr<App>;

// A call's arguments: a JSON value as the page passed it, or raw bytes (an ArrayBuffer or typed
// array), which no command of this application takes.
using CommandPayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
using CommandResult = Expected<nlohmann::json, std::string>;
// Answers the call; the first answer counts, later ones are ignored.
using CommandReply = std::function<void(CommandResult)>;

struct AppCommand {
  std::string_view name;
  std::function<void(const AppHandle&, const CommandPayload&, CommandReply)> run;
};

// The application's commands.
std::span<const AppCommand> app_commands();

// The bridge's failure for a name no command has.
std::string unknown_command(std::string_view name);

// The arguments of a command that reads some: the payload's JSON object, or the failure to answer
// when the payload is raw bytes or not an object.
Expected<const nlohmann::json*, std::string> command_args(std::string_view name, const CommandPayload& payload);

// Runs the command `name` of `table` with the payload, or answers unknown_command.
void invoke_handler(std::span<const AppCommand> table, const AppHandle& app, std::string_view name,
                    const CommandPayload& payload, CommandReply reply);

}  // namespace tolvane::shell
