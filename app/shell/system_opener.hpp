// The settings page's links to the outside world, handed to the user's own programs (the browser,
// the mail or telephone program) by the rule of opener_rule.hpp.
#pragma once

#include <string>

#include "rt/expected.hpp"

typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace tolvane::shell {

// Hands `uri` to the user's default program for its kind of address (browser, mail, telephone,
// file manager). Started without waiting; a failure is not reported. Any thread.
void open_with_system(const std::string& uri);

// The same, returning once the program has been started, with the failure as text. Any thread; it
// blocks while the program is looked up and started.
Expected<void, std::string> open_with_system_now(const std::string& uri);

// For the settings window's opener hook: true when the rule hands the link to the system's opener
// (g_app_info_launch_default_for_uri), so the page must not follow it; a program that fails to start
// still leaves the page where it is. Main thread.
bool hand_to_system_opener(WebKitNavigationAction* action, bool new_window);

}  // namespace tolvane::shell
