#include "shell/notification_request.hpp"

#include <algorithm>

namespace tolvane::shell {
namespace {

bool lists(std::span<const std::string> capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool waits_for_click(bool wait_for_click, std::span<const std::string> capabilities) {
  return wait_for_click && lists(capabilities, "actions");
}

NotificationRequest notification_request(std::string_view title, std::string_view body, std::string_view identifier,
                                         bool wait_for_click, std::span<const std::string> capabilities) {
  NotificationRequest r;
  r.app_name = std::string(kNotificationAppName);
  r.summary = std::string(title);
  r.body = lists(capabilities, "body-markup") ? escape_markup(body) : std::string(body);
  if (waits_for_click(wait_for_click, capabilities)) r.actions = {std::string(kDefaultAction), ""};
  r.desktop_entry = std::string(identifier);
  return r;
}

}  // namespace tolvane::shell
