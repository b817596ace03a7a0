// The event pump: the one listener of the agent's page events. Each event is acted on by kind and
// then handed to the pages as the event "hand", one at a time in the order the core sent them:
// - confirm: the settings window is brought forward and asks for the user's attention first, so the
//   window is showing when the page receives the question;
// - status, config: the menu-bar texts are refreshed;
// - notify: a desktop notification starts, waiting for a click only with a slot of the gate.
// A receiver that fell more than the broadcast's capacity behind skips what it lost; the pump ends
// when the broadcast is closed (at exit).
//
// The pump runs on the task runtime and never waits for the main thread: everything it asks of the
// windows, the tray and the pages is queued there (PumpTarget's contract).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "hand/ui_events.hpp"
#include "rt/broadcast.hpp"
#include "rt/expected.hpp"
#include "shell/click_wait_gate.hpp"

namespace tolvane::shell {

// What the pump asks of the application. Every member may be called from any thread, returns without
// waiting for the main thread, and keeps the order of the calls made from one thread.
class PumpTarget {
 public:
  virtual ~PumpTarget() = default;
  virtual void show_main_window() = 0;
  // The settings window asks for the user's attention (the X11 urgency hint); failures ignored.
  virtual void request_attention() = 0;
  virtual void refresh_tray() = 0;
  // Starts one desktop notification with copies of the texts; it may wait for a click only while it
  // holds `slot`, and must not keep a slot it cannot use.
  virtual void start_notification(std::string title, std::string body, std::string link,
                                  std::optional<ClickWaitSlot> slot) = 0;
  // The event as JSON text, under the name "hand", to every page that listens for it.
  virtual Expected<void, std::string> emit_ui_event(const UiEvent& event) = 0;
};

// The task body. `target` is kept for as long as the pump runs.
boost::asio::awaitable<void> ui_event_pump(std::shared_ptr<PumpTarget> target, rt::BroadcastReceiver<UiEvent> events,
                                           ClickWaitGate& gate);

}  // namespace tolvane::shell
