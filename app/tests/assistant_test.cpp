// The desktop application as a process, end to end: tolvane-assistant on a virtual display (Xvfb with
// openbox, run_gui.sh) and a private session bus (dbus-run-session with gui_session_bus.conf), against
// the core's fake service on 127.0.0.1, with a fake StatusNotifierWatcher in this process that records
// the item's registration. The item and its menu are read and driven over D-Bus as a panel would
// (properties, Activate, com.canonical.dbusmenu GetLayout and Event); the windows and the page through
// the application's test control socket.
//
// Every wait is on a condition with a deadline; nothing waits on the window manager's timing. Each
// test starts its own process with its own configuration folder, instance socket and control socket,
// and kills it (SIGKILL) if it is still running at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

extern char** environ;

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// WebKit starting cold, and sanitizer builds, are slow; a deadline only bounds a failure.
constexpr auto kWait = 60s;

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

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// ---- A fake StatusNotifierWatcher: what a panel's tray host provides ----

constexpr const char* kWatcherXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)XML";

class FakeWatcher {
 public:
  FakeWatcher() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return owned_ || failed_; });
  }
  ~FakeWatcher() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::optional<std::string> wait_registered(std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return registered_.size() >= count; })) return std::nullopt;
    return registered_[count - 1];
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    const guint object = g_dbus_connection_register_object(session_bus(), "/StatusNotifierWatcher", node->interfaces[0],
                                                           &vtable, this, nullptr, nullptr);
    const guint name = g_bus_own_name_on_connection(
        session_bus(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          std::lock_guard lock(w->mutex_);
          w->owned_ = true;
          w->changed_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          std::lock_guard lock(w->mutex_);
          w->failed_ = true;
          w->changed_.notify_all();
        },
        this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(session_bus(), object);
    g_dbus_node_info_unref(node);
    // The name's release reaches the bus before the next watcher asks for it.
    g_dbus_connection_flush_sync(session_bus(), nullptr, nullptr);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(w->mutex_);
      w->registered_.emplace_back(service);
      w->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mutex_);
    for (const auto& s : w->registered_) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<std::string> registered_;
};

// ---- The item and its menu, as a tray host reads them ----

struct MenuRow {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string type;  // "separator" or empty
};

GVariant* call(const std::string& service, const char* path, const char* iface, const char* method, GVariant* params,
               const GVariantType* reply_type, std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), service.c_str(), path, iface, method, params, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, 20'000, nullptr, &error);
  if (reply == nullptr) {
    if (error_text != nullptr) *error_text = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
  }
  return reply;
}

// A property of the item; null when it cannot be read.
GVariant* item_property(const std::string& service, const char* name) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string item_string(const std::string& service, const char* name) {
  GVariant* v = item_property(service, name);
  if (v == nullptr) return "<unreadable>";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : g_variant_print(v, FALSE);
  g_variant_unref(v);
  return out;
}

// The tooltip's title.
std::string tooltip(const std::string& service) {
  GVariant* v = item_property(service, "ToolTip");
  if (v == nullptr) return "<unreadable>";
  const gchar* icon = nullptr;
  const gchar* title = nullptr;
  const gchar* text = nullptr;
  GVariant* pixmaps = nullptr;
  g_variant_get(v, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &text);
  std::string out = title;
  g_variant_unref(pixmaps);
  g_variant_unref(v);
  return out;
}

std::vector<MenuRow> menu(const std::string& service) {
  std::vector<MenuRow> rows;
  const std::string path = item_string(service, "Menu");
  const gchar* no_props[] = {nullptr};
  GVariant* reply = call(service, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return rows;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &row.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const gchar* s = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &s)) row.label = s;
    if (g_variant_dict_lookup(&dict, "type", "&s", &s)) row.type = s;
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) row.enabled = enabled;
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    rows.push_back(std::move(row));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return rows;
}

