#include "shell/system_opener.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "shell/opener_rule.hpp"

namespace tolvane::shell {

void open_with_system(const std::string& uri) {
  if (uri.find('\0') != std::string::npos) return;
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

Expected<void, std::string> open_with_system_now(const std::string& uri) {
  if (uri.find('\0') != std::string::npos) return unexpected(std::string("the address holds a NUL character"));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr && error->message != nullptr ? error->message : "the address could not be opened";
  if (error != nullptr) g_error_free(error);
  return unexpected(std::move(text));
}

bool hand_to_system_opener(WebKitNavigationAction* action, bool new_window) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return false;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  LinkActivation a;
  a.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  a.button = webkit_navigation_action_get_mouse_button(action);
  a.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  a.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  a.alt = (modifiers & GDK_MOD1_MASK) != 0;
  a.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  a.new_window = new_window;
  a.uri = uri;
  if (!goes_to_system_opener(a)) return false;
  // Started without waiting: finding and starting the program may take a while (D-Bus activation),
  // and the window must not freeze meanwhile. A failure is not reported.
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  return true;
}

}  // namespace tolvane::shell
