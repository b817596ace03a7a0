#include "shell/bridge_acl.hpp"

#include <span>

namespace tolvane::shell {
namespace {

bool grant_matches(const manifest::CommandGrant& grant, const BridgeCaller& caller) {
  const bool context_ok = grant.context == manifest::GrantContext::local ? caller.local_page : !caller.local_page;
  if (!context_ok) return false;
  for (std::string_view pattern : grant.windows)
    if (window_pattern_matches(pattern, caller.window_label)) return true;
  return false;
}

bool any_grant_matches(std::span<const manifest::CommandGrant> grants, const BridgeCaller& caller) {
  for (const auto& g : grants)
    if (grant_matches(g, caller)) return true;
  return false;
}

}  // namespace

bool is_host_operation(std::string_view command) { return command.find('|') != std::string_view::npos; }

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-track point: linear in practice, never recursive.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

BridgeRoute route_bridge_call(const manifest::GrantTables& grants, const BridgeCaller& caller,
                              std::string_view command) {
  if (is_host_operation(command)) {
    if (any_grant_matches(manifest::find_grants(grants.denied, command), caller)) return BridgeRoute::refused;
    return any_grant_matches(manifest::find_grants(grants.allowed, command), caller) ? BridgeRoute::host_operation
                                                                                      : BridgeRoute::refused;
  }
  return caller.local_page && caller.window_label == kSettingsWindowLabel ? BridgeRoute::app_command
                                                                          : BridgeRoute::refused;
}

std::string acl_refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace tolvane::shell