// Chooses a row as a panel does. The reply may be lost when the row ends the process (quit).
void click_row(const std::string& service, int id) {
  const std::string path = item_string(service, "Menu");
  GVariant* reply = call(service, path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// ---- The application process ----

class AssistantProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;  // none: unset

  AssistantProcess(const std::vector<std::string>& args, const Env& env, const fs::path& log_dir, int n) {
    out_ = log_dir / ("assistant-" + std::to_string(n) + ".out");
    err_ = log_dir / ("assistant-" + std::to_string(n) + ".err");
    std::vector<std::string> argv_s{TOLVANE_ASSISTANT_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      bool overridden = entry.starts_with("TOLVANE_");
      for (const auto& [k, v] : env) overridden = overridden || entry.starts_with(k + "=");
      if (!overridden) env_s.emplace_back(entry);
    }
    for (const auto& [k, v] : env)
      if (v) env_s.push_back(k + "=" + *v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~AssistantProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kWait) {
    if (status_) return status_;
    wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  std::string errors() const { return read_file(err_); }
  // The item's bus name, as the application makes it.
  std::string item_name() const { return "org.kde.StatusNotifierItem-" + std::to_string(pid_) + "-1"; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string exit_text(std::optional<int> st) {
  if (!st) return "still running";
  if (WIFEXITED(*st)) return "exit " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return "signal " + std::to_string(WTERMSIG(*st));
  return "?";
}

// The test control client: one JSON request per line.
class Control {
 public:
  explicit Control(const fs::path& socket) {
    wait_until(
        [&] {
          fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
          if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(fd_);
          fd_ = -1;
          return false;
        },
        kWait);
  }
  ~Control() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  json request(const json& r, std::chrono::milliseconds limit = kWait) {
    if (fd_ < 0) return {{"ok", false}, {"error", "not connected"}};
    const std::string line = r.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {{"ok", false}, {"error", "send failed"}};
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json answer = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {{"ok", false}, {"error", "no answer"}};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {{"ok", false}, {"error", "closed"}};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  json window(const std::string& label) {
    const json r = request({{"cmd", "windows"}});
    for (const auto& w : r.value("windows", json::array()))
      if (w["label"] == label) return w;
    return nullptr;
  }
  // The value of a script in window "main", or null (with the failure printed) when it failed.
  json eval(const std::string& script) {
    const json r = request({{"cmd", "eval"}, {"window", "main"}, {"script", script}});
    if (!r.value("ok", false)) {
      ADD_FAILURE() << r.dump();
      return nullptr;
    }
    return r["value"];
  }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const auto& e : request({{"cmd", "journal"}}).value("journal", json::array())) out.push_back(e);
    return out;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The X window that has the focus, as the window manager says.
unsigned long active_window() {
  const auto [out, status] = run("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
  const auto at = out.find("# ");
  return status == 0 && at != std::string::npos ? std::strtoul(out.c_str() + at + 2, nullptr, 16) : 0;
}

bool shown_and_focused(Control& control) {
  const json w = control.window("main");
  return w.is_object() && w["mapped"] == true && w["focused"] == true && w["xid"].is_number() &&
         active_window() == w["xid"].get<unsigned long>();
}

bool hidden(Control& control) {
  const json w = control.window("main");
  return w.is_object() && w["mapped"] == false;
}

// One application with its own folders, the fake service, and the watcher.
struct Assistant {
  TempDir tmp;
  FakeService service;
  std::unique_ptr<AssistantProcess> process;
  std::unique_ptr<Control> control;
  int starts = 0;

  fs::path config_dir() const { return tmp / "config"; }
  fs::path work() const { return tmp / "work"; }

  explicit Assistant(json config_extra = json::object()) {
    fs::create_directories(config_dir());
    fs::create_directories(work());
    fs::create_directories(tmp / "run");
    fs::permissions(tmp / "run", fs::perms::owner_all);
    json config = {{"server", service.base_url()}, {"device_name", "书房的Mac"},
                   {"machine_id", "0123456789abcdef0123456789abcdef"}, {"sandbox", false},
                   {"roots", {{{"path", work().string()}, {"write", true}}}}};
    config.update(config_extra);
    write_file(config_dir() / "config.json", config.dump());
  }

  AssistantProcess::Env env() const {
    return {{"TOLVANE_HAND_DIR", config_dir().string()},
            {"TOLVANE_TEST_CONTROL_SOCKET", (tmp / "control.sock").string()},
            {"TOLVANE_TEST_INSTANCE_SOCKET", (tmp / "instance.sock").string()},
            {"XDG_RUNTIME_DIR", (tmp / "run").string()},
            {"LANG", "C.UTF-8"}};
  }

  // Starts another process of the application with these folders (a second start, or a failing one).
  std::unique_ptr<AssistantProcess> spawn(const std::vector<std::string>& args, AssistantProcess::Env extra = {}) {
    auto e = env();
    for (auto& x : extra) {
      std::erase_if(e, [&](const auto& kv) { return kv.first == x.first; });
      e.push_back(x);
    }
    return std::make_unique<AssistantProcess>(args, e, tmp.path(), ++starts);
  }

  void start(const std::vector<std::string>& args = {}) {
    fs::remove(tmp / "control.sock");
    process = spawn(args);
    control = std::make_unique<Control>(tmp / "control.sock");
    ASSERT_TRUE(control->connected()) << exit_text(process->wait_exit(1ms)) << "\n" << process->errors();
    // The page is there and its bridge too.
    ASSERT_TRUE(wait_until([&] { return control->eval("return typeof window.__HAND_HOST__") == "object"; }, kWait));
  }

  // Records the page's "hand" events in the page, by type ("seen") and whole ("events").
  void listen_in_page() {
    ASSERT_EQ(control->eval("window.seen = []; window.events = [];"
                            "await __HAND_HOST__.listen('hand', (e) => { seen.push(e.payload.type); events.push(e.payload); });"
                            "return 1"),
              1);
  }
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& s : control->eval("return seen")) out.push_back(s);
    return out;
  }

  json config() const { return json::parse(read_file(config_dir() / "config.json"), nullptr, false); }

  // For the eye only, when TOLVANE_GUI_SCREENSHOTS names a folder: once the page is visible and has
  // drawn two frames since.
  void screenshot(const std::string& name) {
    const char* dir = std::getenv("TOLVANE_GUI_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') return;
    wait_until(
        [&] {
          return control->request({{"cmd", "eval"}, {"window", "main"},
                                   {"script", "await new Promise((r) => requestAnimationFrame(() => "
                                              "requestAnimationFrame(r))); return document.visibilityState"}})
                     .value("value", json()) == "visible";
        },
        kWait);
    const auto [out, status] = run("import -window root '" + std::string(dir) + "/" + name + ".png' 2>&1");
    EXPECT_EQ(status, 0) << out;
  }

  void expect_exit(int code, const std::string& what) {
    const auto st = process->wait_exit();
    ASSERT_TRUE(st) << what << ": the application did not end\n" << process->errors();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == code) << what << ": " << exit_text(st) << "\n" << process->errors();
  }
};

// The texts of the menu's status and pause rows and the tooltip, all at once.
struct TrayTexts {
  std::string status, pause, tip;
  bool operator==(const TrayTexts&) const = default;
};

TrayTexts tray_texts(const std::string& service) {
  const auto rows = menu(service);
  TrayTexts t;
  if (rows.size() == 7) {
    t.status = rows[0].label;
    t.pause = rows[4].label;
  }
  t.tip = tooltip(service);
  return t;
}

void PrintTo(const TrayTexts& t, std::ostream* os) { *os << "{" << t.status << " | " << t.pause << " | " << t.tip << "}"; }

bool wait_texts(const std::string& service, const TrayTexts& want, TrayTexts* last) {
  return wait_until([&] { return (*last = tray_texts(service)) == want; }, kWait);
}

const std::string kPause = "暂停Tolvane助手";
const std::string kResume = "继续(让Tolvane可以操作这台电脑)";

// ---- Tests ----

TEST(Assistant, TheItemAndItsMenu) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  Assistant a;  // no token: signed out
  ASSERT_NO_FATAL_FAILURE(a.start());
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service);
  EXPECT_EQ(*service, a.process->item_name());

  EXPECT_EQ(item_string(*service, "Title"), "Tolvane助手");
  EXPECT_EQ(item_string(*service, "Status"), "Active");
  EXPECT_EQ(item_string(*service, "Category"), "ApplicationStatus");
  EXPECT_EQ(item_string(*service, "Menu"), "/MenuBar");
  GVariant* is_menu = item_property(*service, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click is the application's, not the menu's";
  g_variant_unref(is_menu);
  // The image is the window icon's pixels: 32 x 32 ARGB, transparent corners, an opaque centre.
  GVariant* pixmaps = item_property(*service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  ASSERT_EQ(n, 4096u);
  EXPECT_EQ(argb[0], 0) << "corner alpha";
  EXPECT_EQ(argb[(16 * 32 + 16) * 4], 255) << "centre alpha";
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  const auto rows = menu(*service);
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::pair<std::string, bool>> want = {
      {"Tolvane助手 · 未登录", false}, {"", true}, {"打开Tolvane", true}, {"Tolvane助手设置", true},
      {kPause, true},                 {"", true}, {"退出", true}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(rows[i].label, want[i].first);
    EXPECT_EQ(rows[i].enabled, want[i].second);
    EXPECT_EQ(rows[i].type, (i == 1 || i == 5) ? "separator" : "");
  }
  EXPECT_EQ(tooltip(*service), "Tolvane助手 · 未登录");

  // The disabled status row and the assistant row (not built yet) do nothing; the other icon events
  // do nothing either. The application keeps running and its window stays as it is.
  click_row(*service, rows[0].id);
  click_row(*service, rows[2].id);
  for (const char* method : {"SecondaryActivate", "ContextMenu"}) {
    GVariant* r = call(*service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 5), nullptr);
    ASSERT_NE(r, nullptr) << method;
    g_variant_unref(r);
  }
  GVariant* r = call(*service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                     g_variant_new("(is)", 3, "vertical"), nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_TRUE(a.process->running());
  EXPECT_FALSE(a.config().value("paused", false));
  a.screenshot("assistant-start");
}

TEST(Assistant, MenuTextsFollowTheLinkAndThePause) {
  FakeWatcher watcher;
  Assistant a(json{{"token", "tok-1"}});
  a.service.no_auto_hello();
  ASSERT_NO_FATAL_FAILURE(a.start());
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service);
  TrayTexts last;

  // The first attempt: the session is open, the hello not answered yet.
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 正在连接…", kPause, "Tolvane助手 · 正在连接…"}, &last)) << ::testing::PrintToString(last);
  // Lost: reconnecting (attempt 1), and again held at the hello.
  conn->drop();
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 连接断开,正在重连…", kPause, "Tolvane助手 · 连接断开,正在重连…"}, &last))
      << ::testing::PrintToString(last);
  conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("hello"));
  conn->send_json({{"t", "hello_ok"}, {"device", {{"id", "dev-1"}, {"name", "书房的Mac"}}}});
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 已连接", kPause, "Tolvane助手 · 已连接"}, &last)) << ::testing::PrintToString(last);

  // The pause row: the saved setting flips and the texts follow; twice returns to the start.
  const int pause_id = menu(*service)[4].id;
  click_row(*service, pause_id);
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 已暂停", kResume, "Tolvane助手 · 已暂停"}, &last)) << ::testing::PrintToString(last);
  EXPECT_EQ(a.config().value("paused", false), true);
  click_row(*service, pause_id);
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 已连接", kPause, "Tolvane助手 · 已连接"}, &last)) << ::testing::PrintToString(last);
  EXPECT_EQ(a.config().value("paused", true), false);

  // Paused while signed out: the line says signed out, the row says resume.
  click_row(*service, pause_id);
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 已暂停", kResume, "Tolvane助手 · 已暂停"}, &last));
  conn->send_json({{"t", "revoked"}});
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 未登录", kResume, "Tolvane助手 · 未登录"}, &last)) << ::testing::PrintToString(last);
}

TEST(Assistant, APauseThatCannotBeSavedStillShowsInTheMenu) {
  FakeWatcher watcher;
  Assistant a(json{{"token", "tok-1"}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  ASSERT_NO_FATAL_FAILURE(a.start());
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service);
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  TrayTexts last;
  ASSERT_TRUE(wait_texts(*service, {"Tolvane助手 · 已连接", kPause, "Tolvane助手 · 已连接"}, &last));
  ASSERT_NO_FATAL_FAILURE(a.listen_in_page());

  // The configuration folder becomes a file: no save can succeed (root passes any chmod).
  fs::rename(a.config_dir(), a.tmp / "config.away");
  write_file(a.config_dir(), "in the folder's place");
  click_row(*service, menu(*service)[4].id);
  EXPECT_TRUE(wait_texts(*service, {"Tolvane助手 · 已暂停", kResume, "Tolvane助手 · 已暂停"}, &last))
      << "the menu shows what the agent does: " << ::testing::PrintToString(last);
  // An event after the pause, from the service: when the page has it, any config event would be there.
  conn->send_json({{"t", "notify"}, {"title", "barrier"}, {"body", ""}, {"link", ""}});
  ASSERT_TRUE(wait_until([&] {
    const auto s = a.seen();
    return std::find(s.begin(), s.end(), "notify") != s.end();
  }));
  const auto s = a.seen();
  EXPECT_EQ(std::count(s.begin(), s.end(), "config"), 0) << ::testing::PrintToString(s);
  EXPECT_FALSE(json::parse(read_file(a.tmp / "config.away" / "config.json")).value("paused", false))
      << "nothing was saved";
}

TEST(Assistant, HiddenThenActivatedShowsAndFocusesTheWindow) {
  FakeWatcher watcher;
  Assistant a;
  ASSERT_NO_FATAL_FAILURE(a.start({"--hidden"}));
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service) << "the item is there while the window is hidden";
  EXPECT_TRUE(hidden(*a.control)) << a.control->window("main").dump();
  ASSERT_EQ(a.control->eval("window.mark = 'kept'; return 1"), 1);

  GVariant* r = call(*service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10), nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(*a.control); }, kWait)) << a.control->window("main").dump();
  const json w = a.control->window("main");
  EXPECT_EQ(w["width"], 460);
  EXPECT_EQ(w["height"], 760);
  a.screenshot("assistant-activated");

  // Closing it hides it: the process runs on and the page keeps its state.
  const auto [out, status] = run("wmctrl -i -c " + std::to_string(w["xid"].get<unsigned long>()) + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(wait_until([&] { return hidden(*a.control); }, kWait));
  EXPECT_TRUE(a.process->running());
  // The open row brings it back, with its state.
  click_row(*service, menu(*service)[3].id);
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(*a.control); }, kWait));
  EXPECT_EQ(a.control->eval("return window.mark"), "kept");
}

