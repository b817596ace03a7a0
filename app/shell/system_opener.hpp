// The settings page's links to the outside world, handed to the user's own programs (the browser,
// the mail or telephone program) by the rule of opener_rule.hpp.
#pragma once

typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace tolvane::shell {

// For the settings window's opener hook: true when the rule hands the link to the system's opener
// (g_app_info_launch_default_for_uri), so the page must not follow it; a program that fails to start
// still leaves the page where it is. Main thread.
bool hand_to_system_opener(WebKitNavigationAction* action, bool new_window);

}  // namespace tolvane::shell
