// The settings window on a real X display (Xvfb with openbox; see run_gui.sh): built hidden by
// make_settings_window, centred at its size when shown, held to its minimum size by the window
// manager, serving the page files with the content security policy, and never leaving its local
// scheme.
//
// Every wait is on a condition with a deadline: a WebKit process starting cold, and sanitizer
// builds, are slow. The screenshots are taken only when TOLVANE_GUI_SCREENSHOTS names a folder.

// gtest first: X11's headers define None, a name gtest's own headers use.
#include <gtest/gtest.h>
// clang-format off
#include <gdk/gdkx.h>
// clang-format on
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "shell/windows.hpp"

namespace tolvane::manifest {
PageAssetTable test_page_asset_table();  // generated from gui_pages/
}

namespace tolvane::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 60s;
const std::string kIndex = "tolvane://localhost/index.html";

// Runs the main loop until `done` holds or the deadline passes; true when it holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  const auto deadline = Clock::now() + limit;
  // Wakes the blocking iteration now and then, so conditions outside the loop (another process's
  // view of the window) are looked at again.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What the X server says of a window (xwininfo), independent of GTK's own idea of it.
struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

int field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

XGeometry xwininfo(const std::string& which) {
  const auto [out, status] = run("xwininfo " + which + " 2>/dev/null");
  if (status != 0) return {};
  return {field(out, "Absolute upper-left X:"), field(out, "Absolute upper-left Y:"), field(out, "Width:"),
          field(out, "Height:"), out.find("Map State: IsViewable") != std::string::npos};
}

std::string xid_of(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  return w == nullptr ? "" : std::to_string(gdk_x11_window_get_xid(w));
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("TOLVANE_GUI_SCREENSHOTS");
  if (dir == nullptr || *dir == '\0') return;
  const auto [out, status] = run("import -window root '" + std::string(dir) + "/" + name + ".png' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

// A TCP listener on 127.0.0.1 that counts connections, and requests (connections that sent bytes).
// Each request is answered with an empty HTTP 200, so one the policy wrongly let through would
// finish (and be seen) instead of hanging.
class Listener {
 public:
  Listener() {
    service_ = g_socket_service_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(service_), any_port, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    } else {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    g_object_unref(any_port);
    g_object_unref(loopback);
    g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service_);
  }
  ~Listener() {
    g_cancellable_cancel(cancel_);
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    // The cancelled reads complete on the loop and drop their connections.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(cancel_);
  }
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }
  guint16 port() const { return static_cast<guint16>(port_); }
  int connections() const { return *connections_; }
  int requests() const { return *requests_; }
  void reset() { *connections_ = *requests_ = 0; }

 private:
  struct Read {
    GSocketConnection* connection;
    std::shared_ptr<int> requests;
  };

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    ++*self->connections_;
    auto* read = new Read{G_SOCKET_CONNECTION(g_object_ref(connection)), self->requests_};
    g_input_stream_read_bytes_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)), 1024, G_PRIORITY_DEFAULT,
                                    self->cancel_, on_read, read);
    return TRUE;
  }

  static void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Read> read(static_cast<Read*>(data));
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, nullptr);
    if (bytes != nullptr && g_bytes_get_size(bytes) > 0) {
      ++*read->requests;
      static constexpr char kAnswer[] =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/javascript\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(read->connection)), kAnswer,
                                sizeof kAnswer - 1, nullptr, nullptr, nullptr);
    }
    if (bytes != nullptr) g_bytes_unref(bytes);
    g_io_stream_close(G_IO_STREAM(read->connection), nullptr, nullptr);
    g_object_unref(read->connection);
  }

  GSocketService* service_ = nullptr;
  GCancellable* cancel_ = g_cancellable_new();
  int port_ = 0;
  std::shared_ptr<int> connections_ = std::make_shared<int>(0);
  std::shared_ptr<int> requests_ = std::make_shared<int>(0);
};

// Every policy request any web view is asked about, seen before the shell's handler decides it.
struct SeenDecision {
  WebKitPolicyDecisionType type;
  std::string uri;
};
std::vector<SeenDecision> g_decisions;

gboolean record_decision(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 3) return TRUE;
  auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
  } else {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  }
  g_decisions.push_back({type, uri != nullptr ? uri : ""});
  return TRUE;  // stay installed
}

