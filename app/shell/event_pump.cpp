#include "shell/event_pump.hpp"

#include <variant>

namespace tolvane::shell {

boost::asio::awaitable<void> ui_event_pump(std::shared_ptr<PumpTarget> target, rt::BroadcastReceiver<UiEvent> events,
                                           ClickWaitGate& gate) {
  for (;;) {
    auto next = events.recv();
    rt::RecvResult<UiEvent> got = co_await std::move(next);
    if (got.is_closed()) co_return;
    if (got.is_lagged()) continue;  // the lost events are gone; the page reloads its state anyway
    const UiEvent& event = got.value();
    if (std::holds_alternative<ui::Confirm>(event)) {
      target->show_main_window();
      target->request_attention();
    } else if (std::holds_alternative<ui::Status>(event) || std::holds_alternative<ui::Config>(event)) {
      target->refresh_tray();
    } else if (const auto* n = std::get_if<ui::Notify>(&event)) {
      target->start_notification(n->title, n->body, n->link, gate.try_take());
    }
    (void)target->emit_ui_event(event);
  }
}

}  // namespace tolvane::shell
