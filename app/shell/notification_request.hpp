// What one desktop notification sends to the freedesktop notification server
// (org.freedesktop.Notifications.Notify), apart from D-Bus: the application's name, the texts, the
// one "default" action (a click on the notification) when it may wait for the click, and the hints.
//
// The texts come from the service. A server that lists "body-markup" reads the body as a small
// markup language, so there it is escaped and shows as the text it is; the summary is never markup.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shell {

// The name notifications appear under, and the action a click on a notification invokes.
inline constexpr std::string_view kNotificationAppName = "Tolvane助手";
inline constexpr std::string_view kDefaultAction = "default";
// Notify's expire timeout: the server's own default.
inline constexpr std::int32_t kNotificationTimeout = -1;

struct NotificationRequest {
  std::string app_name;
  std::string summary;
  std::string body;
  // Pairs of action key and label: {"default", ""} when waiting for a click, else empty.
  std::vector<std::string> actions;
  std::string desktop_entry;  // hint "desktop-entry"
  bool suppress_sound = true;  // hint "suppress-sound"
};

// `capabilities` as GetCapabilities answered (empty when it could not be asked). The click is
// waited for only when `wait_for_click` (the notification holds a slot) and the server lists
// "actions".
NotificationRequest notification_request(std::string_view title, std::string_view body, std::string_view identifier,
                                         bool wait_for_click, std::span<const std::string> capabilities);

// Whether a request built with these capabilities waits for a click.
bool waits_for_click(bool wait_for_click, std::span<const std::string> capabilities);

// &, < and > as entities, so that a markup reader shows the text.
std::string escape_markup(std::string_view text);

}  // namespace tolvane::shell
