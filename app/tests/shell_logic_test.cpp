// The desktop shell's logic that needs no display, as tables: the menu-bar texts, "--hidden", the
// click-wait gate on a fake clock, the host bridge's check, the opener's rule, the command table, and
// the event pump against a recording target.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hand/ui_events.hpp"
#include "manifest/grants.hpp"
#include "rt/broadcast.hpp"
#include "rt/executor.hpp"
#include "shell/app_commands.hpp"
#include "shell/bridge_acl.hpp"
#include "shell/click_wait_gate.hpp"
#include "shell/event_pump.hpp"
#include "shell/opener_rule.hpp"
#include "shell/start_args.hpp"
#include "shell/tray.hpp"
#include "shell/tray_text.hpp"

namespace tolvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- Menu-bar texts ----

TEST(TrayText, StatusLineAndPauseRowForEveryLinkState) {
  struct Case {
    const char* name;
    LinkStatus status;
    bool paused;
    const char* line;
    const char* pause;
  };
  const Case cases[] = {
      {"online", LinkOnline{"d1", "书房的Mac", std::nullopt}, false, "Tolvane助手 · 已连接", "暂停Tolvane助手"},
      {"online, paused", LinkOnline{"d1", "书房的Mac", "me@x"}, true, "Tolvane助手 · 已暂停",
       "继续(让Tolvane可以操作这台电脑)"},
      {"signed out", LinkLoggedOut{}, false, "Tolvane助手 · 未登录", "暂停Tolvane助手"},
      {"signed out, paused: the pause does not show in the line", LinkLoggedOut{}, true, "Tolvane助手 · 未登录",
       "继续(让Tolvane可以操作这台电脑)"},
      {"signing in", LinkLinking{"ABCD", "https://x/link"}, false, "Tolvane助手 · 正在登录…", "暂停Tolvane助手"},
      {"signing in, paused", LinkLinking{"ABCD", "https://x/link"}, true, "Tolvane助手 · 正在登录…",
       "继续(让Tolvane可以操作这台电脑)"},
      {"first attempt", LinkConnecting{0, std::nullopt}, false, "Tolvane助手 · 正在连接…", "暂停Tolvane助手"},
      {"first attempt, paused", LinkConnecting{0, std::nullopt}, true, "Tolvane助手 · 正在连接…",
       "继续(让Tolvane可以操作这台电脑)"},
      {"after a failure", LinkConnecting{1, "refused"}, false, "Tolvane助手 · 连接断开,正在重连…", "暂停Tolvane助手"},
      {"long after failures", LinkConnecting{4'000'000'000u, std::nullopt}, true, "Tolvane助手 · 连接断开,正在重连…",
       "继续(让Tolvane可以操作这台电脑)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(c.status, c.paused), c.line);
    EXPECT_EQ(pause_text(c.paused), c.pause);
  }
}

TEST(TrayText, ExactCharacters) {
  // The comma is ASCII, the ellipsis one U+2026, the dot U+00B7 between single spaces.
  EXPECT_EQ(status_text(LinkConnecting{2, std::nullopt}, false), "\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x96\xAD\xE5\xBC\x80,"
                                                                 "\xE6\xAD\xA3\xE5\x9C\xA8\xE9\x87\x8D\xE8\xBF\x9E\xE2\x80\xA6");
  EXPECT_EQ(status_line(LinkLoggedOut{}, false).substr(0, 17), "Tolvane助手 \xC2\xB7 ");
  EXPECT_EQ(pause_text(true), "继续(让Tolvane可以操作这台电脑)");  // ASCII parentheses
}

TEST(TrayText, RowsInTheirOrder) {
  std::vector<std::string> ids, texts;
  std::vector<bool> enabled;
  for (const auto& r : kTrayRows) {
    ids.emplace_back(r.id);
    texts.emplace_back(r.text);
    enabled.push_back(r.enabled);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "tolvane", "open", "pause", "quit"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Tolvane助手", "打开Tolvane", "Tolvane助手设置", "暂停Tolvane助手", "退出"}));
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, true, true, true}));
}

