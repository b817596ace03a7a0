// The menu-bar icon on Linux: a StatusNotifierItem of our own, published on the session bus, with its
// menu exported through libdbusmenu-glib's server. The desktop's tray host (a panel) finds the item
// through org.kde.StatusNotifierWatcher and draws the icon, the tooltip and, on a right click, the
// menu.
//
// Not libayatana-appindicator: its item exports no Activate method and no ToolTip, so a left click
// would never reach the application and the link status would never show on the icon. This item has
// ItemIsMenu false and answers Activate (a left click) itself; SecondaryActivate, Scroll and
// ContextMenu do nothing (hosts draw the exported menu on a right click themselves).
//
// No tray host is not a failure: the item stays published and registers itself whenever a watcher
// appears (again). No session bus, or an item or menu that cannot be exported, is: create() fails.
//
// Main thread only. The image is made from the window icon's pixels (ARGB32 in network byte order, as
// the protocol wants); no icon file is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/assets.hpp"
#include "rt/expected.hpp"
#include "shell/tray_text.hpp"

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace tolvane::shell {

// Object paths of the item and its menu on the bus.
inline constexpr std::string_view kTrayItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/MenuBar";

struct TrayOptions {
  std::string id;     // the item's Id ("tolvane-assistant")
  std::string title;  // the item's Title (the product name)
  manifest::DefaultIcon icon;  // no image when empty
  std::function<void(std::string_view item_id)> on_menu;  // a menu row was chosen
  std::function<void()> on_activate;                       // the icon was clicked (left button)
};

class Tray {
 public:
  // Makes the menu and the item and publishes both. The first failure is the result.
  static Expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The row with `id` ("status", "pause", ...); null for an unknown id.
  DbusmenuMenuitem* item(std::string_view id) const;
  // Changes a row's text; the menu's hosts are told.
  static void set_text(DbusmenuMenuitem* item, std::string_view text);
  // Changes the tooltip's text and tells the hosts (NewToolTip).
  void set_tooltip(std::string_view text);

  // The item's bus name, as registered with the watcher.
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The icon's pixels as the protocol carries them: ARGB32, each pixel's bytes A, R, G, B.
std::string argb32_network_order(const manifest::DefaultIcon& icon);

}  // namespace tolvane::shell
