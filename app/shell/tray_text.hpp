// The texts of the menu-bar icon and its menu: the status line shown as the menu's first row and as
// the icon's tooltip, and the pause row. Pure functions of the link status and the saved `paused`
// setting, so they are checked without a display.
#pragma once

#include <string>
#include <string_view>

#include "hand/status.hpp"

namespace tolvane::shell {

// The menu's rows by their ids; the two separators have none.
inline constexpr std::string_view kTrayStatus = "status";
inline constexpr std::string_view kTrayAssistant = "tolvane";
inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayPause = "pause";
inline constexpr std::string_view kTrayQuit = "quit";

struct TrayRow {
  std::string_view id;
  std::string_view text;  // as built; the status and pause rows change later
  bool enabled;
};

// The rows in the order they are made; the menu shows them as status, separator, tolvane, open,
// pause, separator, quit.
inline constexpr TrayRow kTrayRows[] = {
    {kTrayStatus, "Tolvane助手", false},
    {kTrayAssistant, "打开Tolvane", true},
    {kTrayOpen, "Tolvane助手设置", true},
    {kTrayPause, "暂停Tolvane助手", true},
    {kTrayQuit, "退出", true},
};

// The icon's tooltip as built.
inline constexpr std::string_view kTrayTooltipBuilt = "Tolvane助手";

// The link's state in a few words. `paused` shows only while online: signed out, signing in or
// connecting, the link text is what matters.
std::string_view status_text(const LinkStatus& status, bool paused);

// "暂停Tolvane助手" while running, "继续(让Tolvane可以操作这台电脑)" while paused.
std::string_view pause_text(bool paused);

// "Tolvane助手 · " + the status text: the menu's first row and the icon's tooltip.
std::string status_line(const LinkStatus& status, bool paused);

}  // namespace tolvane::shell
