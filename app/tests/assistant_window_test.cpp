// The assistant window, its downloads and the desktop notifications, end to end: tolvane-assistant
// on a virtual display and a private session bus (as assistant_test.cpp), the service's web
// application played by the fake service's HTTP routes on 127.0.0.1, and the desktop around it
// played by the test:
// - the user's default programs: a temporary XDG_CONFIG_HOME and XDG_DATA_HOME whose mimeapps.list
//   names desktop entries that only write down the address they were started with;
// - the download folder: a temporary HOME with user-dirs.dirs;
// - a notification server (org.freedesktop.Notifications) and a file manager
//   (org.freedesktop.FileManager1) on the session bus, each on a connection of its own so that it
//   can go away and come back as a restarted server does.
// Windows, pages, dialogs and the shell's journal are read through the test control socket.
#include <gtest/gtest.h>

#include "app_harness.hpp"

namespace tolvane::testing {
namespace {

// ---- A D-Bus service of the test's own ----

// Answers a method call: the reply's body (a tuple, floating or not), or null for an empty one.
using BusHandler = std::function<GVariant*(const std::string& method, GVariant* params)>;

class FakeBusService {
 public:
  FakeBusService(std::string name, std::string path, const char* xml, BusHandler handler)
      : name_(std::move(name)), path_(std::move(path)), xml_(xml), handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return owned_ || failed_; });
  }
  ~FakeBusService() {
    if (context_ != nullptr) {
      g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // A signal from the service's object, as the service sends it.
  void emit(const char* interface, const char* signal, GVariant* params) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal, params, &error)) {
      ADD_FAILURE() << "emit " << signal << ": " << (error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
    }
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    connection_ = address == nullptr ? nullptr
                                     : g_dbus_connection_new_for_address_sync(
                                           address,
                                           static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                           nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_, nullptr);
    guint object = 0;
    guint name = 0;
    if (connection_ != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                                 nullptr);
      name = g_bus_own_name_on_connection(
          connection_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeBusService*>(self)->set(true); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeBusService*>(self)->set(false); }, this,
          nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(connection_, object);
      // The connection goes: the bus tells everyone the name has no owner now.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    } else {
      set(false);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void set(bool owned) {
    std::lock_guard lock(mutex_);
    (owned ? owned_ : failed_) = true;
    changed_.notify_all();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<FakeBusService*>(self);
    g_dbus_method_invocation_return_value(invocation, s->handler_(method, params));
  }

  std::string name_, path_;
  const char* xml_;
  BusHandler handler_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
};

// ---- A notification server ----

constexpr const char* kNotificationsXml = R"XML(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
 </interface>
</node>)XML";

struct NotifyCall {
  std::string app;
  guint32 replaces = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // printed values
  gint32 timeout = 0;
  guint32 id = 0;
};

class FakeNotifications {
 public:
  explicit FakeNotifications(std::vector<std::string> capabilities, guint32 first_id = 1)
      : capabilities_(std::move(capabilities)), next_id_(first_id) {
    service_ = std::make_unique<FakeBusService>("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                kNotificationsXml,
                                                [this](const std::string& m, GVariant* p) { return answer(m, p); });
  }
  bool owned() { return service_->owned(); }
  std::vector<NotifyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<NotifyCall> wait_call(std::size_t n) {
    std::optional<NotifyCall> out;
    wait_until([&] {
      std::lock_guard lock(mutex_);
      if (calls_.size() < n) return false;
      out = calls_[n - 1];
      return true;
    }, kWait);
    return out;
  }
  void click(guint32 id) {
    service_->emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, "default"));
  }
  void invoke(guint32 id, const char* action) {
    service_->emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, action));
  }
  void close(guint32 id) {
    service_->emit("org.freedesktop.Notifications", "NotificationClosed", g_variant_new("(uu)", id, 2u));
  }

 private:
  GVariant* answer(const std::string& method, GVariant* params) {
    if (method == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : capabilities_) g_variant_builder_add(&b, "s", c.c_str());
      return g_variant_new("(as)", &b);
    }
    if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "tolvane tests", "1", "1.2");
    if (method != "Notify") return nullptr;
    NotifyCall c;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &c.replaces, &icon, &summary, &body, &actions, &hints, &c.timeout);
    c.app = app;
    c.icon = icon;
    c.summary = summary;
    c.body = body;
    const gchar* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) c.actions.emplace_back(a);
    g_variant_iter_free(actions);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      gchar* printed = g_variant_print(value, FALSE);
      c.hints[key] = printed;
      g_free(printed);
      g_variant_unref(value);
    }
    g_variant_iter_free(hints);
    std::lock_guard lock(mutex_);
    c.id = next_id_++;
    calls_.push_back(c);
    return g_variant_new("(u)", c.id);
  }

  std::vector<std::string> capabilities_;
  std::mutex mutex_;
  std::vector<NotifyCall> calls_;
  guint32 next_id_;
  std::unique_ptr<FakeBusService> service_;
};

