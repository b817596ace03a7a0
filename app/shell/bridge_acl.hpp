// The check every host-bridge call passes before anything runs, on facts the native side knows (the
// label of the window the page is in, whether the view's current address is on the local scheme),
// never on anything the page says about itself.
//
// A call names either one of the shell's host operations, by a key holding "|" ("dialog|open"), or
// one of the application's own commands, by a plain name. A host operation runs only when the
// allowed table holds its key with a grant for local pages whose window pattern matches the label,
// and no denial matches; an application command only from a local page in the window "main". Every
// other call is refused with "Command {} not allowed by ACL", the name as the page sent it.
#pragma once

#include <string>
#include <string_view>

#include "manifest/grants.hpp"

namespace tolvane::shell {

// The window whose local page may call the application's commands.
inline constexpr std::string_view kSettingsWindowLabel = "main";

enum class BridgeRoute {
  host_operation,  // a granted host operation: run it
  app_command,     // an application command from the local settings page: to invoke_handler
  refused,         // "Command {} not allowed by ACL"
};

struct BridgeCaller {
  std::string_view window_label;
  bool local_page = false;  // the view's current address is on the local scheme
};

// True for a host operation's key: the application's command names never hold "|".
bool is_host_operation(std::string_view command);

// True when `pattern` matches `label`: "*" stands for any run of characters, everything else for
// itself (so a pattern without "*" matches that label only).
bool window_pattern_matches(std::string_view pattern, std::string_view label);

BridgeRoute route_bridge_call(const manifest::GrantTables& grants, const BridgeCaller& caller, std::string_view command);

// "Command {} not allowed by ACL" with the command's name as sent.
std::string acl_refusal(std::string_view command);

}  // namespace tolvane::shell