TEST(TrayIcon, PixelsAsArgbInNetworkOrder) {
  const std::uint8_t rgba[] = {1, 2, 3, 4, 10, 20, 30, 0};
  const manifest::DefaultIcon icon{2, 1, rgba};
  EXPECT_EQ(argb32_network_order(icon), std::string("\x04\x01\x02\x03\x00\x0a\x14\x1e", 8));
  EXPECT_EQ(argb32_network_order(manifest::DefaultIcon{3, 1, rgba}), "") << "size and pixels disagree";
  const auto real = manifest::default_icon();
  EXPECT_EQ(argb32_network_order(real).size(), 4096u);
}

// ---- "--hidden" ----

TEST(StartArgs, HiddenOnlyAsTheWholeArgumentAnywhere) {
  struct Case {
    std::vector<const char*> argv;
    bool hidden;
  };
  const Case cases[] = {
      {{"tolvane-assistant"}, false},
      {{"tolvane-assistant", "--hidden"}, true},
      {{"tolvane-assistant", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},  // the program's own name counts
      {{"tolvane-assistant", "--Hidden"}, false},
      {{"tolvane-assistant", "--HIDDEN"}, false},
      {{"tolvane-assistant", "--hidden "}, false},
      {{"tolvane-assistant", " --hidden"}, false},
      {{"tolvane-assistant", "--hidden=1"}, false},
      {{"tolvane-assistant", "-hidden"}, false},
      {{"tolvane-assistant", "--hidde"}, false},
      {{"tolvane-assistant", "\xff--hidden"}, false},   // not UTF-8: bytes
      {{"tolvane-assistant", "\xff", "--hidden"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.argv) shown += std::string("[") + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(started_hidden(c.argv), c.hidden);
  }
}

// ---- The click-wait gate ----

struct FakeClock {
  ClickWaitGate::Clock::time_point now = ClickWaitGate::Clock::time_point(std::chrono::hours(1000));
  ClickWaitGate::Now fn() {
    return [this] { return now; };
  }
};

TEST(ClickWaitGate, FiveInAMinuteTheFifthWaitsNot) {
  FakeClock clock;
  ClickWaitGate gate(clock.fn());
  std::vector<ClickWaitSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = gate.try_take();
    ASSERT_TRUE(slot) << i;
    held.push_back(std::move(*slot));
    clock.now += 10s;
  }
  EXPECT_FALSE(gate.try_take()) << "the fifth within a minute";
  EXPECT_EQ(gate.waiting(), 4u);

  // Aged 600 s, none released: they no longer count toward the four, still toward the 32.
  clock.now += ClickWaitGate::kWindow;
  auto again = gate.try_take();
  ASSERT_TRUE(again);
  EXPECT_EQ(gate.waiting(), 5u);
  EXPECT_EQ(gate.recent_size(), 1u) << "the aged entries were swept";
}

TEST(ClickWaitGate, AgeExactlyTheWindowNoLongerCounts) {
  FakeClock clock;
  ClickWaitGate gate(clock.fn());
  std::vector<ClickWaitSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*gate.try_take()));
  clock.now += ClickWaitGate::kWindow - 1ns;
  EXPECT_FALSE(gate.try_take());
  clock.now += 1ns;
  EXPECT_TRUE(gate.try_take());
}

TEST(ClickWaitGate, AReleasedSlotFreesItsPlace) {
  FakeClock clock;
  ClickWaitGate gate(clock.fn());
  std::vector<ClickWaitSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*gate.try_take()));
  held[1].release();
  held[1].release();  // once only
  EXPECT_EQ(gate.waiting(), 3u);
  EXPECT_EQ(gate.recent_size(), 4u) << "the entry leaves at the next take";
  EXPECT_TRUE(gate.try_take());
  EXPECT_EQ(gate.recent_size(), 4u);
}