// ---- A file manager ----

constexpr const char* kFileManagerXml = R"XML(<node>
 <interface name="org.freedesktop.FileManager1">
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
 </interface>
</node>)XML";

class FakeFileManager {
 public:
  FakeFileManager()
      : service_("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                 [this](const std::string& m, GVariant* p) { return answer(m, p); }) {}
  bool owned() { return service_.owned(); }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  GVariant* answer(const std::string& method, GVariant* params) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    std::lock_guard lock(mutex_);
    while (g_variant_iter_next(uris, "&s", &uri)) shown_.push_back(method + " " + uri);
    g_variant_iter_free(uris);
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<std::string> shown_;
  FakeBusService service_;  // last: it calls answer() until it is gone
};

// ---- The service's web application ----

// Records what the agent hands it: the "open=" query it was loaded with, notifyOpenLink's targets,
// and whether the agent's mark was there when its first script ran.
constexpr const char* kAppPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tolvane</title></head>
<body style="font: 16px sans-serif; margin: 40px">
<h1>Tolvane 网页应用</h1>
<p id="where"></p>
<script>
window.opened = [];
window.notifyOpenLink = function (target) { window.opened.push(target); };
window.markAtStart = window.__TOLVANE_APP__;
window.alive = "page";
document.getElementById("where").textContent = location.href;
</script>
</body></html>)HTML";

HttpReply page_reply() {
  HttpReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body = kAppPage;
  return r;
}

HttpReply attachment(const std::string& name, std::string body, HttpReply::Behaviour behaviour = HttpReply::Behaviour::answer) {
  HttpReply r;
  r.content_type = "application/octet-stream";
  r.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  r.body = std::move(body);
  r.behaviour = behaviour;
  return r;
}

// One application with its desktop: default programs that record, a home with a download folder.
struct Desktop {
  Assistant a;
  fs::path home() const { return a.tmp / "home"; }
  fs::path downloads() const { return home() / "Downloads"; }
  fs::path opened_log() const { return a.tmp / "opened.log"; }

