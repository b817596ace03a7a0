// Desktop notifications from the service's "notify" messages, through the freedesktop notification
// server (org.freedesktop.Notifications over the session bus).
//
// Each notification is sent as the application ("Tolvane助手", its desktop entry as a hint, no
// icon, no sound, the server's own expiry). One that holds a ClickWaitSlot and meets a server that
// supports actions carries the "default" action and waits for the user's answer: ActionInvoked
// "default" (a click) opens the assistant window at the notification's link; NotificationClosed ends
// the wait. No thread blocks meanwhile: the waits are entries matched against the server's signals
// on the main thread. The slot is given back in every outcome: answered, closed, refused, failed, a
// server without actions, or a server that goes away (its name's owner changes), which ends every
// wait at once.
#pragma once

#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/click_wait_gate.hpp"

namespace tolvane::shell {

// Starts one notification with the given texts. It may wait for the user's click only while it holds
// `slot`, and gives the slot back when it stops waiting. Any thread; never waits.
void start_notification(const AppHandle& app, std::string title, std::string body, std::string link,
                        std::optional<ClickWaitSlot> slot);

}  // namespace tolvane::shell