TEST(Assistant, ASecondStartHandsOverAndBringsTheWindowForward) {
  FakeWatcher watcher;
  Assistant a;
  ASSERT_NO_FATAL_FAILURE(a.start({"--hidden"}));
  ASSERT_TRUE(watcher.wait_registered());
  ASSERT_EQ(a.control->eval("window.mark = 'kept'; return 1"), 1);
  const std::vector<std::vector<std::string>> starts = {{}, {"--hidden"}, {"extra", "\xff"}};
  for (const auto& args : starts) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(hidden(*a.control));
    auto second = a.spawn(args);
    const auto st = second->wait_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << exit_text(st) << second->errors();
    EXPECT_EQ(second->errors(), "");
    EXPECT_TRUE(wait_until([&] { return shown_and_focused(*a.control); }, kWait)) << a.control->window("main").dump();
    // Hidden again by closing it.
    const auto xid = a.control->window("main")["xid"].get<unsigned long>();
    run("wmctrl -i -c " + std::to_string(xid));
    ASSERT_TRUE(wait_until([&] { return hidden(*a.control); }, kWait));
  }
  // Minimised, then a second start restores it.
  click_row(watcher.registered().front(), menu(watcher.registered().front())[3].id);
  ASSERT_TRUE(wait_until([&] { return shown_and_focused(*a.control); }, kWait));
  const auto xid = a.control->window("main")["xid"].get<unsigned long>();
  run("xdotool windowminimize " + std::to_string(xid));
  ASSERT_TRUE(wait_until([&] { return a.control->window("main")["focused"] == false; }, kWait));
  auto again = a.spawn({});
  ASSERT_TRUE(again->wait_exit());
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(*a.control); }, kWait)) << a.control->window("main").dump();
  EXPECT_EQ(a.control->eval("return window.mark"), "kept");
  EXPECT_EQ(watcher.registered().size(), 1u) << "no second item";
  // No display is needed to hand over.
  auto headless = a.spawn({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  const auto st = headless->wait_exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << exit_text(st) << headless->errors();
}

// Starts a background job and a foreground one through the service; their process groups.
struct TwoJobs {
  pid_t background = 0;
  pid_t foreground = 0;
  std::string background_job;
};

TwoJobs start_two_jobs(Assistant& a, TunnelConn& conn) {
  TwoJobs jobs;
  const std::string bg_pid = (a.work() / "bg.pid").string();
  const std::string fg_pid = (a.work() / "fg.pid").string();
  conn.send_json({{"t", "call"}, {"id", 1}, {"op", "run"}, {"by", "agent"},
                  {"args", {{"command", "echo $$ > '" + bg_pid + "'; sleep 1000"}, {"background", true}}}});
  auto started = conn.wait_for_type("result");
  EXPECT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no result");
  if (started) jobs.background_job = (*started)["data"].value("job", "");
  conn.send_json({{"t", "call"}, {"id", 2}, {"op", "run"}, {"by", "agent"},
                  {"args", {{"command", "echo $$ > '" + fg_pid + "'; sleep 1000"}}}});
  EXPECT_TRUE(wait_until([&] {
    jobs.background = static_cast<pid_t>(std::atoi(read_file(bg_pid).c_str()));
    jobs.foreground = static_cast<pid_t>(std::atoi(read_file(fg_pid).c_str()));
    return jobs.background > 1 && jobs.foreground > 1;
  }));
  return jobs;
}

void expect_jobs_stopped(Assistant& a, const TwoJobs& jobs) {
  EXPECT_TRUE(wait_until([&] { return ::kill(-jobs.background, 0) != 0; })) << "the background job's group is gone";
  EXPECT_TRUE(wait_until([&] { return ::kill(-jobs.foreground, 0) != 0; })) << "the foreground job's group is gone";
  const json pending = json::parse(read_file(a.config_dir() / "pending-events.json"), nullptr, false);
  ASSERT_TRUE(pending.is_array() && pending.size() == 1u) << pending.dump() << " (the foreground job leaves none)";
  EXPECT_EQ(pending[0]["job"], jobs.background_job);
  EXPECT_EQ(pending[0]["status"], "stopped");
  EXPECT_EQ(pending[0]["error"], "「Tolvane助手」退出时结束了这条命令");
  const json running = json::parse(read_file(a.config_dir() / "jobs-running.json"), nullptr, false);
  EXPECT_TRUE(!running.is_object() || !running.contains(jobs.background_job)) << running.dump();
}

TEST(Assistant, QuitFromTheMenuStopsTheJobs) {
  FakeWatcher watcher;
  Assistant a(json{{"token", "tok-1"}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  ASSERT_NO_FATAL_FAILURE(a.start());
  const auto service = watcher.wait_registered();
  ASSERT_TRUE(service);
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  const TwoJobs jobs = start_two_jobs(a, *conn);
  ASSERT_GT(jobs.background, 1);
  click_row(*service, menu(*service)[6].id);
  ASSERT_NO_FATAL_FAILURE(a.expect_exit(0, "quit"));
  expect_jobs_stopped(a, jobs);
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.tmp / "instance.sock"))) << "the socket is removed at exit";
}