  explicit Desktop(json config_extra = json::object()) : a(std::move(config_extra)) {
    const fs::path config_home = a.tmp / "xdg-config";
    const fs::path apps = a.tmp / "xdg-data" / "applications";
    fs::create_directories(config_home);
    fs::create_directories(apps);
    fs::create_directories(downloads());
    write_file(config_home / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    const fs::path recorder = a.tmp / "record.sh";
    write_file(recorder, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" + opened_log().string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    const std::pair<const char*, const char*> programs[] = {
        {"web", "x-scheme-handler/http;x-scheme-handler/https;"},
        {"mail", "x-scheme-handler/mailto;"},
        {"tel", "x-scheme-handler/tel;"},
        {"folder", "inode/directory;"},
    };
    std::string defaults = "[Default Applications]\n";
    for (const auto& [kind, types] : programs) {
      const std::string entry = std::string("tolvane-test-") + kind + ".desktop";
      write_file(apps / entry, std::string("[Desktop Entry]\nType=Application\nName=Recorder ") + kind +
                                   "\nExec=/bin/sh \"" + recorder.string() + "\" " + kind + " %u\nMimeType=" + types +
                                   "\nNoDisplay=true\n");
      std::string list = types;
      for (std::size_t at; (at = list.find(';')) != std::string::npos; list.erase(0, at + 1))
        defaults += list.substr(0, at) + "=" + entry + "\n";
    }
    write_file(config_home / "mimeapps.list", defaults);

    for (const char* path : {"/app", "/app/chat", "/auth"}) a.service.on(path, [](const HttpRequest&) { return page_reply(); });
  }

  void start() {
    a.start({"--hidden"}, {{"HOME", home().string()},
                           {"XDG_CONFIG_HOME", (a.tmp / "xdg-config").string()},
                           {"XDG_DATA_HOME", (a.tmp / "xdg-data").string()},
                           {"XDG_CACHE_HOME", (a.tmp / "cache").string()}});
  }

  std::string base() const { return a.service.base_url(); }
  Control& control() { return *a.control; }

  // What the default programs were started with, as "kind address" lines.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::string text = read_file(opened_log());
    for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) out.push_back(text.substr(0, at));
    return out;
  }
  bool wait_opened(const std::string& line) {
    return wait_until([&] {
      const auto o = opened();
      return std::find(o.begin(), o.end(), line) != o.end();
    }, kWait);
  }
  bool journal_has(const std::string& entry) {
    const auto j = control().journal();
    return std::find(j.begin(), j.end(), entry) != j.end();
  }
  bool wait_journal(const std::string& entry) {
    return wait_until([&] { return journal_has(entry); }, kWait);
  }

  json window(const std::string& label) { return control().window(label); }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& w : control().request({{"cmd", "windows"}}).value("windows", json::array()))
      out.push_back(w["label"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The window's page has loaded this address and run its script.
  bool wait_page(const std::string& label, const std::string& uri) {
    return wait_until([&] {
      const json w = window(label);
      return w.is_object() && w["uri"] == uri && control().try_eval_in(label, "return window.alive || null") == "page";
    }, kWait);
  }
  bool wait_gone(const std::string& label) {
    return wait_until([&] { return window(label).is_null(); }, kWait);
  }
  void close_window(const std::string& label) {
    const json w = window(label);
    ASSERT_TRUE(w.is_object() && w["xid"].is_number()) << label;
    const auto [out, status] = run("wmctrl -i -c " + std::to_string(w["xid"].get<unsigned long>()) + " 2>&1");
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(wait_gone(label)) << label;
  }
  bool shown_and_focused(const std::string& label) {
    const json w = window(label);
    return w.is_object() && w["mapped"] == true && w["focused"] == true && w["xid"].is_number() &&
           active_window() == w["xid"].get<unsigned long>();
  }
  json open_assistant(const std::optional<std::string>& target) {
    json request = {{"cmd", "open_assistant"}};
    if (target) request["target"] = *target;
    const json r = control().request(request);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("result", json());
  }
  void authorize(const std::string& url) {
    const json r = control().request({{"cmd", "authorize"}, {"url", url}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
  }
  std::size_t requests_to(const std::string& target) const {
    const auto all = a.service.http_requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const HttpRequest& r) { return r.target == target; }));
  }

  json dialogs() { return control().request({{"cmd", "dialogs"}}).value("dialogs", json::array()); }
  // The oldest open dialog once it is on the screen.
  json wait_dialog() {
    json found;
    wait_until([&] {
      const json d = dialogs();
      if (d.empty() || d[0]["mapped"] != true) return false;
      found = d[0];
      return true;
    }, kWait);
    return found;
  }
  json answer_dialog(int button) {
    const json r = control().request({{"cmd", "dialog"}, {"button", button}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("dialog", json());
  }
  // For the eye, as Assistant::screenshot, of whatever is on the screen now.
  void screenshot_now(const std::string& name) {
    const char* dir = std::getenv("TOLVANE_GUI_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') return;
    // The window behind has drawn its page.
    control().try_eval_in("tolvane", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                     " return 1");
    const auto [out, status] = run("import -window root '" + std::string(dir) + "/" + name + ".png' 2>&1");
    EXPECT_EQ(status, 0) << out;
  }

  std::vector<std::string> download_listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::string kCompleted = "下载完成";
const std::string kFailed = "下载失败";

// ---- The window ----

TEST(AssistantWindow, OpensAtTheAppAndHandsTargetsToThePage) {
  Desktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const std::string app = d.base() + "/app";

  // No window: built at "/app" with the target as its query.
  EXPECT_EQ(d.open_assistant("c:123"), nullptr);
  ASSERT_TRUE(d.wait_page("tolvane", app + "?open=c:123")) << d.window("tolvane").dump();
  EXPECT_EQ(d.requests_to("/app?open=c:123"), 1u);
  EXPECT_TRUE(wait_until([&] { return d.shown_and_focused("tolvane"); }, kWait)) << d.window("tolvane").dump();
  const json w = d.window("tolvane");
  EXPECT_EQ(w["width"], 1280);
  EXPECT_EQ(w["height"], 840);
  Control& c = d.control();
  EXPECT_EQ(c.eval_in("tolvane", "return [window.markAtStart, window.__TOLVANE_APP__, document.title]"),
            (json{true, true, "Tolvane"}));
  // Nothing of the settings window: no bridge, no message handler, no local pages.
  EXPECT_EQ(c.eval_in("tolvane", "return [typeof window.__HAND_HOST__, typeof (window.webkit && window.webkit.messageHandlers"
                                 " && window.webkit.messageHandlers.tolvaneBridge)]"),
            (json{"undefined", "undefined"}));
  EXPECT_EQ(c.eval_in("tolvane", "try { await fetch('tolvane://localhost/index.html'); return 'fetched'; }"
                                 " catch (e) { return 'refused'; }"),
            "refused");
  ASSERT_EQ(c.eval_in("tolvane", "location.href = 'tolvane://localhost/index.html'; return 1"), 1);
  EXPECT_TRUE(d.wait_journal("refused tolvane://localhost/index.html"));
  EXPECT_EQ(c.eval_in("tolvane", "return [window.alive, location.href]"), (json{"page", app + "?open=c:123"}));
  EXPECT_EQ(c.eval_in("tolvane", "return window.opened"), json::array()) << "a new window gets its target by the query";
  d.a.screenshot("assistant-window", "tolvane");

  // Minimised: restored, shown and focused, and the page is handed the target. The address stays.
  run("xdotool windowminimize " + std::to_string(w["xid"].get<unsigned long>()));
  ASSERT_TRUE(wait_until([&] { return d.window("tolvane")["focused"] == false; }, kWait));
  EXPECT_EQ(d.open_assistant("c:123"), nullptr);
  EXPECT_TRUE(wait_until([&] { return d.shown_and_focused("tolvane"); }, kWait)) << d.window("tolvane").dump();
  EXPECT_TRUE(wait_until([&] { return c.eval_in("tolvane", "return window.opened") == json{"c:123"}; }, kWait));

  // Targets the page-target rule refuses: brought forward, nothing handed over. Accepted ones go on
  // unchanged, in order.
  for (const char* target : {"c:12x", "C:1", "hand:x", "", "c:1234567890123456789012345678901234567890123456789012345678901"})
    EXPECT_EQ(d.open_assistant(target), nullptr) << target;
  EXPECT_EQ(d.open_assistant(std::nullopt), nullptr);
  for (const char* target : {":", "hand:", "friends"}) EXPECT_EQ(d.open_assistant(target), nullptr) << target;
  EXPECT_TRUE(wait_until([&] { return c.eval_in("tolvane", "return window.opened").size() == 4; }, kWait));
  EXPECT_EQ(c.eval_in("tolvane", "return window.opened"), (json{"c:123", ":", "hand:", "friends"}));
  EXPECT_EQ(d.window("tolvane")["uri"], app + "?open=c:123");
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"main", "tolvane"})) << "one window, never a second";
  EXPECT_TRUE(d.opened().empty());

  // Held to its minimum size; its web data in a private folder inside the configuration folder.
  const auto xid = std::to_string(d.window("tolvane")["xid"].get<unsigned long>());
  run("xdotool windowsize " + xid + " 200 200");
  ASSERT_TRUE(wait_until([&] { return d.window("tolvane")["width"] != 1280; }, kWait));
  EXPECT_GE(d.window("tolvane")["width"].get<int>(), 720);
  EXPECT_GE(d.window("tolvane")["height"].get<int>(), 520);
  EXPECT_EQ(mode_of(d.a.config_dir() / "assistant-web"), 0700u);
  ASSERT_EQ(c.eval_in("tolvane", "document.cookie = 'session=kept; max-age=3600'; return 1"), 1);
  EXPECT_TRUE(wait_until([&] { return fs::exists(d.a.config_dir() / "assistant-web" / "cookies.sqlite"); }, kWait))
      << "a sign-in on the site outlives the window";

  // Closed, it is gone; a refused target then builds it with no query.
  d.close_window("tolvane");
  EXPECT_EQ(d.open_assistant("C:1"), nullptr);
  EXPECT_TRUE(d.wait_page("tolvane", app)) << d.window("tolvane").dump();
}

TEST(AssistantWindow, NewWindowsAndOutsideAddresses) {
  Desktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const std::string app = d.base() + "/app";
  Control& c = d.control();
  EXPECT_EQ(d.open_assistant(std::nullopt), nullptr);
  ASSERT_TRUE(d.wait_page("tolvane", app));

  // The page's own origin: extra windows, numbered once each, even after one was closed.
  ASSERT_EQ(c.eval_in("tolvane", "window.open('/app/chat'); return 1"), 1);
  ASSERT_TRUE(d.wait_page("tolvane-1", app + "/chat")) << ::testing::PrintToString(d.labels());
  EXPECT_EQ(c.eval_in("tolvane-1", "return window.markAtStart"), true);
  d.close_window("tolvane-1");
  // A link with a new-window target, clicked.
  ASSERT_EQ(c.eval_in("tolvane", "const a = document.createElement('a'); a.href = '/app/chat'; a.target = '_blank';"
                                 " document.body.append(a); a.click(); return 1"),
            1);
  ASSERT_TRUE(d.wait_page("tolvane-2", app + "/chat")) << ::testing::PrintToString(d.labels());
  // A blob the page made has the page's origin.
  ASSERT_EQ(c.eval_in("tolvane", "window.open(URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'})));"
                                 " return 1"),
            1);
  ASSERT_TRUE(wait_until([&] { return d.window("tolvane-3").is_object(); }, kWait)) << ::testing::PrintToString(d.labels());
  EXPECT_EQ(d.window("tolvane-3")["uri"].get<std::string>().rfind("blob:" + d.base() + "/", 0), 0u)
      << d.window("tolvane-3").dump();

  // Elsewhere: the user's programs, the page stays where it is.
  const std::string other = "http://localhost:" + std::to_string(d.a.service.port()) + "/app";
  ASSERT_EQ(c.eval_in("tolvane", "window.open('" + other + "'); return 1"), 1);
  EXPECT_TRUE(d.wait_opened("web " + other));
  ASSERT_EQ(c.eval_in("tolvane", "location.href = 'mailto:someone@svc.test'; return 1"), 1);
  EXPECT_TRUE(d.wait_opened("mail mailto:someone@svc.test"));
  ASSERT_EQ(c.eval_in("tolvane", "const a = document.createElement('a'); a.href = 'tel:+8613800000000'; a.target = '_blank';"
                                 " document.body.append(a); a.click(); return 1"),
            1);
  EXPECT_TRUE(d.wait_opened("tel tel:+8613800000000"));
  ASSERT_EQ(c.eval_in("tolvane", "location.href = 'tel:+1'; return 1"), 1);
  EXPECT_TRUE(d.wait_opened("tel tel:+1"));

  // Refused without a word: file, ftp and javascript addresses, data and about windows.
  ASSERT_EQ(c.eval_in("tolvane", "location.href = 'file:///etc/passwd'; return 1"), 1);
  ASSERT_EQ(c.eval_in("tolvane", "location.href = 'ftp://127.0.0.1/x'; return 1"), 1);
  EXPECT_TRUE(d.wait_journal("refused ftp://127.0.0.1/x"));
  ASSERT_EQ(c.eval_in("tolvane", "window.open('data:text/html,hi'); window.open('about:blank');"
                                 " window.open('javascript:document.title=1'); return 1"),
            1);
  EXPECT_TRUE(d.wait_journal("new window ignored data:text/html,hi"));
  EXPECT_TRUE(d.wait_journal("new window ignored about:blank"));
  // A barrier: the rules answer in order, so what came before has been decided.
  ASSERT_EQ(c.eval_in("tolvane", "location.href = 'mailto:last@svc.test'; return 1"), 1);
  EXPECT_TRUE(d.wait_opened("mail mailto:last@svc.test"));
  EXPECT_EQ(c.eval_in("tolvane", "return [window.alive, location.href]"), (json{"page", app}));
  EXPECT_EQ(d.opened(), (std::vector<std::string>{"web " + other, "mail mailto:someone@svc.test", "tel tel:+8613800000000",
                                                  "tel tel:+1", "mail mailto:last@svc.test"}));
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"main", "tolvane", "tolvane-2", "tolvane-3"}));

  // Only extra windows open: the entry points build a new "tolvane".
  d.close_window("tolvane");
  EXPECT_EQ(d.open_assistant("friends"), nullptr);
  ASSERT_TRUE(d.wait_page("tolvane", app + "?open=friends"));
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"main", "tolvane", "tolvane-2", "tolvane-3"}));
  EXPECT_EQ(c.eval_in("tolvane-2", "return window.opened"), json::array());
}

