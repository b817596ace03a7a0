// The running desktop application: its handle, its managed state, and the operations every part of
// the shell uses on it.
//
// `App` is the application handle handed to commands, handlers and tasks (as a shared pointer). Its
// managed state `AppState` (the agent object and the two menu rows whose texts change) is registered
// once by `setup_app` and never changed. The windows are found by label ("main" is the settings
// window); the menu-bar icon is held here.
//
// Threads: GTK, WebKit and the tray run on the main thread only. The operations marked "any thread"
// queue their work there in call order and return at once; none waits for the main thread, which at
// exit blocks in the runner's stop. The rest are for the main thread.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "hand/hand.hpp"
#include "manifest/manifest.hpp"
#include "shell/event_pump.hpp"

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvane {
class RunnerTask;
}

namespace tolvane::shell {

class Tray;
class SingleInstance;

// The window labels of the application.
inline constexpr std::string_view kMainWindow = "main";

struct AppState {
  HandPtr hand;
  DbusmenuMenuitem* pause_item = nullptr;  // owned by the menu, which the tray holds
  DbusmenuMenuitem* status_item = nullptr;
};

class App final : public PumpTarget, public std::enable_shared_from_this<App> {
 public:
  App(manifest::AppManifest manifest, HandPtr hand);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const manifest::AppManifest& manifest() const { return manifest_; }
  const HandPtr& hand() const { return hand_; }
  // Registered once by setup_app, before any task that reads it starts; null before.
  const AppState* state() const { return state_ ? &*state_ : nullptr; }

  // Any thread: brings the settings window forward (unminimised, shown, focused); nothing when
  // there is none.
  void show_main_window() override;
  // Any thread: the settings window asks for attention (X11 urgency hint, cleared when it gets the
  // focus); nothing when it is focused already or missing.
  void request_attention() override;
  // Any thread: the menu's status row and pause row and the icon's tooltip from the saved `paused`
  // setting and the link status as they are when the main thread gets to it.
  void refresh_tray() override;
  void start_notification(std::string title, std::string body, std::string link,
                          std::optional<ClickWaitSlot> slot) override;
  // Any thread: the event's JSON text, as the event "hand", to every page listening for it.
  Expected<void, std::string> emit_ui_event(const UiEvent& event) override;

  // Any thread: ends the event loop; the exit path then runs on the main thread and the process
  // ends with `code`. The first request's code counts.
  void request_exit(int code);
  bool exit_requested() const { return exit_code_.load() >= 0; }
  int exit_code() const { return exit_code_.load(); }

  // Main thread.
  void register_state(AppState state);
  void set_tray(std::unique_ptr<Tray> tray);
  Tray* tray() const { return tray_.get(); }
  void set_runner(std::unique_ptr<RunnerTask> runner);
  void set_guard(std::unique_ptr<SingleInstance> guard);
  void set_quit_loop(std::function<void()> quit) { quit_loop_ = std::move(quit); }

  // Main thread. The exit path: stops the jobs (end events for background ones), the runner, the
  // page events (the pump ends) and the runtime, removes the single-instance socket and ends the
  // process with `code`. Runs once; terminals are left to the system.
  [[noreturn]] void finish(int code);

  // Main thread. What the shell did, in order, for the test control (kept only while it runs).
  void journal(std::string entry);
  nlohmann::json journal_entries() const;
  void keep_journal(bool on) { journal_on_ = on; }

 private:
  void show_main_window_now();
  void request_attention_now();
  void refresh_tray_now();

  manifest::AppManifest manifest_;
  HandPtr hand_;
  std::optional<AppState> state_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<RunnerTask> runner_;
  std::unique_ptr<SingleInstance> guard_;
  std::function<void()> quit_loop_;
  std::atomic<int> exit_code_{-1};
  bool journal_on_ = false;
  std::vector<std::string> journal_;
};

using AppHandle = std::shared_ptr<App>;

// Main thread: the window labelled `label`, or null.
GtkWindow* find_window(std::string_view label);
// Main thread: the web view of the window labelled `label`, or null.
WebKitWebView* find_view(std::string_view label);

// Main thread: what a menu row does, by its id.
void tray_menu_handler(const AppHandle& app, std::string_view id);

// Main thread: closing "main" only hides it (connected to every window the shell makes).
void close_to_hide(GtkWindow* window);

// Main thread, once, when the loop is about to start: the menu and icon, AppState, the first
// refresh, the event pump and the agent runner, and the settings window unless `hidden`.
Expected<void, std::string> setup_app(const AppHandle& app, bool hidden);

// Any thread: a second start handed over its arguments and folder (ignored).
void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace tolvane::shell
