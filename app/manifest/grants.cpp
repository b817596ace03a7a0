// The grant data of the settings page: the 96 host operations that the window "main" may call from
// its local pages, and the names of the host-bridge scripts.
//
// The capability behind the table grants three permission sets to "main" and local pages only: the
// shell's default set for its nine core facilities (application, events, images, menus, paths,
// resources, menu-bar icon, web views, windows; for windows and web views only the queries and one
// internal toggle each), the dialogs' default set (message, open and save choosers), and of the opener
// only opening a URL. Nothing of start at login is granted: the page uses the application's own
// commands for it. No denials, no scopes.
#include "manifest/grants.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace tolvane::manifest {
namespace {

// In byte order: lookups search it, and a static_assert below keeps it so.
constexpr std::string_view kAllowedKeys[] = {
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|shell_version",
    "app|supports_multiple_windows",
    "app|version",
    "dialog|message",
    "dialog|open",
    "dialog|save",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu",
    "menu|set_as_window_menu",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_native_icon",
    "menu|set_text",
    "menu|text",
    "opener|open_url",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "resources|close",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|theme",
    "window|title",
};

constexpr bool strictly_increasing(std::span<const std::string_view> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i])) return false;
  return true;
}
static_assert(strictly_increasing(kAllowedKeys), "grant keys must be unique and in byte order");
static_assert(std::size(kAllowedKeys) == 96);

constexpr std::string_view kMainWindowOnly[] = {"main"};
constexpr CommandGrant kLocalMain[] = {{.context = GrantContext::local, .windows = kMainWindowOnly}};

constexpr auto kAllowed = [] {
  std::array<GrantEntry, std::size(kAllowedKeys)> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {kAllowedKeys[i], kLocalMain};
  return table;
}();

constexpr HostBridgeScript kBridgeScripts[] = {{"core"}, {"autostart"}, {"dialog"}, {"opener"}};

}  // namespace

GrantTables grant_tables() { return {.allowed = kAllowed}; }

std::span<const CommandGrant> find_grants(std::span<const GrantEntry> table, std::string_view key) {
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const GrantEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return {};
  return it->grants;
}

std::span<const HostBridgeScript> host_bridge_scripts() { return kBridgeScripts; }

}  // namespace tolvane::manifest