TEST(AssistantWindow, TheMenuRowOpensTheWindow) {
  FakeWatcher watcher;
  Desktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service);
  click_row(*service, menu(*service)[2].id);
  EXPECT_TRUE(d.wait_page("tolvane", d.base() + "/app"));
  EXPECT_TRUE(d.opened().empty());
}

TEST(AssistantWindow, SignInPageRouting) {
  Desktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const std::string auth = d.base() + "/auth?code=AB12#step";

  // The server's own origin, window open: it comes forward and goes to the page.
  EXPECT_EQ(d.open_assistant(std::nullopt), nullptr);
  ASSERT_TRUE(d.wait_page("tolvane", d.base() + "/app"));
  run("xdotool windowminimize " + std::to_string(d.window("tolvane")["xid"].get<unsigned long>()));
  ASSERT_TRUE(wait_until([&] { return d.window("tolvane")["focused"] == false; }, kWait));
  d.authorize(auth);
  EXPECT_TRUE(d.wait_page("tolvane", auth)) << d.window("tolvane").dump();
  EXPECT_TRUE(wait_until([&] { return d.shown_and_focused("tolvane"); }, kWait));

  // Window closed: a new one opens at the page itself.
  d.close_window("tolvane");
  d.authorize(d.base() + "/auth?code=CD34");
  EXPECT_TRUE(d.wait_page("tolvane", d.base() + "/auth?code=CD34")) << d.window("tolvane").dump();
  EXPECT_EQ(d.requests_to("/app"), 1u) << "not at the web application";

  // Another host: the browser. Nothing for what is not a web address.
  const std::string other = "http://localhost:" + std::to_string(d.a.service.port()) + "/auth?code=EF";
  d.authorize(other);
  EXPECT_TRUE(d.wait_opened("web " + other));
  for (const char* bad : {"", "not a url", "file:///etc/passwd", "javascript:alert(1)"}) d.authorize(bad);
  EXPECT_TRUE(wait_until([&] {
    const auto j = d.control().journal();
    return std::count(j.begin(), j.end(), "authorize: nothing") == 4;
  }, kWait));
  EXPECT_EQ(d.opened(), std::vector<std::string>{"web " + other});
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"main", "tolvane"}));
}