TEST(ClickWaitGate, ADroppedSlotIsReleased) {
  FakeClock clock;
  ClickWaitGate gate(clock.fn());
  { auto slot = gate.try_take(); }
  EXPECT_EQ(gate.waiting(), 0u) << "a notification that never started keeps no slot";
  auto a = gate.try_take();
  auto b = std::move(a);
  EXPECT_EQ(gate.waiting(), 1u);
  b.reset();
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(ClickWaitGate, The33rdGetsNoneAndRecentIsNotSwept) {
  FakeClock clock;
  ClickWaitGate gate(clock.fn());
  std::vector<ClickWaitSlot> held;
  // Four per window, eight windows: 32 waiting, the last four still recent.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto slot = gate.try_take();
      ASSERT_TRUE(slot) << round << "/" << i;
      held.push_back(std::move(*slot));
    }
    clock.now += ClickWaitGate::kWindow;
  }
  EXPECT_EQ(gate.waiting(), 32u);
  // The last four entries are 600 s old now: a sweep would drop them all.
  ASSERT_EQ(gate.recent_size(), 4u);
  EXPECT_FALSE(gate.try_take()) << "the 33rd";
  EXPECT_EQ(gate.recent_size(), 4u) << "recent is not swept";
  // One released: the next may wait again, and that take sweeps.
  held.back().release();
  EXPECT_TRUE(gate.try_take());
  EXPECT_EQ(gate.recent_size(), 1u);
}

TEST(ClickWaitGate, AStartLaterThanNowCountsAsAgeZero) {
  FakeClock clock;
  ClickWaitGate gate(clock.fn());
  std::vector<ClickWaitSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*gate.try_take()));
  clock.now -= 2 * ClickWaitGate::kWindow;  // the clock reads earlier than every start
  EXPECT_FALSE(gate.try_take());
  EXPECT_EQ(gate.recent_size(), 4u);
}

TEST(ClickWaitGate, SlotsReleasedFromOtherThreads) {
  ClickWaitGate gate;
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (auto slot = gate.try_take()) {
          ++taken;
          std::thread([s = std::move(*slot)]() mutable { s.release(); }).join();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(gate.waiting(), 0u);
}

// ---- The bridge's check ----

TEST(BridgeAcl, LabelTimesPageTimesKey) {
  const auto grants = manifest::grant_tables();
  struct Case {
    const char* label;
    bool local;
    const char* command;
    BridgeRoute route;
  };
  const Case cases[] = {
      {"main", true, "dialog|open", BridgeRoute::host_operation},
      {"main", true, "dialog|message", BridgeRoute::host_operation},
      {"main", true, "event|listen", BridgeRoute::host_operation},
      {"main", true, "window|title", BridgeRoute::host_operation},
      {"main", true, "opener|open_url", BridgeRoute::host_operation},
      {"main", true, "window|set_title", BridgeRoute::refused},       // changes a window: not granted
      {"main", true, "opener|open_path", BridgeRoute::refused},
      {"main", true, "opener|reveal_item_in_dir", BridgeRoute::refused},
      {"main", true, "autostart|enable", BridgeRoute::refused},
      {"main", true, "Dialog|open", BridgeRoute::refused},            // letter case
      {"main", true, "dialog|OPEN", BridgeRoute::refused},
      {"main", true, "dialog|open ", BridgeRoute::refused},
      {"main", true, "|", BridgeRoute::refused},
      {"main", false, "dialog|open", BridgeRoute::refused},           // a page not on the local scheme
      {"tolvane", true, "dialog|open", BridgeRoute::refused},         // another window
      {"tolvane-1", false, "dialog|open", BridgeRoute::refused},
      {"Main", true, "dialog|open", BridgeRoute::refused},
      {"main ", true, "dialog|open", BridgeRoute::refused},
      {"", true, "dialog|open", BridgeRoute::refused},
      // The application's commands: by name, only from the local page of "main".
      {"main", true, "get_state", BridgeRoute::app_command},
      {"main", true, "Get_State", BridgeRoute::app_command},  // refused later, as an unknown name
      {"main", false, "get_state", BridgeRoute::refused},
      {"tolvane", true, "get_state", BridgeRoute::refused},
      {"tolvane", false, "set_autostart", BridgeRoute::refused},
      {"main", true, "", BridgeRoute::app_command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.local ? " local " : " remote ") + c.command);
    EXPECT_EQ(route_bridge_call(grants, {c.label, c.local}, c.command), c.route);
  }
  EXPECT_EQ(acl_refusal("Dialog|open"), "Command Dialog|open not allowed by ACL");
}

