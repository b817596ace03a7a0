// Start-up and shut-down of the desktop application.
//
// In order: the agent object and its hooks; `ui_attached` (from here on a confirmation can be asked
// on the page); "--hidden"; the shell's plugins in their order (1 single instance, 2 dialogs, 3 the
// system opener for the settings page's outside links; start at login comes with the settings
// commands); the page table and the application context, made on a thread with an 8 MiB stack while
// this one waits; then the build: the single-instance guard first (a second start hands over and
// ends here with 0, needing no display), the toolkit (no display is a build failure), the
// application's name, window "main", and the setup step; then the loop.
//
// Every end the application did not start itself takes the quit's path on the main thread: SIGTERM,
// SIGINT and SIGHUP (through the main loop: the system's quit on Linux) and a lost display (the
// display's "closed" signal, or Xlib's fatal I/O error handler, which must not return). So running
// jobs are always stopped and background ones leave their end event.
#include "shell/app_main.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hand/hand.hpp"
#include "manifest/manifest.hpp"
#include "shell/app.hpp"
#include "shell/app_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_thread.hpp"
#include "shell/single_instance.hpp"
#include "shell/start_args.hpp"
#include "shell/system_opener.hpp"
#include "shell/test_control.hpp"
#include "shell/windows.hpp"
#include "shell/x11_support.hpp"
#include "agent/startup.hpp"

namespace tolvane::shell {
namespace {

// The application context's thread: its stack, in bytes.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
static_assert(kContextStack == 8'388'608);

// In builds with the test control: a socket path that replaces the one under /tmp, so that tests
// running side by side on one machine never meet each other's instance.
constexpr const char* kTestInstanceSocketEnv = "TOLVANE_TEST_INSTANCE_SOCKET";

// The running application, for the handlers that get no data pointer (Xlib's).
App* g_app = nullptr;

[[noreturn]] void fail(std::string_view prefix, std::string_view error, SingleInstance* guard = nullptr) {
  std::string line(prefix);
  line += error;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (guard != nullptr) guard->close();
  ::_exit(101);
}

[[noreturn]] void fail_build(std::string_view error, SingleInstance* guard = nullptr) {
  fail("启动Tolvane助手失败: ", error, guard);
}

[[noreturn]] void fail_setup(std::string_view error, SingleInstance* guard = nullptr) {
  fail("Failed to setup app: ", error, guard);
}

struct ContextJob {
  manifest::PageAssetTable table;
  std::optional<manifest::AppManifest> manifest;
};

void* make_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->manifest.emplace(manifest::generated_context(job->table));
  } catch (...) {
    // The main thread waits in its join; the process ends here, as the context's own failure does.
    std::fputs("failed to create the application context\n", stderr);
    std::fflush(stderr);
    ::_exit(101);
  }
  return nullptr;
}

manifest::AppManifest context_on_big_stack(manifest::PageAssetTable table) {
  ContextJob job{table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string line = "unable to create thread with 8MiB stack: ";
    line += std::strerror(rc);
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.manifest) {
    std::fputs("failed to create the application context\n", stderr);
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(*job.manifest);
}

std::string working_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

GuardOptions guard_options(const manifest::AppManifest& m, const HandPtr& hand) {
  std::string socket = manifest::single_instance_socket_path(m.config.identifier);
  if (test_control_built()) {
    if (const char* test = std::getenv(kTestInstanceSocketEnv); test != nullptr && *test != '\0') socket = test;
  }
  return default_guard_options(socket, hand->config_dir);
}

gboolean on_stop_signal(gpointer data) {
  static_cast<App*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// Xlib ends the process when its handler returns: the exit path runs there and never returns.
[[noreturn]] void on_display_lost() {
  if (g_app != nullptr) g_app->finish(0);
  ::_exit(0);
}

void on_display_closed(GdkDisplay*, gboolean, gpointer data) { static_cast<App*>(data)->request_exit(0); }

}  // namespace

void app_main(int argc, char** argv) {
  HandPtr hand = make_hand();
  install_agent_hooks(*hand);
  (void)hand->ui_attached.exchange(true);
  const bool hidden = started_hidden(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));

  manifest::AppManifest manifest = context_on_big_stack(manifest::page_asset_table());

  // Build. Plugin 1, the single-instance guard, first: a second start needs no display.
  set_main_thread();
  HandOver mine{std::vector<std::string>(argv, argv + argc), working_folder()};
  auto acquired = acquire_single_instance(guard_options(manifest, hand), mine);
  if (!acquired) fail_build(acquired.error());
  if (std::holds_alternative<HandedOver>(*acquired)) {
    std::fflush(stdout);
    ::_exit(0);
  }
  auto guard = std::get<std::unique_ptr<SingleInstance>>(std::move(*acquired));

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    fail_build(std::string("cannot open display: ") + (display != nullptr ? display : ""), guard.get());
  }
  const std::string name(manifest.package.name);
  g_set_application_name(name.c_str());

  auto app = std::make_shared<App>(std::move(manifest), hand);
  g_app = app.get();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, app.get());
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), app.get());
    on_x11_connection_lost(display, on_display_lost);
  }
  std::weak_ptr<App> weak = app;
  guard->listen([weak](HandOver h) {
    if (auto a = weak.lock()) on_second_instance(a, std::move(h.args), std::move(h.cwd));
  });
  SingleInstance* guard_ptr = guard.get();
  app->set_guard(std::move(guard));

  // Window "main", hidden, with the dialogs (plugin 2) and the opener (plugin 3) on its page, and the
  // host bridge.
  SettingsWindowOptions options;
  options.developer_extras = test_control_built();
  options.opener = hand_to_system_opener;
  options.prepare = [&app](WebKitWebView* view) {
    install_script_dialogs(view);
    install_host_bridge(view, BridgeOptions{app->manifest().grants, app_commands(), app});
  };
  SettingsWindow main_window = make_settings_window(app->manifest(), std::move(options));
  if (main_window.window == nullptr) fail_setup("window main could not be made", guard_ptr);
  close_to_hide(main_window.window);

  if (auto control = start_test_control(app); !control) fail_setup(control.error(), guard_ptr);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  app->set_quit_loop([loop] { g_main_loop_quit(loop); });
  if (auto setup = setup_app(app, hidden); !setup) fail_setup(setup.error(), guard_ptr);
  // A stop signal that came during the setup has already asked for the exit.
  if (!app->exit_requested()) g_main_loop_run(loop);
  app->finish(app->exit_requested() ? app->exit_code() : 0);
}

}  // namespace tolvane::shell