TEST(AssistantWindow, AServerAddressThatDoesNotParse) {
  FakeWatcher watcher;
  Desktop d(json{{"server", "not a url"}});
  ASSERT_NO_FATAL_FAILURE(d.start());
  EXPECT_EQ(d.open_assistant("c:1"), "服务器地址不对:not a url");
  // The menu row falls back to the browser, which is handed the text and "/app", unparsed; no
  // program takes it, and nothing is shown.
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service);
  click_row(*service, menu(*service)[2].id);
  EXPECT_TRUE(d.wait_journal("opener not a url/app"));
  const json browser = d.control().request({{"cmd", "browser"}});
  EXPECT_TRUE(browser["result"].is_string()) << "the opener's own error: " << browser.dump();
  EXPECT_TRUE(d.dialogs().empty());
  // The sign-in's page goes to the browser.
  const std::string auth = d.a.service.base_url() + "/auth?code=AB";
  d.authorize(auth);
  EXPECT_TRUE(d.wait_opened("web " + auth));
  EXPECT_EQ(d.labels(), std::vector<std::string>{"main"});
}

// ---- Downloads ----

TEST(AssistantDownloads, FilesLandUnderFreeNamesAndDialogsTellTheUser) {
  Desktop d;
  d.a.service.on("/dl/report.txt", [](const HttpRequest&) { return attachment("report.txt", "report body"); });
  d.a.service.on("/dl/evil", [](const HttpRequest&) { return attachment("../../x", "evil body"); });
  d.a.service.on("/dl/hidden", [](const HttpRequest&) { return attachment(".bashrc", "rc"); });
  d.a.service.on("/dl/broken.bin", [](const HttpRequest&) {
    return attachment("broken.bin", std::string(256 * 1024, 'b'), HttpReply::Behaviour::cut_body);
  });
  write_file(d.downloads() / "report.txt", "the user's own");
  FakeFileManager files;
  ASSERT_TRUE(files.owned());
  ASSERT_NO_FATAL_FAILURE(d.start());
  EXPECT_EQ(d.open_assistant(std::nullopt), nullptr);
  ASSERT_TRUE(d.wait_page("tolvane", d.base() + "/app"));
  Control& c = d.control();
  auto download = [&](const std::string& path) {
    ASSERT_EQ(c.eval_in("tolvane", "const a = document.createElement('a'); a.href = '" + path +
                                       "'; document.body.append(a); a.click(); return 1"),
              1);
  };

  // Two downloads of one name: two new files, the user's own untouched.
  download("/dl/report.txt");
  json dialog = d.wait_dialog();
  EXPECT_EQ(dialog["title"], kCompleted);
  EXPECT_EQ(dialog["text"], "「report (1).txt」已经下载到「下载」文件夹。");
  EXPECT_EQ(dialog["buttons"], (json{"在文件夹中显示", "好"}));
  d.screenshot_now("download-completed");
  // "好": nothing more.
  d.answer_dialog(1);
  EXPECT_TRUE(d.wait_journal("reveal: nothing"));
  download("/dl/report.txt");
  dialog = d.wait_dialog();
  EXPECT_EQ(dialog["text"], "「report (2).txt」已经下载到「下载」文件夹。");
  // "在文件夹中显示": the file manager shows the file.
  d.answer_dialog(0);
  gchar* file_uri = g_filename_to_uri(fs::canonical(d.downloads() / "report (2).txt").c_str(), nullptr, nullptr);
  const std::vector<std::string> shown = {std::string("ShowItems ") + file_uri};
  g_free(file_uri);
  EXPECT_TRUE(wait_until([&] { return files.shown() == shown; }, kWait)) << ::testing::PrintToString(files.shown());
  EXPECT_EQ(read_file(d.downloads() / "report.txt"), "the user's own");
  EXPECT_EQ(read_file(d.downloads() / "report (1).txt"), "report body");
  EXPECT_EQ(read_file(d.downloads() / "report (2).txt"), "report body");

  // Names that try to leave or hide: a new, plain file in the folder.
  download("/dl/evil");
  dialog = d.wait_dialog();
  EXPECT_EQ(dialog["text"], "「x」已经下载到「下载」文件夹。") << dialog.dump();
  EXPECT_EQ(read_file(d.downloads() / "x"), "evil body");
  d.answer_dialog(1);
  download("/dl/hidden");
  dialog = d.wait_dialog();
  EXPECT_EQ(dialog["text"], "「bashrc」已经下载到「下载」文件夹。");
  d.answer_dialog(1);

  // A file the page made itself.
  ASSERT_EQ(c.eval_in("tolvane", "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['made here']));"
                                 " a.download = 'made.txt'; document.body.append(a); a.click(); return 1"),
            1);
  dialog = d.wait_dialog();
  EXPECT_EQ(dialog["text"], "「made.txt」已经下载到「下载」文件夹。");
  EXPECT_EQ(read_file(d.downloads() / "made.txt"), "made here");

  // Moved away before the button: nothing happens.
  fs::rename(d.downloads() / "made.txt", d.home() / "made.txt");
  d.answer_dialog(0);
  EXPECT_TRUE(d.wait_journal("reveal: gone"));
  EXPECT_EQ(files.shown().size(), 1u);

  // A download that breaks off: the failure dialog, no file left.
  download("/dl/broken.bin");
  dialog = d.wait_dialog();
  EXPECT_EQ(dialog["title"], kFailed);
  EXPECT_EQ(dialog["text"], "「broken.bin」没有下载完成,请再试一次。");
  EXPECT_EQ(dialog["buttons"].size(), 1u);
  d.screenshot_now("download-failed");
  d.answer_dialog(0);

  const auto files_now = d.download_listing();
  EXPECT_EQ(std::count_if(files_now.begin(), files_now.end(), [](const std::string& n) { return n.starts_with("."); }), 0)
      << "no private folder left: " << ::testing::PrintToString(files_now);
  EXPECT_EQ(std::count(files_now.begin(), files_now.end(), "broken.bin"), 0);
  EXPECT_EQ(std::count(files_now.begin(), files_now.end(), "bashrc"), 1);
  EXPECT_EQ(files_now.size(), 5u) << ::testing::PrintToString(files_now);
  // Nothing outside the folder.
  EXPECT_FALSE(fs::exists(d.home() / "x"));
  EXPECT_FALSE(fs::exists(d.a.tmp / "x"));
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"main", "tolvane"})) << "downloads open no window";
}