TEST(BridgeAcl, EveryGrantedKeyPassesOnlyForTheLocalMainPage) {
  const auto grants = manifest::grant_tables();
  ASSERT_EQ(grants.allowed.size(), 96u);
  for (const auto& entry : grants.allowed) {
    SCOPED_TRACE(entry.key);
    EXPECT_EQ(route_bridge_call(grants, {"main", true}, entry.key), BridgeRoute::host_operation);
    EXPECT_EQ(route_bridge_call(grants, {"main", false}, entry.key), BridgeRoute::refused);
    EXPECT_EQ(route_bridge_call(grants, {"tolvane", true}, entry.key), BridgeRoute::refused);
    std::string upper(entry.key);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(route_bridge_call(grants, {"main", true}, upper), BridgeRoute::refused);
  }
}

TEST(BridgeAcl, ADenialWinsAndPatternsMatch) {
  static const std::string_view main_only[] = {"main"};
  static const std::string_view any_tolvane[] = {"tolvane-*"};
  static const manifest::CommandGrant allow[] = {{manifest::GrantContext::local, main_only, {}, nullptr},
                                                 {manifest::GrantContext::local, any_tolvane, {}, nullptr}};
  static const manifest::CommandGrant deny[] = {{manifest::GrantContext::local, main_only, {}, nullptr}};
  static const manifest::GrantEntry allowed[] = {{"x|y", allow}};
  static const manifest::GrantEntry denied[] = {{"x|y", deny}};
  const manifest::GrantTables tables{allowed, denied, {}, {}};
  EXPECT_EQ(route_bridge_call(tables, {"main", true}, "x|y"), BridgeRoute::refused);
  EXPECT_EQ(route_bridge_call(tables, {"tolvane-3", true}, "x|y"), BridgeRoute::host_operation);
  EXPECT_EQ(route_bridge_call(tables, {"tolvane", true}, "x|y"), BridgeRoute::refused);

  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {{"main", "main", true},       {"main", "mai", false},     {"main", "mainx", false},
                        {"*", "", true},              {"*", "anything", true},    {"a*c", "abbbc", true},
                        {"a*c", "abbb", false},       {"*-*", "tolvane-1", true}, {"**", "x", true},
                        {"tolvane-*", "tolvane-", true}, {"", "", true},          {"", "x", false}};
  for (const auto& c : cases) EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  // A long label against a pattern with many stars stays fast (no exponential back-tracking).
  const std::string label(20000, 'a');
  EXPECT_FALSE(window_pattern_matches("*a*a*a*a*a*a*a*a*b", label));
}

// ---- The opener's rule ----