bool decided(const std::string& uri, WebKitPolicyDecisionType type) {
  for (const auto& d : g_decisions)
    if (d.uri == uri && d.type == type) return true;
  return false;
}

int toplevel_count() {
  GList* all = gtk_window_list_toplevels();
  const int n = static_cast<int>(g_list_length(all));
  g_list_free(all);
  return n;
}

// One settings window, with the test's own message handler "probe" and a record of its loads.
class WindowTest : public testing::Test {
 protected:
  void open(const manifest::AppManifest& manifest, SettingsWindowOptions options = {}) {
    manifest_ = std::make_unique<manifest::AppManifest>(manifest);
    options.prepare = [this](WebKitWebView* view) {
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
      g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_probe), this);
      webkit_user_content_manager_register_script_message_handler(content, "probe");
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
      g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    };
    g_decisions.clear();
    w_ = make_settings_window(*manifest_, std::move(options));
    ASSERT_NE(w_.window, nullptr);
    ASSERT_NE(w_.view, nullptr);
  }

  void open_and_load() {
    ASSERT_NO_FATAL_FAILURE(open(real_manifest()));
    ASSERT_TRUE(wait_until([&] { return finished(kIndex); })) << testing::PrintToString(loads_);
  }

  // Shows the window and waits until the X server shows it at its full size.
  void show() {
    gtk_widget_show(GTK_WIDGET(w_.window));
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w_.window)); }));
    xid_ = xid_of(w_.window);
    ASSERT_FALSE(xid_.empty());
    ASSERT_TRUE(wait_until([&] {
      const auto g = xwininfo("-id " + xid_);
      return g.viewable && g.width == 460 && g.height == 760;
    }));
  }

  // Closes the window. WebKit may hold the view a while longer and still emit on it, so the
  // fixture's handlers go first: none may reach a fixture, or a test's locals, that are gone.
  void close() {
    if (w_.view != nullptr) {
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w_.view);
      g_signal_handlers_disconnect_by_data(content, this);
      webkit_user_content_manager_unregister_script_message_handler(content, "probe");
      g_signal_handlers_disconnect_by_data(w_.view, this);
    }
    if (w_.window != nullptr) gtk_widget_destroy(GTK_WIDGET(w_.window));
    w_ = {};
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void TearDown() override { close(); }

  static manifest::AppManifest real_manifest() { return manifest::generated_context(manifest::page_asset_table()); }

  std::string uri() const {
    const char* u = webkit_web_view_get_uri(w_.view);
    return u != nullptr ? u : "";
  }

  bool finished(const std::string& uri) const {
    for (const auto& l : loads_)
      if (l == "finished " + uri) return true;
    return false;
  }

  bool any_load_of(const std::string& uri) const {
    for (const auto& l : loads_)
      if (l.substr(l.find(' ') + 1) == uri) return true;
    return false;
  }

  // Runs `body` as an async function in the page; its value as JSON, or nothing on an exception or
  // no answer.
  std::optional<std::string> js(const std::string& body) {
    struct Result {
      bool done = false;
      std::optional<std::string> json;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_call_async_javascript_function(
        w_.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
          if (value != nullptr) {
            char* json = jsc_value_to_json(value, 0);
            (*r)->json = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          (*r)->done = true;
        },
        new std::shared_ptr<Result>(result));
    if (!wait_until([&] { return result->done; })) return std::nullopt;
    return result->json;
  }

  // The policy the page runs under, as the first violation reports it (an inline script added now).
  std::optional<std::string> page_policy_in_force() {
    return js(
        "return await new Promise((resolve) => {"
        "  document.addEventListener('securitypolicyviolation', (e) => resolve(e.originalPolicy), {once: true});"
        "  const s = document.createElement('script'); s.textContent = 'window.injected = 1'; document.body.append(s);"
        "});");
  }

  int main_resource_status() {
    WebKitWebResource* resource = webkit_web_view_get_main_resource(w_.view);
    WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
    return response != nullptr ? static_cast<int>(webkit_uri_response_get_status_code(response)) : -1;
  }

  SettingsWindow w_;
  std::string xid_;
  std::unique_ptr<manifest::AppManifest> manifest_;
  std::vector<std::string> loads_;
  std::vector<std::string> probes_;

 private:
  static void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    static_cast<WindowTest*>(self)->probes_.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
    const char* u = webkit_web_view_get_uri(view);
    static_cast<WindowTest*>(self)->loads_.push_back(std::string(kNames[event]) + " " + (u != nullptr ? u : ""));
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) {
    static_cast<WindowTest*>(self)->loads_.push_back(std::string("failed ") + (uri != nullptr ? uri : ""));
    return FALSE;
  }
};