TEST(AssistantDownloads, WithoutAFileManagerTheFolderOpens) {
  Desktop d;
  d.a.service.on("/dl/a.txt", [](const HttpRequest&) { return attachment("a.txt", "a"); });
  ASSERT_NO_FATAL_FAILURE(d.start());
  EXPECT_EQ(d.open_assistant(std::nullopt), nullptr);
  ASSERT_TRUE(d.wait_page("tolvane", d.base() + "/app"));
  ASSERT_EQ(d.control().eval_in("tolvane", "location.href = '/dl/a.txt'; return 1"), 1);
  const json dialog = d.wait_dialog();
  EXPECT_EQ(dialog["text"], "「a.txt」已经下载到「下载」文件夹。");
  d.answer_dialog(0);
  // A local folder reaches the program as its path (the desktop entry's %u allows either).
  EXPECT_TRUE(d.wait_opened("folder " + fs::canonical(d.downloads()).string())) << ::testing::PrintToString(d.opened());
  EXPECT_EQ(d.control().eval_in("tolvane", "return [window.alive, location.href]"), (json{"page", d.base() + "/app"}))
      << "the page stays where it was";
}

// ---- Notifications ----

struct Notified : Desktop {
  std::shared_ptr<TunnelConn> conn;
  int sent = 0;

