// Desktop notifications from the service's "notify" messages.
#pragma once

#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/click_wait_gate.hpp"

namespace tolvane::shell {

// Starts one notification with the given texts. It may wait for the user's click only while it holds
// `slot`, and gives the slot back when it stops waiting. Any thread; never waits.
//
// Desktop notifications are not built yet: nothing is shown, and the slot is given back at once, so
// the gate never counts a notification that does not exist.
void start_notification(const AppHandle& app, std::string title, std::string body, std::string link,
                        std::optional<ClickWaitSlot> slot);

}  // namespace tolvane::shell