TEST(LocalUri, OnlyTheLocalSchemeAndHost) {
  struct Case {
    std::string_view uri;
    bool local;
  };
  const Case cases[] = {
      {"tolvane://localhost/index.html", true},
      {"tolvane://localhost/", true},
      {"tolvane://localhost", true},
      {"tolvane://localhost/index.html?port=1#x", true},
      {"TOLVANE://localhost/index.html", true},  // schemes are case-insensitive
      {"tolvane://LOCALHOST/index.html", false},
      {"tolvane://localhost:80/index.html", false},
      {"tolvane://user@localhost/index.html", false},
      {"tolvane://evil/index.html", false},
      {"tolvane://localhost.evil/index.html", false},
      {"tolvane:index.html", false},
      {"tolvane:///index.html", false},
      {"http://localhost/index.html", false},
      {"https://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
      {std::string_view("tolvane://localhost/\0http://x", 30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_uri(c.uri), c.local) << testing::PrintToString(std::string(c.uri));
}

TEST_F(WindowTest, CreatedHiddenThenCentredAtItsSizeAndNoSmallerThanTheMinimum) {
  ASSERT_NO_FATAL_FAILURE(open(real_manifest()));
  EXPECT_EQ(window_label(w_.window), "main");
  EXPECT_STREQ(gtk_window_get_title(w_.window), "Tolvane助手");
  GdkPixbuf* icon = gtk_window_get_icon(w_.window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w_.view)));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(w_.view));
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(w_.view)), nullptr);  // drops are off

  // The page loads while the window is hidden, with its style sheet and script, under the policy
  // with the script's hash.
  ASSERT_TRUE(wait_until([&] { return finished(kIndex); })) << testing::PrintToString(loads_);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w_.window)));
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(w_.window)));
  EXPECT_EQ(js("return [document.getElementById('pill').textContent, document.querySelectorAll('#root .card').length,"
               " getComputedStyle(document.body).marginTop, document.title]"),
            R"(["就绪",1,"0px","Tolvane助手"])");
  const std::string policy =
      manifest::page_policy(manifest_->config.security.csp, manifest_->assets.page_hashes("/index.html"));
  EXPECT_EQ(page_policy_in_force(), "\"" + policy + "\"");
  EXPECT_EQ(js("return window.injected === undefined"), "true");

  ASSERT_NO_FATAL_FAILURE(show());
  const std::string which = "-id " + xid_;
  const XGeometry screen = xwininfo("-root");
  const XGeometry g = xwininfo(which);
  // Centred: the frame adds a title bar and borders, so allow for them.
  EXPECT_LE(std::abs(g.x + g.width / 2 - screen.width / 2), 30) << g.x << " on " << screen.width;
  EXPECT_LE(std::abs(g.y + g.height / 2 - screen.height / 2), 40) << g.y << " on " << screen.height;
  // Two animation frames: the page has been painted since it was shown.
  ASSERT_TRUE(js("return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))"));
  screenshot("settings-window");

  // The window manager applies the minimum: first a size it allows (proving it handles the
  // request), then one below the minimum.
  run("xdotool windowsize " + xid_ + " 500 600");
  ASSERT_TRUE(wait_until([&] {
    const auto s = xwininfo(which);
    return s.width == 500 && s.height == 600;
  }));
  run("xdotool windowsize " + xid_ + " 200 200");
  ASSERT_TRUE(wait_until([&] {
    const auto s = xwininfo(which);
    return s.width != 500 || s.height != 600;
  }));
  const XGeometry small = xwininfo(which);
  EXPECT_GE(small.width, 380);
  EXPECT_GE(small.height, 520);
}

TEST_F(WindowTest, DeveloperExtrasFollowTheOption) {
  ASSERT_NO_FATAL_FAILURE(open(real_manifest(), {.developer_extras = true}));
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w_.view)));
}