TEST(OpenerRule, WhichClicksGoToTheSystemOpener) {
  struct Case {
    const char* name;
    LinkActivation a;
    bool opens;
  };
  auto click = [](const char* uri) {
    LinkActivation a;
    a.link_clicked = true;
    a.button = 1;
    a.new_window = true;
    a.uri = uri;
    return a;
  };
  auto with = [](LinkActivation a, auto change) {
    change(a);
    return a;
  };
  const Case cases[] = {
      {"_blank https", click("https://example.com/x"), true},
      {"_blank http", click("http://example.com"), true},
      {"_blank mailto", click("mailto:me@example.com"), true},
      {"_blank tel", click("tel:+8610"), true},
      {"scheme in capitals", click("HTTPS://example.com"), true},
      {"_blank file", click("file:///etc/passwd"), false},
      {"_blank javascript", click("javascript:alert(1)"), false},
      {"_blank local page", click("tolvane://localhost/index.html"), false},
      {"_blank relative", click("index.html"), false},
      {"_blank ftp", click("ftp://example.com"), false},
      {"_blank no scheme but a colon later", click("/a:b"), false},
      {"same window, plain", with(click("https://e.com"), [](auto& a) { a.new_window = false; }), false},
      {"same window, Ctrl", with(click("https://e.com"), [](auto& a) { a.new_window = false; a.ctrl = true; }), true},
      {"same window, Shift", with(click("https://e.com"), [](auto& a) { a.new_window = false; a.shift = true; }), true},
      {"Alt held", with(click("https://e.com"), [](auto& a) { a.alt = true; }), false},
      {"Meta held", with(click("https://e.com"), [](auto& a) { a.meta = true; }), false},
      {"Ctrl and Alt", with(click("https://e.com"), [](auto& a) { a.new_window = false; a.ctrl = true; a.alt = true; }), false},
      {"middle button", with(click("https://e.com"), [](auto& a) { a.button = 2; }), false},
      {"no mouse", with(click("https://e.com"), [](auto& a) { a.button = 0; }), false},
      {"a script's navigation", with(click("https://e.com"), [](auto& a) { a.link_clicked = false; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(goes_to_system_opener(c.a), c.opens) << c.name;
  EXPECT_EQ(opener_scheme("MailTo:x"), "mailto");
  EXPECT_EQ(opener_scheme("1http://x"), "");
  EXPECT_EQ(opener_scheme(":x"), "");
  EXPECT_EQ(opener_scheme("a+b-c.d:x"), "a+b-c.d");
}

// ---- The command table ----

TEST(AppCommands, NamesAreExactAndRawBytesAreRefusedByACommandThatReadsArguments) {
  std::vector<std::string> ran;
  const AppCommand table[] = {
      {"echo",
       [&](const AppHandle&, const CommandPayload& payload, CommandReply reply) {
         ran.push_back("echo");
         auto args = command_args("echo", payload);
         if (!args) return reply(unexpected(args.error()));
         reply(**args);
       }},
      {"ping", [&](const AppHandle&, const CommandPayload&, CommandReply reply) {
         ran.push_back("ping");
         reply(json("pong"));
       }},
  };
  auto call = [&](std::string_view name, CommandPayload payload) {
    std::optional<CommandResult> got;
    invoke_handler(table, nullptr, name, payload, [&](CommandResult r) { got = std::move(r); });
    return got;
  };
  auto r = call("echo", json{{"a", 1}});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (json{{"a", 1}}));
  for (std::string_view off : {std::string_view("Echo"), std::string_view("ECHO"), std::string_view("ech"),
                                std::string_view("echo "), std::string_view("echoo"), std::string_view(""),
                                std::string_view("echo\0", 5)}) {
    r = call(off, json::object());
    ASSERT_TRUE(r && !*r) << off;
    EXPECT_EQ(r->error(), unknown_command(off));
  }
  EXPECT_EQ(unknown_command("Echo"), "command Echo not found");
  ran.clear();
  r = call("echo", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "invalid args for command echo: expected a JSON object");
  r = call("echo", json::array({1}));
  ASSERT_TRUE(r && !*r);
  r = call("ping", std::vector<std::uint8_t>{1});
  ASSERT_TRUE(r && *r) << "a command that reads no argument does not look at the payload";
  EXPECT_EQ(ran, (std::vector<std::string>{"echo", "echo", "ping"}));
  EXPECT_TRUE(app_commands().empty() || !app_commands().front().name.empty());
}

// ---- The event pump ----

class RecordingTarget : public PumpTarget {
 public:
  void show_main_window() override { add("show"); }
  void request_attention() override { add("attention"); }
  void refresh_tray() override { add("refresh"); }
  void start_notification(std::string title, std::string, std::string, std::optional<ClickWaitSlot> slot) override {
    add("notify " + title + (slot ? " slot" : " no-slot"));
    if (slot) kept.push_back(std::move(*slot));
  }
  Expected<void, std::string> emit_ui_event(const UiEvent& event) override {
    add("emit " + ui_event_text(event));
    return unexpected(std::string("ignored"));  // an emit error changes nothing
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::vector<ClickWaitSlot> kept;

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(s));
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

TEST(EventPump, ActsByKindThenEmitsInBroadcastOrder) {
  auto events = rt::Broadcast<UiEvent>::create(512);
  auto target = std::make_shared<RecordingTarget>();
  ClickWaitGate gate;
  auto ended = boost::asio::co_spawn(rt::executor(), ui_event_pump(target, events->subscribe(), gate),
                                     boost::asio::use_future);
  events->send(ui::Log{ActivityEntry{1, "agent", "ls", "看了", true, std::nullopt}});
  events->send(ui::Confirm{ConfirmRequest{7, "run", "rm -rf x", "/tmp", "危险"}});
  events->send(ui::Status{LinkOnline{"d", "n", std::nullopt}});
  events->send(ui::Config{});
  events->send(ui::ConfirmDone{7});
  events->send(ui::Notify{"t1", "b", ""});
  events->send(ui::Terms{});
  events->close();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the pump ends when the broadcast closes";
  ended.get();
  const std::vector<std::string> want = {
      R"(emit {"type":"log","entry":{"at":1,"by":"agent","op":"ls","summary":"看了","ok":true,"error":null}})",
      "show",
      "attention",
      R"(emit {"type":"confirm","request":{"id":7,"kind":"run","command":"rm -rf x","cwd":"/tmp","reason":"危险"}})",
      "refresh",
      R"(emit {"type":"status","status":{"state":"online","device_id":"d","device_name":"n","account":null}})",
      "refresh",
      R"(emit {"type":"config"})",
      R"(emit {"type":"confirm_done","id":7})",
      "notify t1 slot",
      R"(emit {"type":"notify","title":"t1","body":"b","link":""})",
      R"(emit {"type":"terms","terms":[]})",
  };
  EXPECT_EQ(target->log(), want);
}

TEST(EventPump, NotificationsPastTheGateWaitNot) {
  auto events = rt::Broadcast<UiEvent>::create(512);
  auto target = std::make_shared<RecordingTarget>();
  ClickWaitGate gate;
  auto ended = boost::asio::co_spawn(rt::executor(), ui_event_pump(target, events->subscribe(), gate),
                                     boost::asio::use_future);
  for (int i = 0; i < 5; ++i) events->send(ui::Notify{"n" + std::to_string(i), "", ""});
  events->close();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  std::vector<std::string> notes;
  for (const auto& e : target->log())
    if (e.rfind("notify", 0) == 0) notes.push_back(e);
  EXPECT_EQ(notes, (std::vector<std::string>{"notify n0 slot", "notify n1 slot", "notify n2 slot", "notify n3 slot",
                                             "notify n4 no-slot"}));
  EXPECT_EQ(gate.waiting(), 4u);
  target->kept.clear();
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(EventPump, AReceiverFarBehindSkipsWhatItLost) {
  auto events = rt::Broadcast<UiEvent>::create(512);
  auto target = std::make_shared<RecordingTarget>();
  ClickWaitGate gate;
  auto receiver = events->subscribe();
  // 600 events before the pump reads: the oldest 88 are gone.
  for (int i = 0; i < 600; ++i) events->send(ui::ConfirmDone{static_cast<std::uint64_t>(i)});
  events->close();
  auto ended = boost::asio::co_spawn(rt::executor(), ui_event_pump(target, std::move(receiver), gate),
                                     boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  const auto log = target->log();
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(log.front(), R"(emit {"type":"confirm_done","id":88})");
  EXPECT_EQ(log.back(), R"(emit {"type":"confirm_done","id":599})");
}

}  // namespace
}  // namespace tolvane::shell
