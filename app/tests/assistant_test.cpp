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

#include "app_harness.hpp"

namespace tolvane::testing {
namespace {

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

  // The disabled status row does nothing; the other icon events do nothing either. The application
  // keeps running and its window stays as it is. (The assistant row: assistant_window_test.cpp.)
  click_row(*service, rows[0].id);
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