TEST_F(WindowTest, PolicyOnTheLocalScheme) {
  Listener listener;
  // The listener counts: a plain connection from here is seen, with its request.
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* c = g_socket_client_connect_to_host(client, "127.0.0.1", listener.port(), nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(c)), "GET / HTTP/1.0\r\n\r\n", 18, nullptr,
                            nullptr, nullptr);
  ASSERT_TRUE(wait_until([&] { return listener.connections() == 1 && listener.requests() == 1; }));
  g_object_unref(c);
  g_object_unref(client);
  listener.reset();

  auto manifest = manifest::make_context(manifest::manifest_config(), manifest::test_page_asset_table());
  ASSERT_TRUE(manifest);
  ASSERT_NO_FATAL_FAILURE(open(*manifest));
  const std::string probe = kIndex + "?port=" + std::to_string(listener.port());
  webkit_web_view_load_uri(w_.view, probe.c_str());
  ASSERT_TRUE(wait_until([&] { return !probes_.empty(); })) << testing::PrintToString(loads_);
  const std::string& r = probes_.front();
  auto has = [&](const std::string& part) { return r.find(part) != std::string::npos; };
  EXPECT_TRUE(has(R"("inline":"blocked")")) << r;
  EXPECT_TRUE(has(R"("remoteScript":"blocked")")) << r;
  EXPECT_TRUE(has(R"("fetch":"blocked")")) << r;
  EXPECT_TRUE(has(R"("socket":"blocked")")) << r;
  EXPECT_TRUE(has(R"("inlineStyle":"37px")")) << r;
  EXPECT_TRUE(has(R"("dataImage":"loaded")")) << r;
  EXPECT_TRUE(has(R"x("sheet":"rgb(1, 2, 3)")x")) << r;  // the page's own style sheet
  EXPECT_TRUE(has("\"script-src-elem inline\"")) << r;
  const std::string policy = std::string(manifest->config.security.csp) + "; script-src 'self' " +
                             std::string(manifest->assets.global_hashes()[0].text);
  EXPECT_TRUE(has("\"policy\":\"" + policy + "\"")) << r;
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_EQ(listener.requests(), 0);
  screenshot("policy-probe");
}

TEST_F(WindowTest, APathOutsideTheTableIsNotFound) {
  ASSERT_NO_FATAL_FAILURE(open_and_load());
  EXPECT_EQ(main_resource_status(), 200);
  for (const char* path : {"missing.html", "INDEX.HTML", "App.js", "index.html/", "%69ndex.html"}) {
    const std::string target = std::string("tolvane://localhost/") + path;
    webkit_web_view_load_uri(w_.view, target.c_str());
    ASSERT_TRUE(wait_until([&] { return finished(target); })) << path << testing::PrintToString(loads_);
    EXPECT_EQ(main_resource_status(), 404) << path;
  }
}

TEST_F(WindowTest, NavigationsAwayAreRefusedAndThePageStays) {
  Listener listener;
  ASSERT_NO_FATAL_FAILURE(open_and_load());
  const std::string remote = "http://" + listener.origin() + "/";
  const int windows = toplevel_count();

  // Navigations the page starts itself: refused, with no connection at all. One let through would
  // start its load and reach the listener within milliseconds; none may, while the page keeps
  // answering. (WebKit itself refuses a page's navigation to a local file, before it asks for a
  // decision.)
  const std::string file = "file:///etc/hostname";
  for (const std::string& target : {remote, std::string("tolvane://evil/x"), file}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(js("location.href = '" + target + "'; return 1"));
    if (target != file) {
      ASSERT_TRUE(wait_until([&] { return decided(target, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION); }));
    }
    EXPECT_FALSE(wait_until([&] { return listener.connections() > 0 || any_load_of(target); }, 2s))
        << listener.connections() << testing::PrintToString(loads_);
    EXPECT_EQ(uri(), kIndex);
  }
  EXPECT_EQ(js("return window.open('" + kIndex + "') === null"), "true");
  EXPECT_EQ(toplevel_count(), windows);
  EXPECT_EQ(js("return document.getElementById('pill').textContent"), R"("就绪")");

  // A link to a new window. WebKit opens a connection to its host before it asks for the decision
  // (a preconnect, no bytes); no request follows.
  const std::string blank_target = remote + "new";
  ASSERT_TRUE(js("const a = document.createElement('a'); a.href = '" + blank_target +
                 "'; a.target = '_blank'; document.body.append(a); a.click(); return 1"));
  ASSERT_TRUE(wait_until([&] { return decided(blank_target, WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION); }));

  // Loads asked of the view itself: its address shows the request until the decision refuses it,
  // then falls back to the page it shows.
  for (const std::string& target : {std::string("file:///etc/hostname"), remote, std::string("tolvane://evil/index.html"),
                                    std::string("about:blank"), std::string("data:text/html,<b>x</b>")}) {
    SCOPED_TRACE(target);
    webkit_web_view_load_uri(w_.view, target.c_str());
    ASSERT_TRUE(wait_until([&] { return decided(target, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION); }));
    ASSERT_TRUE(wait_until([&] { return uri() == kIndex; })) << uri();
    EXPECT_FALSE(any_load_of(target)) << testing::PrintToString(loads_);
  }
  EXPECT_FALSE(wait_until([&] { return listener.requests() > 0 || any_load_of(remote); }, 3s))
      << listener.requests() << testing::PrintToString(loads_);
  EXPECT_EQ(toplevel_count(), windows);
  EXPECT_EQ(js("return document.getElementById('pill').textContent"), R"("就绪")");
}

