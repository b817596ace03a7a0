// The host bridge, the dialogs and the opener on a real X display (Xvfb with openbox; run_gui.sh):
// the settings window built by make_settings_window with the bridge, as the application builds it,
// and a second view showing a page from 127.0.0.1 with the same bridge.
//
// The check runs on native facts only: the label of the window holding the view and the view's
// current address. Events reach the page as an argument of a function call, never as script text.
//
// Every wait is on a condition with a deadline. Screenshots only when TOLVANE_GUI_SCREENSHOTS names a
// folder.

// gtest first: X11's headers define None, a name gtest's own headers use.
#include <gtest/gtest.h>
// clang-format off
#include <gtk/gtk.h>
// clang-format on
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "shell/app_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/dialogs.hpp"
#include "shell/system_opener.hpp"
#include "shell/windows.hpp"

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 60s;
const std::string kIndex = "tolvane://localhost/index.html";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  const auto deadline = Clock::now() + limit;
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

void screenshot(const std::string& name) {
  const char* dir = std::getenv("TOLVANE_GUI_SCREENSHOTS");
  if (dir == nullptr || *dir == '\0') return;
  // For the eye only: the open dialogs shown, then a few frames' time for them to be drawn.
  wait_until([] {
    for (const auto& d : open_dialogs())
      if (!d["mapped"].get<bool>()) return false;
    return true;
  });
  const auto drawn = Clock::now() + 300ms;
  wait_until([&] { return Clock::now() >= drawn; });
  const auto [out, status] = run("import -window root '" + std::string(dir) + "/" + name + ".png' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

// Runs `body` as an async function in the page of `view`: {"ok": value} or {"error": text}.
json js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    json value;
  };
  auto result = std::make_shared<Result>();
  // The body's outcome is wrapped so a rejected promise comes back as a value, not an exception.
  const std::string wrapped = "try { return {ok: await (async () => { " + body +
                              " })()}; } catch (e) { return {error: e instanceof Error ? e.message : String(e)}; }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_json(value, 0);
          (*r)->value = text != nullptr ? json::parse(text, nullptr, false) : json(nullptr);
          g_free(text);
          g_object_unref(value);
        } else {
          (*r)->value = {{"script failed", error != nullptr ? error->message : ""}};
          if (error != nullptr) g_error_free(error);
        }
        (*r)->done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!wait_until([&] { return result->done; })) return {{"timeout", true}};
  return result->value;
}

json ok(json v) { return {{"ok", std::move(v)}}; }
json err(std::string text) { return {{"error", std::move(text)}}; }

// The application's command table for these tests: one that reads its arguments and one that does not,
// and one that answers from another thread.
const AppCommand kCommands[] = {
    {"echo",
     [](const AppHandle&, const CommandPayload& payload, CommandReply reply) {
       auto args = command_args("echo", payload);
       if (!args) return reply(unexpected(args.error()));
       reply(**args);
     }},
    {"ping", [](const AppHandle&, const CommandPayload&, CommandReply reply) { reply(json("pong")); }},
    {"later",
     [](const AppHandle&, const CommandPayload&, CommandReply reply) {
       std::thread([reply = std::move(reply)] { reply(json(42)); }).detach();
     }},
};

BridgeOptions bridge_options() { return {manifest::grant_tables(), kCommands, nullptr}; }

// Answers the open (or next) dialog as the test control does; the description of what was answered.
json answer_dialog(DialogAnswer a) {
  auto got = std::make_shared<std::optional<json>>();
  answer_next_dialog(std::move(a), [got](json d) { *got = std::move(d); });
  if (!wait_until([&] { return got->has_value(); })) return nullptr;
  return **got;
}

// Starts `body` in the page without waiting; `finished` turns true with its outcome.
struct Started {
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
  std::shared_ptr<json> value = std::make_shared<json>();
};