  // Stops the notification server and waits until the application has seen it go; then starts
  // another, whose ids begin at `first_id`.
  std::unique_ptr<FakeNotifications> restart(std::unique_ptr<FakeNotifications> server, std::vector<std::string> caps,
                                             guint32 first_id) {
    auto gone = [&] {
      const auto j = control().journal();
      return std::count(j.begin(), j.end(), "notification server gone");
    };
    const auto before = gone();
    server.reset();
    EXPECT_TRUE(wait_until([&] { return gone() > before; }, kWait));
    auto next = std::make_unique<FakeNotifications>(std::move(caps), first_id);
    EXPECT_TRUE(next->owned());
    return next;
  }

  Notified() : Desktop(json{{"token", "tok-1"}}) { a.service.auto_hello_ok("dev-1", "书房的Mac"); }
  void connect() {
    ASSERT_NO_FATAL_FAILURE(start());
    conn = a.service.wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("info"));
  }
  void notify(const std::string& title, const std::string& body, const std::string& link) {
    conn->send_json({{"t", "notify"}, {"title", title}, {"body", body}, {"link", link}});
    ++sent;
  }
};

bool waits(const NotifyCall& c) { return c.actions == std::vector<std::string>{"default", ""}; }

TEST(Notifications, FourWaitForAClickAndEveryEndFreesItsSlot) {
  Notified n;
  auto server = std::make_unique<FakeNotifications>(std::vector<std::string>{"actions", "body", "body-markup"});
  ASSERT_TRUE(server->owned());
  ASSERT_NO_FATAL_FAILURE(n.connect());

  for (int i = 1; i <= 5; ++i) n.notify("标题" + std::to_string(i), "正文", "c:" + std::to_string(i));
  ASSERT_TRUE(server->wait_call(5));
  auto calls = server->calls();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const NotifyCall& call = calls[static_cast<std::size_t>(i)];
    EXPECT_EQ(call.app, "Tolvane助手");
    EXPECT_EQ(call.replaces, 0u);
    EXPECT_EQ(call.icon, "");
    EXPECT_EQ(call.summary, "标题" + std::to_string(i + 1));
    EXPECT_EQ(call.body, "正文");
    EXPECT_EQ(call.timeout, -1);
    EXPECT_EQ(call.hints, (std::map<std::string, std::string>{{"desktop-entry", "'com.fendralstone.tolvane-assistant'"},
                                                               {"suppress-sound", "true"}}));
    EXPECT_EQ(waits(call), i < 4) << "four wait for a click, the fifth is only shown";
  }

  // Closed: its slot is free again and nothing opens.
  server->close(calls[0].id);
  ASSERT_TRUE(n.wait_journal("notification closed " + std::to_string(calls[0].id)));
  n.notify("六", "", "");
  ASSERT_TRUE(server->wait_call(6));
  EXPECT_TRUE(waits(server->calls()[5]));
  // An action other than the click itself does nothing.
  server->invoke(calls[2].id, "reply");
  // Clicked: the window opens at the notification's link, and the slot is free.
  server->click(calls[1].id);
  EXPECT_TRUE(n.wait_page("tolvane", n.base() + "/app?open=c:2")) << ::testing::PrintToString(n.labels());
  EXPECT_TRUE(n.wait_journal("notification click c:2"));
  n.notify("七", "", "");
  ASSERT_TRUE(server->wait_call(7));
  EXPECT_TRUE(waits(server->calls()[6]));
  // Now four wait again (3, 4, 6, 7): the next one is only shown.
  n.notify("八", "", "");
  ASSERT_TRUE(server->wait_call(8));
  EXPECT_FALSE(waits(server->calls()[7]));
  // The first, closed before, is not clicked after the fact; the fifth was never waited for.
  server->click(calls[0].id);
  server->click(calls[4].id);
  // A click on a waiting one with a link, with the window open: the page is handed the target.
  server->click(calls[3].id);
  EXPECT_TRUE(wait_until([&] { return n.control().try_eval_in("tolvane", "return window.opened") == json{"c:4"}; }, kWait));
  EXPECT_FALSE(n.journal_has("notification click c:1"));
  EXPECT_FALSE(n.journal_has("notification click c:5"));

  // The server goes away and comes back: every wait ends with it.
  server = n.restart(std::move(server), {"actions", "body"}, 100);
  for (int i = 0; i < 5; ++i) n.notify("again", "<b>x</b> & y", "");
  ASSERT_TRUE(server->wait_call(5));
  calls = server->calls();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waits(calls[static_cast<std::size_t>(i)]), i < 4) << i;
  EXPECT_EQ(calls[0].body, "<b>x</b> & y") << "no body-markup: the text as it is";
  EXPECT_EQ(n.labels(), (std::vector<std::string>{"main", "tolvane"}));
}