TEST_F(WindowTest, TheOpenerRuleIsAskedFirst) {
  // The opener takes links to the listener, as the shell's rule takes links for the system opener;
  // everything else goes on to the local-scheme rule.
  Listener listener;
  const std::string taken = "http://" + listener.origin() + "/taken";
  auto seen = std::make_shared<std::vector<std::string>>();  // the window may outlive this test's body
  auto& offered = *seen;
  SettingsWindowOptions options;
  options.opener = [seen, taken](WebKitNavigationAction* action, bool) {
    const std::string u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    seen->push_back(u);
    return u == taken;
  };
  ASSERT_NO_FATAL_FAILURE(open(real_manifest(), std::move(options)));
  ASSERT_TRUE(wait_until([&] { return finished(kIndex); }));
  EXPECT_EQ(offered, std::vector<std::string>{kIndex});

  ASSERT_TRUE(js("const a = document.createElement('a'); a.href = '" + taken +
                 "'; a.target = '_blank'; document.body.append(a); a.click(); return 1"));
  ASSERT_TRUE(wait_until([&] { return offered.size() == 2; }));
  EXPECT_EQ(offered.back(), taken);
  ASSERT_TRUE(js("location.href = '" + taken + "'; return 1"));
  ASSERT_TRUE(wait_until([&] { return offered.size() == 3; }));
  EXPECT_EQ(offered.back(), taken);

  // Declined by the opener: a local page still opens, a remote one is still refused.
  const std::string again = kIndex + "?again";
  ASSERT_TRUE(js("location.href = 'index.html?again'; return 1"));
  ASSERT_TRUE(wait_until([&] { return finished(again); })) << testing::PrintToString(loads_);
  EXPECT_EQ(offered.back(), again);
  EXPECT_FALSE(any_load_of(taken));
  EXPECT_EQ(uri(), again);
  EXPECT_EQ(listener.requests(), 0);
}

struct DragOutcome {
  bool begun = false;
  bool ended = false;
  int failed = -1;  // the GtkDragResult when the drop was not taken
};

// A drag over a widget: counted, and refused.
gboolean count_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer count) {
  ++*static_cast<int*>(count);
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}
void drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///etc/hostname", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}
void drag_begin(GtkWidget*, GdkDragContext*, gpointer o) { static_cast<DragOutcome*>(o)->begun = true; }
void drag_end(GtkWidget*, GdkDragContext*, gpointer o) { static_cast<DragOutcome*>(o)->ended = true; }
gboolean drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult r, gpointer o) {
  static_cast<DragOutcome*>(o)->failed = r;
  return FALSE;
}