TEST(Assistant, StopSignalsTakeTheQuitsPath) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    FakeWatcher watcher;
    Assistant a(json{{"token", "tok-1"}});
    a.service.auto_hello_ok("dev-1", "书房的Mac");
    ASSERT_NO_FATAL_FAILURE(a.start({"--hidden"}));
    auto conn = a.service.wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("info"));
    const TwoJobs jobs = start_two_jobs(a, *conn);
    ASSERT_GT(jobs.background, 1);
    a.process->signal(sig);
    ASSERT_NO_FATAL_FAILURE(a.expect_exit(0, strsignal(sig)));
    expect_jobs_stopped(a, jobs);
    EXPECT_FALSE(fs::exists(fs::symlink_status(a.tmp / "instance.sock")));
  }
}

// An X server of the test's own, so that it can go away under the application.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~OwnXServer() { end(); }
  const std::string& display() const { return display_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(Assistant, ALostDisplayTakesTheQuitsPath) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  OwnXServer x;
  ASSERT_FALSE(x.display().empty());
  FakeWatcher watcher;
  Assistant a(json{{"token", "tok-1"}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  fs::remove(a.tmp / "control.sock");
  a.process = a.spawn({}, {{"DISPLAY", x.display()}, {"XAUTHORITY", std::nullopt}});
  a.control = std::make_unique<Control>(a.tmp / "control.sock");
  ASSERT_TRUE(a.control->connected()) << a.process->errors();
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  const TwoJobs jobs = start_two_jobs(a, *conn);
  ASSERT_GT(jobs.background, 1);
  x.end();
  ASSERT_NO_FATAL_FAILURE(a.expect_exit(0, "display lost"));
  expect_jobs_stopped(a, jobs);
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.tmp / "instance.sock")));
}