TEST(Notifications, TextsAndServersWithoutActions) {
  Notified n;
  auto server = std::make_unique<FakeNotifications>(std::vector<std::string>{"body", "body-markup"});
  ASSERT_NO_FATAL_FAILURE(n.connect());
  // Markup shows as text; empty texts still make a notification; control characters never reach it.
  n.notify("<i>t</i> & co", "<b>x</b> & <a href=\"https://evil.test\">y</a>", "");
  n.notify("", "", "");
  n.notify("a\x07" "b\x1b[31m", "line\nbreak", "");
  ASSERT_TRUE(server->wait_call(3));
  auto calls = server->calls();
  EXPECT_EQ(calls[2].summary, "ab[31m");
  EXPECT_EQ(calls[2].body, "linebreak");
  EXPECT_EQ(calls[0].summary, "<i>t</i> & co");
  EXPECT_EQ(calls[0].body, "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=\"https://evil.test\"&gt;y&lt;/a&gt;");
  EXPECT_EQ(calls[1].summary, "");
  EXPECT_EQ(calls[1].body, "");
  // No actions: nothing waits, so no slot is held: many in a row all show, none waits.
  for (int i = 0; i < 6; ++i) n.notify("n", "b", "c:1");
  ASSERT_TRUE(server->wait_call(9));
  for (const auto& call : server->calls()) EXPECT_FALSE(waits(call));

  // With actions again (a restart): slots were never kept, so four wait at once.
  server = n.restart(std::move(server), {"actions"}, 50);
  for (int i = 0; i < 5; ++i) n.notify("n", "b", "c:1");
  ASSERT_TRUE(server->wait_call(5));
  calls = server->calls();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waits(calls[static_cast<std::size_t>(i)]), i < 4) << i;
}

}  // namespace
}  // namespace tolvane::testing