TEST_F(WindowTest, ADroppedFileIsNotAccepted) {
  ASSERT_NO_FATAL_FAILURE(open_and_load());
  ASSERT_NO_FATAL_FAILURE(show());

  // A drag source of our own with a file on it, beside the settings window.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 40, 40);
  static const GtkTargetEntry kUris[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, kUris, 1, GDK_ACTION_COPY);
  DragOutcome outcome;
  g_signal_connect(source, "drag-data-get", G_CALLBACK(drag_data_get), nullptr);
  g_signal_connect(source, "drag-begin", G_CALLBACK(drag_begin), &outcome);
  g_signal_connect(source, "drag-end", G_CALLBACK(drag_end), &outcome);
  g_signal_connect(source, "drag-failed", G_CALLBACK(drag_failed), &outcome);
  gtk_widget_show(source);
  // The window around the view takes the drags the view does not: a motion there shows the drag
  // has reached the window and passed the view by. (Were the view a drop target, the window
  // would see none and the wait below would end in failure.)
  int window_motions = 0, view_motions = 0;
  gtk_drag_dest_set(GTK_WIDGET(w_.window), static_cast<GtkDestDefaults>(0), kUris, 1, GDK_ACTION_COPY);
  g_signal_connect(w_.window, "drag-motion", G_CALLBACK(count_motion), &window_motions);
  g_signal_connect(w_.view, "drag-motion", G_CALLBACK(count_motion), &view_motions);
  ASSERT_TRUE(wait_until([&] { return xwininfo("-id " + xid_of(GTK_WINDOW(source))).viewable; }));

  const XGeometry from = xwininfo("-id " + xid_of(GTK_WINDOW(source)));
  const XGeometry to = xwininfo("-id " + xid_);
  const int fx = from.x + from.width / 2, fy = from.y + from.height / 2;
  const int tx = to.x + to.width / 2, ty = to.y + to.height / 2;
  // Pressed, moved past the drag threshold in steps, then across to the web view and released.
  run("xdotool mousemove " + std::to_string(fx) + " " + std::to_string(fy) + " mousedown 1");
  for (int step = 1; step <= 4; ++step) run("xdotool mousemove " + std::to_string(fx + 8 * step) + " " + std::to_string(fy));
  ASSERT_TRUE(wait_until([&] { return outcome.begun; }));
  for (int step = 1; step <= 4; ++step)
    run("xdotool mousemove " + std::to_string(fx + (tx - fx) * step / 4) + " " + std::to_string(fy + (ty - fy) * step / 4));
  ASSERT_TRUE(wait_until([&] { return window_motions > 0; }, 20s));
  run("xdotool mousemove " + std::to_string(tx + 3) + " " + std::to_string(ty + 3) + " mouseup 1");
  ASSERT_TRUE(wait_until([&] { return outcome.ended; }));
  EXPECT_EQ(outcome.failed, GTK_DRAG_RESULT_NO_TARGET);
  EXPECT_EQ(view_motions, 0);
  EXPECT_FALSE(decided("file:///etc/hostname", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION));
  EXPECT_EQ(uri(), kIndex);
  gtk_widget_destroy(source);
  close();  // before the counters its handlers point to are gone
}

TEST_F(WindowTest, ZoomKeysAreOff) {
  ASSERT_NO_FATAL_FAILURE(open_and_load());
  ASSERT_NO_FATAL_FAILURE(show());
  ASSERT_TRUE(wait_until([&] { return gtk_window_is_active(w_.window); }));
  ASSERT_TRUE(js("window.keys = []; addEventListener('keydown', (e) => keys.push(e.key)); return 1"));
  const XGeometry g = xwininfo("-id " + xid_);
  run("xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2));
  run("xdotool key ctrl+plus ctrl+equal ctrl+minus ctrl+plus");
  run("xdotool keydown ctrl click 4 click 4 keyup ctrl");
  // Input arrives in order: once the page has the marker key, every key and wheel event before it
  // has been handled.
  run("xdotool key z");
  ASSERT_TRUE(wait_until([&] {
    const auto keys = js("return keys.includes('z')");
    return keys == "true";
  }));
  EXPECT_EQ(webkit_web_view_get_zoom_level(w_.view), 1.0);
  EXPECT_EQ(js("return visualViewport.scale"), "1");
}

TEST_F(WindowTest, FollowsTheToolkitTheme) {
  ASSERT_NO_FATAL_FAILURE(open_and_load());
  GtkSettings* settings = gtk_settings_get_default();
  const std::string query = "return matchMedia('(prefers-color-scheme: dark)').matches";
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_TRUE(wait_until([&] { return js(query) == "true"; }));
  EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor"), R"x("rgb(17, 19, 23)")x");
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_TRUE(wait_until([&] { return js(query) == "false"; }));
}

}  // namespace
}  // namespace tolvane::shell

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("settings window tests: no display\n", stderr);
    return 1;
  }
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                             tolvane::shell::record_decision, nullptr, nullptr);
  return RUN_ALL_TESTS();
}