Started start_js(WebKitWebView* view, const std::string& body) {
  Started s;
  const std::string wrapped = "try { return {ok: await (async () => { " + body +
                              " })()}; } catch (e) { return {error: e instanceof Error ? e.message : String(e)}; }";
  auto* data = new Started(s);
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer p) {
        std::unique_ptr<Started> st(static_cast<Started*>(p));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_json(value, 0);
          *st->value = text != nullptr ? json::parse(text, nullptr, false) : json(nullptr);
          g_free(text);
          g_object_unref(value);
        }
        *st->finished = true;
      },
      data);
  return s;
}

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    manifest_ = std::make_unique<manifest::AppManifest>(manifest::generated_context(manifest::page_asset_table()));
    SettingsWindowOptions options;
    options.opener = hand_to_system_opener;
    options.prepare = [](WebKitWebView* view) {
      install_script_dialogs(view);
      install_host_bridge(view, bridge_options());
    };
    w_ = make_settings_window(*manifest_, std::move(options));
    ASSERT_NE(w_.view, nullptr);
    ASSERT_TRUE(wait_until([&] { return loaded(w_.view, kIndex); }));
    gtk_widget_show(GTK_WIDGET(w_.window));
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w_.window)); }));
  }

  void TearDown() override {
    // Dialogs still open belong to the window; destroyed with it.
    if (w_.window != nullptr) gtk_widget_destroy(GTK_WIDGET(w_.window));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static bool loaded(WebKitWebView* view, const std::string& uri) {
    const char* u = webkit_web_view_get_uri(view);
    return u != nullptr && u == uri && !webkit_web_view_is_loading(view);
  }

  json call(const std::string& body) { return js(w_.view, body); }

  std::unique_ptr<manifest::AppManifest> manifest_;
  SettingsWindow w_;
};

TEST_F(BridgeTest, TheHostObjectIsThereAndCannotBeReplaced) {
  EXPECT_EQ(call("return typeof window.__HAND_HOST__.invoke"), ok("function"));
  EXPECT_EQ(call("return typeof __HAND_HOST__.listen + typeof __HAND_HOST__.dialog.ask + typeof __HAND_HOST__.dialog.open"),
            ok("functionfunctionfunction"));
  EXPECT_EQ(call("window.__HAND_HOST__ = 1; __HAND_HOST__.invoke = null; return typeof __HAND_HOST__.invoke"),
            ok("function"));
  EXPECT_EQ(call("return Object.isFrozen(__HAND_HOST__) && Object.isFrozen(__HAND_HOST__.dialog)"), ok(true));
}

