// The application handle's operations, the tray's menu handler, the settings window's close rule
// and the setup step (see app.hpp).
#include "shell/app.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>

#include "hand/changes.hpp"
#include "hand/ui_events.hpp"
#include "jobs/registry.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "shell/assistant_window.hpp"
#include "shell/bridge.hpp"
#include "shell/click_wait_gate.hpp"
#include "shell/main_thread.hpp"
#include "shell/notifications.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/tray_text.hpp"
#include "shell/windows.hpp"
#include "shell/x11_support.hpp"
#include "agent/startup.hpp"

namespace tolvane::shell {

// Entries kept for the test control; the oldest go first.
constexpr std::size_t kJournalMax = 4096;

GtkWindow* find_window(std::string_view label) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (window_label(w) == label) found = w;
  }
  g_list_free(all);
  return found;
}

WebKitWebView* find_view(std::string_view label) {
  GtkWindow* window = find_window(label);
  GtkWidget* child = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

App::App(manifest::AppManifest manifest, HandPtr hand) : manifest_(std::move(manifest)), hand_(std::move(hand)) {}

App::~App() = default;

void App::register_state(AppState state) { state_ = std::move(state); }
void App::set_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }
void App::set_runner(std::unique_ptr<RunnerTask> runner) { runner_ = std::move(runner); }
void App::set_guard(std::unique_ptr<SingleInstance> guard) { guard_ = std::move(guard); }

void App::journal(std::string entry) {
  if (!journal_on_) return;
  if (journal_.size() >= kJournalMax) journal_.erase(journal_.begin());
  journal_.push_back(std::move(entry));
}

nlohmann::json App::journal_entries() const { return journal_; }

void App::show_main_window() {
  auto self = shared_from_this();
  run_on_main([self] { self->show_main_window_now(); });
}

void App::show_main_window_now() {
  GtkWindow* window = find_window(kMainWindow);
  if (window == nullptr) return;
  // Each request is made whatever became of the one before.
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  // Stamped with the server's time now, so that the window manager does not take it for focus
  // stealing, as it may a present without a time.
  gtk_window_present_with_time(window, x11_server_time(GTK_WIDGET(window)).value_or(GDK_CURRENT_TIME));
  journal("show main");
}

void App::request_attention() {
  auto self = shared_from_this();
  run_on_main([self] { self->request_attention_now(); });
}

void App::request_attention_now() {
  GtkWindow* window = find_window(kMainWindow);
  if (window == nullptr) return;
  // A window that has the focus already has the user's attention; the hint would only linger.
  if (gtk_window_is_active(window)) {
    journal("attention: active already");
    return;
  }
  gtk_window_set_urgency_hint(window, TRUE);
  journal("attention: urgent");
}

void App::refresh_tray() {
  auto self = shared_from_this();
  run_on_main([self] { self->refresh_tray_now(); });
}

void App::refresh_tray_now() {
  if (!state_) return;
  const bool paused = config_snapshot(*state_->hand).paused;
  Tray::set_text(state_->pause_item, pause_text(paused));
  Tray::set_text(state_->status_item, status_line(link_status(*state_->hand), paused));
  // The icon's tooltip from a fresh copy of the status, as the icon is looked up on its own.
  if (tray_) tray_->set_tooltip(status_line(link_status(*state_->hand), paused));
  journal("refresh tray");
}

void App::start_notification(std::string title, std::string body, std::string link, std::optional<ClickWaitSlot> slot) {
  shell::start_notification(shared_from_this(), std::move(title), std::move(body), std::move(link), std::move(slot));
}

Expected<void, std::string> App::emit_ui_event(const UiEvent& event) {
  auto self = shared_from_this();
  run_on_main([self, text = ui_event_text(event)]() mutable {
    if (self->journal_on_) {
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      self->journal("emit " + (parsed.is_object() ? parsed.value("type", std::string()) : std::string()));
    }
    (void)emit_to_pages("hand", std::move(text));
  });
  return {};
}

void App::request_exit(int code) {
  int none = -1;
  exit_code_.compare_exchange_strong(none, code);
  auto self = shared_from_this();
  run_on_main([self] {
    if (self->quit_loop_) self->quit_loop_();
  });
}

void App::finish(int code) {
  static std::atomic<bool> finishing{false};
  if (finishing.exchange(true)) {
    // A second end while the first runs (a display lost during the exit): the first one finishes.
    for (;;) ::pause();
  }
  // Running commands end with the application; background ones leave an end event saying so.
  jobs::stop_jobs_on_exit(*hand_);
  if (runner_) (void)runner_->stop();
  hand_->ui_events->close();
  rt::shutdown_executor();
  if (guard_) guard_->close();
  std::fflush(stdout);
  std::fflush(stderr);
  // Not exit(): static destructors would tear down toolkit objects the windows still use, and a lost
  // display would be touched again.
  ::_exit(code);
}

void tray_menu_handler(const AppHandle& app, std::string_view id) {
  const AppState* state = app->state();
  if (state == nullptr) return;
  if (id == kTrayOpen) {
    app->show_main_window();
  } else if (id == kTrayQuit) {
    app->request_exit(0);
  } else if (id == kTrayPause) {
    const bool paused = config_snapshot(*state->hand).paused;
    (void)update_config(*state->hand, [paused](HandConfig& c) { c.paused = !paused; });
    // Also after a failed save: the change is in effect in memory, and the menu shows what the agent
    // does (nothing is broadcast or sent then).
    app->refresh_tray();
  } else if (id == kTrayAssistant) {
    rt::spawn(rt::executor(), open_assistant_from_tray(app), "open the assistant window");
  }
}

namespace {

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  if (window_label(GTK_WINDOW(widget)) != kMainWindow) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

}  // namespace

void close_to_hide(GtkWindow* window) {
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
}

Expected<void, std::string> setup_app(const AppHandle& app, bool hidden) {
  std::weak_ptr<App> weak = app;
  TrayOptions options;
  options.id = std::string(app->manifest().config.main_binary_name);
  options.title = std::string(app->manifest().package.name);
  options.icon = app->manifest().icon;
  options.on_menu = [weak](std::string_view id) {
    if (auto a = weak.lock()) tray_menu_handler(a, id);
  };
  options.on_activate = [weak] {
    if (auto a = weak.lock()) a->show_main_window();
  };
  auto tray = Tray::create(std::move(options));
  if (!tray) return unexpected(std::move(tray).error());
  AppState state{app->hand(), (*tray)->item(kTrayPause), (*tray)->item(kTrayStatus)};
  app->set_tray(std::move(*tray));
  app->register_state(std::move(state));
  app->refresh_tray();

  // Subscribed before anything runs that could send, so the pump sees every event from here on.
  auto events = app->hand()->ui_events->subscribe();
  rt::spawn(rt::executor(), ui_event_pump(app, std::move(events), click_wait_gate()), "event pump");
  app->set_runner(std::make_unique<RunnerTask>(app->hand()));
  if (!hidden) app->show_main_window();
  return {};
}

void on_second_instance(const AppHandle& app, std::vector<std::string>, std::string) { app->show_main_window(); }

}  // namespace tolvane::shell
