// The test control socket (see test_control.hpp). Built into every build; it does nothing unless the
// build defines TOLVANE_TEST_CONTROL to 1.
#include "shell/test_control.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "shell/assistant_window.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_thread.hpp"
#include "shell/windows.hpp"
#include "shell/x11_support.hpp"
#include "text/json.hpp"

#ifndef TOLVANE_TEST_CONTROL
#define TOLVANE_TEST_CONTROL 0
#endif

namespace tolvane::shell {
namespace {

using nlohmann::json;

constexpr const char* kEnv = "TOLVANE_TEST_CONTROL_SOCKET";
// A request line longer than this is a broken client; the connection is closed.
constexpr gsize kMaxRequestBytes = 1024 * 1024;

struct Connection {
  std::weak_ptr<App> app;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;

  ~Connection() {
    g_object_unref(input);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
};

void read_next(std::shared_ptr<Connection> c);

void answer(const std::shared_ptr<Connection>& c, const json& reply) {
  const std::string line = text::dump_compact(reply) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->connection));
  if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr)) return;
  read_next(c);
}

json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

json windows_list() {
  json list = json::array();
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    const std::string label(window_label(window));
    if (label.empty()) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    const char* uri = child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child)) : nullptr;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    json w = {{"label", label},
              {"uri", uri != nullptr ? json(uri) : json(nullptr)},
              {"mapped", static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(window)))},
              {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
              {"width", width},
              {"height", height},
              {"focused", static_cast<bool>(gtk_window_is_active(window))},
              {"urgent", static_cast<bool>(gtk_window_get_urgency_hint(window))},
              {"xid", nullptr}};
    if (auto xid = x11_window_id(GTK_WIDGET(window))) w["xid"] = *xid;
    list.push_back(std::move(w));
  }
  g_list_free(all);
  return list;
}

void run_eval(const std::shared_ptr<Connection>& c, const json& request) {
  const auto label = request.value("window", std::string());
  const auto script = request.value("script", std::string());
  WebKitWebView* view = find_view(label);
  if (view == nullptr) return answer(c, fail("no window " + label));
  auto* pending = new std::shared_ptr<Connection>(c);
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Connection>> conn(static_cast<std::shared_ptr<Connection>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          json reply = fail(error != nullptr && error->message != nullptr ? error->message : "script failed");
          if (error != nullptr) g_error_free(error);
          return answer(*conn, reply);
        }
        char* text = jsc_value_to_json(value, 0);
        json parsed = text != nullptr ? text::parse_json(text) : json(nullptr);
        g_free(text);
        g_object_unref(value);
        answer(*conn, {{"ok", true}, {"value", parsed.is_discarded() ? json(nullptr) : parsed}});
      },
      pending);
}

// The assistant window's entry point, as the interface command calls it; the answer comes when it
// has returned.
boost::asio::awaitable<void> open_assistant(AppHandle app, std::optional<std::string> target,
                                            std::shared_ptr<Connection> c) {
  auto opening = open_assistant_window(std::move(app), std::move(target));
  const auto opened = co_await std::move(opening);
  json reply = {{"ok", true}, {"result", opened ? json(nullptr) : json(opened.error())}};
  // The connection is let go on the main thread only.
  post_to_main([c = std::move(c), reply = std::move(reply)] { answer(c, reply); });
}

void handle(const std::shared_ptr<Connection>& c, std::string_view line) {
  json request = text::parse_json(line);
  if (!request.is_object()) return answer(c, fail("a request is one JSON object"));
  const auto cmd = request.value("cmd", std::string());
  auto app = c->app.lock();
  if (cmd == "windows") return answer(c, {{"ok", true}, {"windows", windows_list()}});
  if (cmd == "eval") return run_eval(c, request);
  if (cmd == "dialogs") return answer(c, {{"ok", true}, {"dialogs", open_dialogs()}});
  if (cmd == "journal") return answer(c, {{"ok", true}, {"journal", app ? app->journal_entries() : json::array()}});
  if (cmd == "open_assistant" && app) {
    std::optional<std::string> target;
    if (request.contains("target") && request["target"].is_string()) target = request["target"].get<std::string>();
    rt::spawn(rt::executor(), open_assistant(app, std::move(target), c), "test control: open the assistant");
    return;
  }
  if (cmd == "browser" && app) {
    const auto opened = open_assistant_in_browser(app);
    return answer(c, {{"ok", true}, {"result", opened ? json(nullptr) : json(opened.error())}});
  }
  if (cmd == "authorize" && app) {
    authorization_opener(app)(request.value("url", std::string()));
    return answer(c, {{"ok", true}});
  }
  if (cmd == "dialog") {
    DialogAnswer a;
    if (request.contains("button") && request["button"].is_number_integer()) a.button = request["button"].get<int>();
    if (request.contains("folder") && request["folder"].is_string()) a.folder = request["folder"].get<std::string>();
    answer_next_dialog(std::move(a), [c](json description) {
      answer(c, {{"ok", true}, {"dialog", std::move(description)}});
    });
    return;
  }
  answer(c, fail("unknown cmd " + cmd));
}

void read_next(std::shared_ptr<Connection> c) {
  auto* pending = new std::shared_ptr<Connection>(std::move(c));
  g_data_input_stream_read_line_async(
      (*pending)->input, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Connection>> conn(static_cast<std::shared_ptr<Connection>*>(data));
        gsize length = 0;
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
        if (line == nullptr) return;  // the client went: the connection is dropped with the last reference
        const std::string text(line, length);
        g_free(line);
        if (length > kMaxRequestBytes) return;
        handle(*conn, text);
      },
      pending);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* app = static_cast<std::weak_ptr<App>*>(data);
  auto c = std::make_shared<Connection>();
  c->app = *app;
  c->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  c->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(std::move(c));
  return TRUE;
}

}  // namespace

bool test_control_built() { return TOLVANE_TEST_CONTROL != 0; }

Expected<void, std::string> start_test_control(const AppHandle& app) {
  if (!test_control_built()) return {};
  const char* path = std::getenv(kEnv);
  if (path == nullptr || *path == '\0') return {};
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  const mode_t old = ::umask(0177);
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  ::umask(old);
  g_object_unref(address);
  if (!added) {
    std::string text = std::string("test control socket ") + path + ": " + (error != nullptr ? error->message : "refused");
    if (error != nullptr) g_error_free(error);
    g_object_unref(service);
    return unexpected(std::move(text));
  }
  app->keep_journal(true);
  // The service lives as long as the process.
  g_signal_connect_data(service, "incoming", G_CALLBACK(on_incoming), new std::weak_ptr<App>(app),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<App>*>(p); }, G_CONNECT_DEFAULT);
  g_socket_service_start(service);
  return {};
}

}  // namespace tolvane::shell