TEST_F(BridgeTest, CommandsByExactNameWithTheirArguments) {
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('echo', {a: 1, b: ['x', null], c: '中文'})"),
            ok(json{{"a", 1}, {"b", {"x", nullptr}}, {"c", "中文"}}));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('ping')"), ok("pong"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('later')"), ok(42)) << "answered from another thread";
  for (const char* off : {"Echo", "ECHO", "ech", "echo ", "echoo", "e\\u0000cho"}) {
    SCOPED_TRACE(off);
    const json got = call(std::string("return await __HAND_HOST__.invoke('") + off + "', {})");
    ASSERT_TRUE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["error"].get<std::string>().rfind("command ", 0), 0u) << got.dump();
    EXPECT_NE(got["error"].get<std::string>().find(" not found"), std::string::npos) << got.dump();
  }
  // Raw bytes are refused by a command that reads its arguments, and by nothing else.
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('echo', new Uint8Array([1, 2, 3]))"),
            err("invalid args for command echo: expected a JSON object"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('echo', new ArrayBuffer(4))"),
            err("invalid args for command echo: expected a JSON object"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('echo', [1, 2])"),
            err("invalid args for command echo: expected a JSON object"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('ping', new Uint8Array([1]))"), ok("pong"));
  // Arguments that are not JSON, or far too deep.
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('echo', {f: () => 1, n: 1})"), ok(json{{"n", 1}}))
      << "a function member is left out, as JSON does";
  EXPECT_EQ(call("return await window.webkit.messageHandlers.tolvaneBridge.postMessage({cmd: 'echo', raw: [1, 300]})"),
            err("invalid args for command echo"));
  const json deep = call("let o = {}; let x = o; for (let i = 0; i < 5000; i++) { x.n = {}; x = x.n; }"
                         "return await __HAND_HOST__.invoke('echo', o)");
  EXPECT_TRUE(deep.contains("error")) << deep.dump().substr(0, 200);
}

TEST_F(BridgeTest, HostOperationsOnlyWhenGranted) {
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('window|set_title', {title: 'x'})"),
            err("Command window|set_title not allowed by ACL"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('Dialog|open', {})"), err("Command Dialog|open not allowed by ACL"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('autostart|enable', {})"),
            err("Command autostart|enable not allowed by ACL"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('opener|open_path', {path: '/etc'})"),
            err("Command opener|open_path not allowed by ACL"));
  // Granted, but not used by this page: there is nothing behind it here.
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('window|title', {})"), err("not available on this platform"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('app|name', {})"), err("not available on this platform"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('dialog|open', new Uint8Array([1]))"),
            err("invalid args for command dialog|open"));
  // The channel used directly, past the page's object: the same checks.
  EXPECT_EQ(call("return await window.webkit.messageHandlers.tolvaneBridge.postMessage({cmd: 'window|set_title', args: {}})"),
            err("Command window|set_title not allowed by ACL"));
  EXPECT_EQ(call("return await window.webkit.messageHandlers.tolvaneBridge.postMessage('echo')"),
            err("invalid bridge message"));
  EXPECT_EQ(call("return await window.webkit.messageHandlers.tolvaneBridge.postMessage({cmd: 7})"),
            err("invalid bridge message"));
}

TEST_F(BridgeTest, TheWindowsLabelIsReadNatively) {
  // The same page in a window with another label: every call is refused, commands too.
  gtk_window_set_role(w_.window, "tolvane");
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('dialog|open', {})"), err("Command dialog|open not allowed by ACL"));
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('ping')"), err("Command ping not allowed by ACL"));
  gtk_window_set_role(w_.window, "main");
  EXPECT_EQ(call("return await __HAND_HOST__.invoke('ping')"), ok("pong"));
}

TEST_F(BridgeTest, APageNotOnTheLocalSchemeIsRefusedEverything) {
  // Window "main" by label, but its page comes from 127.0.0.1 (another web context: the local scheme
  // is the settings window's alone).
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  install_host_bridge(view, bridge_options());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<p>remote</p>", "http://127.0.0.1:9/page.html");
  ASSERT_TRUE(wait_until([&] { return loaded(view, "http://127.0.0.1:9/page.html"); }));
  EXPECT_EQ(js(view, "return await __HAND_HOST__.invoke('ping')"), err("Command ping not allowed by ACL"));
  EXPECT_EQ(js(view, "return await __HAND_HOST__.invoke('dialog|open', {})"), err("Command dialog|open not allowed by ACL"));
  EXPECT_EQ(js(view, "return await __HAND_HOST__.listen('hand', () => {}).then(() => 'listening')"),
            err("Command event|listen not allowed by ACL"));
  EXPECT_TRUE(open_dialogs().empty());
  gtk_widget_destroy(window);
}

TEST_F(BridgeTest, EventsReachListenersAsDataInOrder) {
  ASSERT_EQ(call("window.seen = []; window.off = await __HAND_HOST__.listen('hand', (e) => seen.push(e)); return 1"), ok(1));
  // Text that would break out of a script if it were spliced into one.
  const std::string tricky = R"({"type":"notify","title":"\"); alert(1); (\"","body":"</script><b>x</b>","link":"\u2028"})";
  ASSERT_TRUE(emit_to_pages("hand", tricky));
  ASSERT_TRUE(emit_to_pages("other", R"({"type":"config"})"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(emit_to_pages("hand", R"({"type":"log","n":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(wait_until([&] { return call("return seen.length") == ok(201); }));
  const json seen = call("return seen")["ok"];
  EXPECT_EQ(seen[0], (json{{"event", "hand"}, {"payload", json::parse(tricky)}}));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i + 1]["payload"]["n"], i) << "in order";
  EXPECT_FALSE(emit_to_pages("hand", std::string("{\"bad\":\"\xff\"}"))) << "not UTF-8";

  ASSERT_EQ(call("await off(); return 1"), ok(1));
  ASSERT_TRUE(emit_to_pages("hand", R"({"type":"config"})"));
  EXPECT_EQ(call("await new Promise((r) => setTimeout(r, 200)); return seen.length"), ok(201)) << "unlistened";

  // A new page listens for nothing until it asks.
  ASSERT_EQ(call("window.seen = []; await __HAND_HOST__.listen('hand', (e) => seen.push(e)); return 1"), ok(1));
  webkit_web_view_reload(w_.view);
  ASSERT_TRUE(wait_until([&] { return loaded(w_.view, kIndex) && call("return typeof window.seen") == ok("undefined"); }));
  ASSERT_EQ(call("window.seen = []; window.hook = (e) => seen.push(e); return 1"), ok(1));
  ASSERT_TRUE(emit_to_pages("hand", R"({"type":"config"})"));
  ASSERT_EQ(call("await __HAND_HOST__.listen('hand', hook); return 1"), ok(1));
  ASSERT_TRUE(emit_to_pages("hand", R"({"type":"status"})"));
  ASSERT_TRUE(wait_until([&] { return call("return seen.length") == ok(1); }));
  EXPECT_EQ(call("return seen[0].payload.type"), ok("status"));
}

TEST_F(BridgeTest, AskAndOpenThroughNativeDialogs) {
  auto asked = start_js(w_.view, "return await __HAND_HOST__.dialog.ask('删除这个文件夹?', "
                                 "{title: '确认', kind: 'warning', okLabel: '删除', cancelLabel: '保留'})");
  ASSERT_TRUE(wait_until([&] { return !open_dialogs().empty(); }));
  screenshot("bridge-ask");
  json d = answer_dialog({.button = 0});
  EXPECT_EQ(d, (json{{"kind", "message"}, {"type", "warning"}, {"title", "确认"}, {"text", "删除这个文件夹?"},
                     {"buttons", {"删除", "保留"}}}));
  ASSERT_TRUE(wait_until([&] { return *asked.finished; }));
  EXPECT_EQ(*asked.value, ok(true));

  asked = start_js(w_.view, "return await __HAND_HOST__.dialog.ask('再问一次')");
  d = answer_dialog({.button = 1});
  EXPECT_EQ(d["title"], g_get_application_name()) << "no title of its own: the application's name";
  ASSERT_TRUE(wait_until([&] { return *asked.finished; }));
  EXPECT_EQ(*asked.value, ok(false));

  // Closed without a button: not the first button.
  asked = start_js(w_.view, "return await __HAND_HOST__.dialog.ask('关掉')");
  d = answer_dialog({});
  ASSERT_TRUE(wait_until([&] { return *asked.finished; }));
  EXPECT_EQ(*asked.value, ok(false));

  auto opened = start_js(w_.view, "return await __HAND_HOST__.dialog.open({title: '选择文件夹'})");
  ASSERT_TRUE(wait_until([&] { return !open_dialogs().empty(); }));
  screenshot("bridge-folder");
  d = answer_dialog({.folder = "/srv/项目"});
  EXPECT_EQ(d["kind"], "folder");
  EXPECT_EQ(d["title"], "选择文件夹");
  ASSERT_TRUE(wait_until([&] { return *opened.finished; }));
  EXPECT_EQ(*opened.value, ok("/srv/项目"));

  opened = start_js(w_.view, "return await __HAND_HOST__.dialog.open()");
  answer_dialog({.button = 0});
  ASSERT_TRUE(wait_until([&] { return *opened.finished; }));
  EXPECT_EQ(*opened.value, ok(nullptr)) << "cancelled";
}

TEST_F(BridgeTest, AlertAndConfirmAreNativeMessages) {
  auto confirmed = start_js(w_.view, "return confirm('继续吗?')");
  ASSERT_TRUE(wait_until([&] { return !open_dialogs().empty(); }));
  screenshot("bridge-confirm");
  json d = answer_dialog({.button = 0});
  EXPECT_EQ(d["kind"], "confirm");
  EXPECT_EQ(d["text"], "继续吗?");
  EXPECT_EQ(d["buttons"], (json{ok_label(), cancel_label()}));
  ASSERT_TRUE(wait_until([&] { return *confirmed.finished; }));
  EXPECT_EQ(*confirmed.value, ok(true)) << "OK";

  confirmed = start_js(w_.view, "return confirm('再来?')");
  answer_dialog({.button = 1});
  ASSERT_TRUE(wait_until([&] { return *confirmed.finished; }));
  EXPECT_EQ(*confirmed.value, ok(false)) << "Cancel";

  auto alerted = start_js(w_.view, "alert('完成'); return 'after'");
  d = answer_dialog({.button = 0});
  EXPECT_EQ(d["kind"], "alert");
  EXPECT_EQ(d["buttons"].size(), 1u);
  ASSERT_TRUE(wait_until([&] { return *alerted.finished; }));
  EXPECT_EQ(*alerted.value, ok("after"));
}

// The fake "browser" the opener starts records each address it is given.
fs::path g_opened_file;

std::vector<std::string> opened() {
  std::ifstream in(g_opened_file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A real click of the primary button on the page's element `id`, with keys held (xdotool names).
void click(WebKitWebView* view, const std::string& id, const std::string& keys = "") {
  const json at = js(view, "const r = document.getElementById('" + id +
                               "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                               "Math.round(r.top + r.height / 2)]");
  ASSERT_TRUE(at.contains("ok")) << at.dump();
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int vx = 0, vy = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &vx, &vy);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  const int x = ox + vx + at["ok"][0].get<int>(), y = oy + vy + at["ok"][1].get<int>();
  // Not --sync: it waits for the pointer to move, and a second click on the same spot never moves it.
  std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y);
  if (!keys.empty()) command += " keydown " + keys;
  command += " click 1";
  if (!keys.empty()) command += " keyup " + keys;
  const auto [out, status] = run(command + " 2>&1");
  ASSERT_EQ(status, 0) << out;
}

TEST_F(BridgeTest, OutsideLinksGoToTheSystemOpener) {
  ASSERT_EQ(call("document.body.insertAdjacentHTML('beforeend', `"
                 "<p><a id=blank href='https://example.com/帮助?x=1' target=_blank style='font-size:40px'>blank</a></p>"
                 "<p><a id=plain href='https://example.com/plain' style='font-size:40px'>plain</a></p>"
                 "<p><a id=mail href='mailto:me@example.com' target=_blank style='font-size:40px'>mail</a></p>"
                 "<p><a id=file href='file:///etc/hostname' target=_blank style='font-size:40px'>file</a></p>"
                 "<p><a id=handled href='https://example.com/handled' target=_blank style='font-size:40px'>handled</a></p>`);"
                 "document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());"
                 "return 1"),
            ok(1));
  gtk_window_present(w_.window);
  std::size_t count = opened().size();
  auto expect_opened = [&](const char* what, const std::string& uri) {
    ASSERT_TRUE(wait_until([&] { return opened().size() == count + 1; })) << what;
    EXPECT_EQ(opened().back(), uri) << what;
    ++count;
  };

  // A link to a new window: handed to the user's browser; the page stays.
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "blank"));
  expect_opened("_blank", "https://example.com/%E5%B8%AE%E5%8A%A9?x=1");
  // A link to the same window with Ctrl or Shift held: the same.
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "plain", "ctrl"));
  expect_opened("ctrl", "https://example.com/plain");
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "plain", "shift"));
  expect_opened("shift", "https://example.com/plain");
  screenshot("bridge-links");

  // Not for the opener: a plain click to the same window (the window refuses it), Alt held, a file
  // link, a script's click (no mouse button), a click the page handled itself.
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "plain"));
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "blank", "alt"));
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "file"));
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "handled"));
  ASSERT_EQ(call("document.getElementById('blank').click(); return 1"), ok(1));
  // A last one that does go, so the ones before it have surely been decided.
  ASSERT_NO_FATAL_FAILURE(click(w_.view, "blank"));
  expect_opened("the last _blank", "https://example.com/%E5%B8%AE%E5%8A%A9?x=1");
  EXPECT_EQ(webkit_web_view_get_uri(w_.view), kIndex);
  EXPECT_EQ(call("return document.getElementById('blank') !== null"), ok(true)) << "the page stayed";
}

}  // namespace
}  // namespace tolvane::shell

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The user's programs, as GIO finds them: one "browser" for http and https that records its address.
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tolvane-opener-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "data/applications");
  fs::create_directories(home / "config");
  tolvane::shell::g_opened_file = home / "opened.txt";
  const fs::path script = home / "record-uri";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << tolvane::shell::g_opened_file.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(home / "data/applications/record-uri.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=record-uri.desktop\nx-scheme-handler/https=record-uri.desktop\n";
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  setenv("XDG_DATA_DIRS", ((home / "data").string() + ":" + (dirs != nullptr && *dirs ? dirs : "/usr/local/share:/usr/share")).c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("bridge tests: no display\n", stderr);
    return 1;
  }
  g_set_application_name("Tolvane助手");

  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(home, ec);
  return rc;
}