TEST(Assistant, AConfirmationBringsTheWindowForwardBeforeThePageHasIt) {
  FakeWatcher watcher;
  Assistant a(json{{"token", "tok-1"}, {"commands", "ask"}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  ASSERT_NO_FATAL_FAILURE(a.start({"--hidden"}));
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  ASSERT_NO_FATAL_FAILURE(a.listen_in_page());
  ASSERT_TRUE(hidden(*a.control));

  conn->send_json({{"t", "call"}, {"id", 9}, {"op", "run"}, {"by", "agent"}, {"args", {{"command", "echo hi"}}}});
  ASSERT_TRUE(wait_until([&] {
    const auto s = a.seen();
    return std::find(s.begin(), s.end(), "confirm") != s.end();
  }));
  EXPECT_TRUE(wait_until([&] { return shown_and_focused(*a.control); }, kWait)) << a.control->window("main").dump();
  const json question = a.control->eval("return events.find((e) => e.type === 'confirm')");
  EXPECT_EQ(question["request"]["command"], "echo hi");
  EXPECT_EQ(question["request"]["kind"], "run");

  // In the shell's order: shown, then the urgency hint, then the event to the page.
  const auto journal = a.control->journal();
  auto at = [&](const std::string& entry) {
    return std::find(journal.begin(), journal.end(), entry) - journal.begin();
  };
  const auto emit = at("emit confirm");
  ASSERT_LT(static_cast<std::size_t>(emit), journal.size()) << ::testing::PrintToString(journal);
  const auto urgent = at("attention: urgent");
  EXPECT_LT(urgent, emit) << ::testing::PrintToString(journal);
  EXPECT_LT(at("show main"), urgent) << ::testing::PrintToString(journal);
  // The window has the focus now: the hint is cleared.
  EXPECT_TRUE(wait_until([&] { return a.control->window("main")["urgent"] == false; }, kWait));
  a.screenshot("assistant-confirm");
}

TEST(Assistant, ABurstOfEventsReachesThePageInOrder) {
  FakeWatcher watcher;
  Assistant a(json{{"token", "tok-1"}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  ASSERT_NO_FATAL_FAILURE(a.start());
  auto conn = a.service.wait_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("info"));
  ASSERT_NO_FATAL_FAILURE(a.listen_in_page());
  for (int i = 0; i < 200; ++i)
    conn->send_json({{"t", "notify"}, {"title", "n" + std::to_string(i)}, {"body", "正文"}, {"link", ""}});
  ASSERT_TRUE(wait_until(
      [&] { return a.control->eval("return events.filter((e) => e.type === 'notify').length") == 200; }, kWait));
  const json titles = a.control->eval("return events.filter((e) => e.type === 'notify').map((e) => e.title)");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(titles[i], "n" + std::to_string(i));
  EXPECT_EQ(a.control->eval("return events.find((e) => e.type === 'notify')"),
            (json{{"type", "notify"}, {"title", "n0"}, {"body", "正文"}, {"link", ""}}));
}

TEST(Assistant, TheItemRegistersWheneverAWatcherAppears) {
  Assistant a;
  ASSERT_NO_FATAL_FAILURE(a.start());  // no tray host: not a failure
  EXPECT_TRUE(a.process->running());
  {
    FakeWatcher first;
    const auto service = first.wait_registered();
    ASSERT_TRUE(service);
    EXPECT_EQ(*service, a.process->item_name());
  }
  FakeWatcher second;  // a panel restarted
  EXPECT_TRUE(second.wait_registered());
}

TEST(Assistant, StartUpFailuresEndWith101AndOneLine) {
  Assistant a(json{{"token", "tok-1"}});
  a.service.auto_hello_ok("dev-1", "书房的Mac");
  struct Case {
    const char* name;
    AssistantProcess::Env env;
    const char* prefix;
  };
  const Case cases[] = {
      {"no display", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, "启动Tolvane助手失败: "},
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (a.tmp / "no-bus").string()}},
       "Failed to setup app: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = a.spawn({}, c.env);
    const auto st = p->wait_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 101) << exit_text(st);
    const std::string err = p->errors();
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(a.tmp / "instance.sock"))) << "the socket goes with it";
  }
  EXPECT_EQ(a.service.connection_count(), 0u) << "the runner never started";
}

}  // namespace
}  // namespace tolvane::testing
