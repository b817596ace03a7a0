// The desktop application as a process, for its end-to-end tests: tolvane-assistant started with
// its own configuration folder, instance socket and control socket; the test control client; a fake
// StatusNotifierWatcher (what a panel's tray host provides) and the calls a panel makes on the item
// and its menu (properties, Activate, com.canonical.dbusmenu GetLayout and Event).
//
// Every wait is on a condition with a deadline. A process still running when its test ends is
// killed (SIGKILL).
#pragma once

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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// WebKit starting cold, and sanitizer builds, are slow; a deadline only bounds a failure.
inline constexpr auto kWait = 60s;

inline std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

inline GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// ---- A fake StatusNotifierWatcher: what a panel's tray host provides ----

inline constexpr const char* kWatcherXml = R"XML(<node>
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

inline GVariant* call(const std::string& service, const char* path, const char* iface, const char* method, GVariant* params,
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
inline GVariant* item_property(const std::string& service, const char* name) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

inline std::string item_string(const std::string& service, const char* name) {
  GVariant* v = item_property(service, name);
  if (v == nullptr) return "<unreadable>";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : g_variant_print(v, FALSE);
  g_variant_unref(v);
  return out;
}

// The tooltip's title.
inline std::string tooltip(const std::string& service) {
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

inline std::vector<MenuRow> menu(const std::string& service) {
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
inline void click_row(const std::string& service, int id) {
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

inline std::string exit_text(std::optional<int> st) {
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
  json eval(const std::string& script) { return eval_in("main", script); }
  json eval_in(const std::string& label, const std::string& script) {
    const json r = request({{"cmd", "eval"}, {"window", label}, {"script", script}});
    if (!r.value("ok", false)) {
      ADD_FAILURE() << r.dump();
      return nullptr;
    }
    return r["value"];
  }
  // The same for a condition polled until it holds: a failed evaluation (no such window yet, a page
  // still loading) is only a no.
  json try_eval_in(const std::string& label, const std::string& script) {
    const json r = request({{"cmd", "eval"}, {"window", label}, {"script", script}});
    return r.value("ok", false) ? r["value"] : json();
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
inline unsigned long active_window() {
  const auto [out, status] = run("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
  const auto at = out.find("# ");
  return status == 0 && at != std::string::npos ? std::strtoul(out.c_str() + at + 2, nullptr, 16) : 0;
}

inline bool shown_and_focused(Control& control) {
  const json w = control.window("main");
  return w.is_object() && w["mapped"] == true && w["focused"] == true && w["xid"].is_number() &&
         active_window() == w["xid"].get<unsigned long>();
}

inline bool hidden(Control& control) {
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

  void start(const std::vector<std::string>& args = {}, AssistantProcess::Env extra = {}) {
    fs::remove(tmp / "control.sock");
    process = spawn(args, std::move(extra));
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

  // For the eye only, when TOLVANE_GUI_SCREENSHOTS names a folder: once the page of window `label`
  // is visible and has drawn two frames since.
  void screenshot(const std::string& name, const std::string& label = "main") {
    const char* dir = std::getenv("TOLVANE_GUI_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') return;
    wait_until(
        [&] {
          return control->request({{"cmd", "eval"}, {"window", label},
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

}  // namespace tolvane::testing
