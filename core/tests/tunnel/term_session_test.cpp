// Terminals through the real session against the fake service, with the scripted fake shell on
// real pseudo-terminals: opening (defaults, titles, clamps, the limit, the policy), terminal
// queries, output text, the end, closing (the whole session of the shell), the list, input with
// named keys and the per-line gate, kind-3 frames, live views with their repaint, and resizes.
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "hand/changes.hpp"
#include "hand/confirm.hpp"
#include "jobs/registry.hpp"
#include "perms/sandbox.hpp"
#include "platform/sandbox_runner.hpp"
#include "hand/ui_events.hpp"
#include "folder_swap.hpp"
#include "rt/broadcast.hpp"
#include "session_fixture.hpp"
#include "term/registry.hpp"
#include "test_env.hpp"
#include "text/escape_strip.hpp"
#include "hand/frame.hpp"
#include "../term/tmux_oracle.hpp"

namespace tolvane::tunnel {
namespace {
namespace fs = std::filesystem;
using testing::wait_until;

// Where the terminals of this test program find the fake shell and their home folder: a folder of
// the process in the sandbox's temporary folder, which a confined terminal can always see, with a
// copy of the fake shell (the build folder may lie in the home folder, which the sandbox hides) and
// a home folder of its own (so that a confined terminal neither depends on the real one nor makes
// its protected entries there). Removed when the process ends.
class ShellPlace {
 public:
  ShellPlace() {
    std::error_code ec;
    for (const fs::path& tmp : platform::SandboxRules{}.temp_folders) {
      if (!fs::is_directory(tmp, ec)) continue;
      std::string tmpl = (tmp / "tolvane-test-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      dir_ = tmpl;
      break;
    }
    if (dir_.empty()) return;
    // A hard link costs nothing where both lie on one file system.
    fs::create_hard_link(FAKE_SHELL_PATH, shell(), ec);
    if (ec) fs::copy_file(FAKE_SHELL_PATH, shell(), ec);
    if (!ec) fs::create_directory(home(), ec);
    ok_ = !ec;
  }
  ~ShellPlace() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ShellPlace(const ShellPlace&) = delete;
  ShellPlace& operator=(const ShellPlace&) = delete;

  bool ok() const { return ok_; }
  fs::path shell() const { return dir_ / "fake-shell"; }
  fs::path home() const { return dir_ / "home"; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

const ShellPlace& shell_place() {
  static const ShellPlace place;
  return place;
}

// Every terminal of this test program runs the fake shell. Set before any thread exists.
const bool kShellSet = [] {
  const ShellPlace& place = shell_place();
  return place.ok() && ::setenv("SHELL", place.shell().c_str(), 1) == 0 &&
         ::setenv("HOME", place.home().c_str(), 1) == 0;
}();

constexpr const char* kCutLineText =
    "这一行要用户在「Tolvane助手」里确认(要用管理员权限(sudo)),用户没有同意(或者 60 秒内没有回应),已经用 Ctrl+C "
    "取消。换一种更安全的做法,或者请用户自己执行";

std::optional<json> as_json(const testing::WsMessage& m) {
  if (m.binary) return std::nullopt;
  json j = json::parse(m.data, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::uint32_t frame_id(const std::string& d) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[3])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[4]));
}

std::string input_frame(std::uint32_t sid, std::string_view payload) {
  return binary_frame(FrameKind::term_input, sid, payload);
}

// Screen text as lines without trailing blanks, the empty lines at the end left out.
std::string normalized(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The bytes the fake shell's "raw" mode reports as hex pairs (after "RAW>", when that is there).
std::string dumped_bytes(const std::string& output) {
  std::string bytes;
  const std::size_t at = output.find("RAW>");
  std::istringstream in(at == std::string::npos ? output : output.substr(at + 4));
  std::string tok;
  while (in >> tok) {
    if (tok.size() == 2 && std::isxdigit(static_cast<unsigned char>(tok[0])) &&
        std::isxdigit(static_cast<unsigned char>(tok[1]))) {
      bytes.push_back(static_cast<char>(std::stoi(tok, nullptr, 16)));
    }
  }
  return bytes;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie no one reaps yet counts as gone: it runs nothing and holds no terminal.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = s.rfind(')');
  return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z';
}

struct TermSessionTest : ::testing::Test {
  Fixture f;
  TempDir files;
  fs::path root;
  std::future<SessionOutcome> fut;
  std::shared_ptr<TunnelConn> conn;
  std::uint32_t next_id = 100;
  std::vector<pid_t> strays;  // processes a test left behind on purpose

  void SetUp() override {
    ASSERT_TRUE(kShellSet);
    root = files / "root";
    fs::create_directories(root);
    ASSERT_TRUE(update_config(*f.hand, [&](HandConfig& c) {
      c.roots = {{root.string(), true}};
      c.sandbox = false;
    }));
    conn = f.online(fut);
  }

  void TearDown() override {
    const json listed = data("term_list", json::object());
    for (const json& row : listed["terms"]) {
      if (row["alive"] == true) (void)call("term_close", {{"sid", row["sid"]}});
    }
    for (pid_t p : strays) ::kill(p, SIGKILL);
    f.hand->session_stop.notify_all();
    EXPECT_EQ(outcome(fut), SessionOutcome::stopped());
  }

  std::vector<json> texts() const {
    std::vector<json> out;
    for (const auto& m : conn->messages()) {
      if (auto j = as_json(m)) out.push_back(std::move(*j));
    }
    return out;
  }

  std::optional<json> find_result(std::uint32_t id) const {
    for (const json& j : texts()) {
      if (j.value("t", "") == "result" && j.value("id", 0u) == id) return j;
    }
    return std::nullopt;
  }

  std::uint32_t send_call(const std::string& op, json args, const std::string& by = "agent") {
    const std::uint32_t id = next_id++;
    conn->send_json({{"t", "call"}, {"id", id}, {"op", op}, {"by", by}, {"args", std::move(args)}});
    return id;
  }

  // Every snapshot takes the output gathered since the previous one: the output of every answer is
  // kept here, by sid, for the waits below.
  std::map<std::uint32_t, std::string> outputs;

  json result(std::uint32_t id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<json> r;
    EXPECT_TRUE(wait_until([&] { return (r = find_result(id)).has_value(); }, limit)) << "no result for " << id;
    json got = r.value_or(json());
    if (got.value("ok", false) && got["data"].contains("output")) {
      outputs[got["data"]["sid"].get<std::uint32_t>()] += got["data"]["output"].get<std::string>();
    }
    return got;
  }

  json call(const std::string& op, json args, const std::string& by = "agent") {
    return result(send_call(op, std::move(args), by));
  }

  json data(const std::string& op, json args, const std::string& by = "agent") {
    json r = call(op, std::move(args), by);
    EXPECT_EQ(r.value("ok", false), true) << op << " " << r.dump();
    return r.value("data", json());
  }

  std::uint32_t open(json args = json::object(), const std::string& by = "agent") {
    json d = data("term_open", std::move(args), by);
    return d.value("sid", 0u);
  }

  // Reads until `pred` holds for the output gathered so far.
  bool read_while_not(std::uint32_t sid, const std::function<bool(const std::string&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!pred(outputs[sid])) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)data("term_read", {{"sid", sid}, {"wait", 0.5}});
    }
    return true;
  }

  // The output up to and including `needle`, taken out of what was gathered.
  std::string take_until(std::uint32_t sid, const std::string& needle) {
    const bool seen = read_while_not(sid, [&](const std::string& o) { return o.find(needle) != std::string::npos; });
    EXPECT_TRUE(seen) << "never saw " << needle << " in " << outputs[sid];
    std::string& o = outputs[sid];
    const std::size_t end = seen ? o.find(needle) + needle.size() : o.size();
    std::string taken = o.substr(0, end);
    o.erase(0, end);
    return taken;
  }

  // Types a line, Enter included, and returns the output up to `until`.
  std::string run_line(std::uint32_t sid, const std::string& line, const std::string& until) {
    (void)data("term_send", {{"sid", sid}, {"text", line}, {"enter", true}, {"wait", 0.2}});
    return take_until(sid, until);
  }

  // Waits until the fake shell's raw mode has reported `count` bytes; returns them.
  std::string dumped(std::uint32_t sid, std::size_t count) {
    EXPECT_TRUE(read_while_not(sid, [&](const std::string& o) { return dumped_bytes(o).size() >= count; }))
        << outputs[sid];
    return dumped_bytes(outputs[sid]);
  }

  std::vector<json> term_exits(std::uint32_t sid) const {
    std::vector<json> out;
    for (const json& j : texts()) {
      if (j.value("t", "") == "term_exit" && j.value("sid", 0u) == sid) out.push_back(j);
    }
    return out;
  }

  // The payloads of the live frames of `sid`, in order.
  std::vector<std::string> frames(std::uint32_t sid) const {
    std::vector<std::string> out;
    for (const auto& m : conn->messages()) {
      if (m.binary && m.data.size() >= 5 && m.data[0] == 2 && frame_id(m.data) == sid) out.push_back(m.data.substr(5));
    }
    return out;
  }

  void set_policy(CommandPolicy p) {
    ASSERT_TRUE(update_config(*f.hand, [p](HandConfig& c) { c.commands = p; }));
  }
};

// The last confirmation the page was asked for, once one has been asked.
template <class Rx>
std::optional<ConfirmRequest> wait_confirmation(Rx& rx) {
  std::optional<ConfirmRequest> asked;
  (void)wait_until([&] {
    while (auto e = rx.try_recv()) {
      if (e->has_value())
        if (auto* c = std::get_if<ui::Confirm>(&e->value())) asked = c->request;
    }
    return asked.has_value();
  });
  return asked;
}

TEST_F(TermSessionTest, OpensWithDefaultsTitleAndEnvironment) {
  json d = data("term_open", json::object());
  EXPECT_EQ(d["sid"], 1) << "the first sid of the process";
  EXPECT_EQ(d["size"], (json{{"rows", 32}, {"cols", 120}}));
  EXPECT_EQ(d["title"], "Tolvane 的终端");
  EXPECT_EQ(d["cwd"], fs::canonical(root).string());
  EXPECT_EQ(d["alive"], true);
  EXPECT_EQ(d["exit_code"], nullptr);
  EXPECT_EQ(d["screen"], "$");
  EXPECT_EQ(d["cursor"], (json{{"row", 0}, {"col", 2}}));
  EXPECT_EQ(d["output"], "$ ");
  EXPECT_EQ(d["output_truncated"], false);

  const std::uint32_t sid = d["sid"];
  EXPECT_NE(run_line(sid, "args", "\n$ ").find("[" + shell_place().shell().string() + "] [-l]"), std::string::npos);
  EXPECT_NE(run_line(sid, "env TERM", "\n$ ").find("xterm-256color"), std::string::npos);
  EXPECT_NE(run_line(sid, "env COLORTERM", "\n$ ").find("truecolor"), std::string::npos);
  EXPECT_NE(run_line(sid, "env TOLVANE_HAND", "\n$ ").find("\n1\n"), std::string::npos);
  const char* lang = std::getenv("LANG");
  EXPECT_NE(run_line(sid, "env LANG", "\n$ ").find(lang ? lang : "en_US.UTF-8"), std::string::npos);
  EXPECT_NE(run_line(sid, "pwd", "\n$ ").find(fs::canonical(root).string()), std::string::npos);

  EXPECT_EQ(data("term_open", json::object(), "owner")["title"], "你 的终端");
  const std::string seventy(70, 'x');
  EXPECT_EQ(data("term_open", {{"title", seventy}})["title"], std::string(60, 'x'));
  EXPECT_EQ(data("term_open", {{"title", ""}}, "owner")["title"], "你 的终端");
  EXPECT_EQ(data("term_open", {{"title", 5}})["title"], "Tolvane 的终端");
  EXPECT_EQ(data("term_open", {{"title", "构建 🚀"}})["title"], "构建 🚀");
}

TEST_F(TermSessionTest, RunsConfinedWhenTheSandboxIsInForce) {
  ASSERT_TRUE(update_config(*f.hand, [](HandConfig& c) { c.sandbox = true; }));
  std::ofstream(root / "inside.txt") << "x";
  // Opened before anything here asked whether the sandbox confines: the opening itself must wait
  // for that answer rather than start the shell unconfined.
  const std::uint32_t sid = open();
  if (!perms::sandbox_in_force_for_start(*f.hand)) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  EXPECT_NE(run_line(sid, "exists " + (root / "inside.txt").string(), "\n$ ").find("\nyes\n"), std::string::npos);
  EXPECT_NE(run_line(sid, "exists " + (f.tmp / "config.json").string(), "\n$ ").find("\nno\n"), std::string::npos)
      << "the agent's own folder is hidden from the terminal";
  EXPECT_NE(run_line(sid, "pwd", "\n$ ").find(fs::canonical(root).string()), std::string::npos);
  // The shell keeps its controlling terminal inside: Ctrl+C still reaches it.
  (void)data("term_send", {{"sid", sid}, {"text", "abc"}, {"keys", {"ctrl-c"}}, {"wait", 0.2}});
  (void)take_until(sid, "^C\n$ ");
}

TEST_F(TermSessionTest, SizesAreClamped) {
  struct Case {
    json args;
    int rows;
    int cols;
  };
  const std::vector<Case> cases = {
      {{{"cols", 10}, {"rows", 0}}, 5, 20},       {{{"cols", 1000}, {"rows", 500}}, 200, 400},
      {{{"cols", 100.5}}, 32, 120},               {{{"cols", -80}, {"rows", -1}}, 32, 120},
      {{{"cols", "100"}, {"rows", "40"}}, 32, 120}, {{{"cols", 81}, {"rows", 25}}, 25, 81},
  };
  for (const Case& c : cases) {
    json d = data("term_open", c.args);
    const std::uint32_t sid = d["sid"];
    EXPECT_EQ(d["size"], (json{{"rows", c.rows}, {"cols", c.cols}})) << c.args.dump();
    const std::string expected = std::to_string(c.rows) + "x" + std::to_string(c.cols);
    EXPECT_NE(run_line(sid, "size", expected).find(expected), std::string::npos) << "the pseudo-terminal agrees";
    EXPECT_EQ(data("term_close", {{"sid", sid}}), (json{{"closed", sid}}));
  }
}

TEST_F(TermSessionTest, AtMostEightLiveTerminalsEvenWhenOpenedAtOnce) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(send_call("term_open", json::object()));
  int opened = 0;
  std::set<std::uint32_t> sids;
  for (std::uint32_t id : ids) {
    json r = result(id);
    if (r["ok"] == true) {
      ++opened;
      sids.insert(r["data"]["sid"].get<std::uint32_t>());
    } else {
      EXPECT_EQ(r["code"], "bad_request");
      EXPECT_EQ(r["error"], "已经开了 8 个终端,请先关掉不用的(term_close)");
    }
  }
  EXPECT_EQ(opened, 8);
  EXPECT_EQ(*sids.rbegin(), 8u) << "refused openings take no sid";
  EXPECT_EQ(call("term_open", json::object())["error"], "已经开了 8 个终端,请先关掉不用的(term_close)");

  // An ended terminal no longer counts.
  const std::uint32_t first = *sids.begin();
  (void)data("term_send", {{"sid", first}, {"text", "exit 0\n"}, {"wait", 0.2}});
  ASSERT_TRUE(wait_until([&] { return !term_exits(first).empty(); }));
  EXPECT_EQ(open(), 9u);
}

// A folder in the root exchanged with a link to a folder outside, over and over, while terminals
// open in it: each shell starts in the folder that was checked (under whichever of its two names)
// or the opening fails; none starts outside.
TEST_F(TermSessionTest, WorkingFolderSwappedForALinkNeverStartsOutside) {
  const fs::path base = fs::canonical(root);
  const fs::path work = base / "work";
  const fs::path parked = base / "parked";
  const fs::path outside = fs::canonical(files.path()) / "outside";
  fs::create_directories(work);
  fs::create_directories(outside);
  testing::FolderSwap swap(work, parked, outside);
  if (!swap.supported()) GTEST_SKIP() << "this file system cannot exchange names";
  swap.start();

  // Rounds of openings at once until enough shells started; most openings may be refused.
  constexpr int kEnoughStarted = 12;
  constexpr int kMaxRounds = 40;
  int started = 0;
  int refused = 0;
  for (int round = 0; round < kMaxRounds && started < kEnoughStarted; ++round) {
    std::vector<std::uint32_t> ids;
    for (std::size_t k = 0; k < term::kMaxLiveTerminals; ++k) ids.push_back(send_call("term_open", {{"cwd", work.string()}}));
    std::vector<std::uint32_t> sids;
    for (std::uint32_t id : ids) {
      const json r = result(id);
      if (r["ok"] != true) {
        ++refused;  // the folder was a link at the check, or at the start
        EXPECT_NE(r["code"], "bad_request") << r.dump() << ": no limit was reached";
        continue;
      }
      ++started;
      const std::uint32_t sid = r["data"]["sid"];
      sids.push_back(sid);
      auto term = term::find_term(*f.hand, sid);
      ASSERT_TRUE(term);
      std::error_code ec;
      const fs::path where = fs::read_symlink("/proc/" + std::to_string((*term)->child.pid()) + "/cwd", ec);
      EXPECT_TRUE(where == work || where == parked) << where;
    }
    for (std::uint32_t sid : sids) EXPECT_EQ(call("term_close", {{"sid", sid}})["ok"], true);
  }
  swap.stop();
  EXPECT_GT(swap.swaps(), 0);
  EXPECT_GT(started, 0) << refused << " refused";
  RecordProperty("started", started);
  RecordProperty("refused", refused);
}

// Texts of term_open that reach the system or the screen: a working folder holding NUL is refused
// by its resolution; a title keeps no control character.
TEST_F(TermSessionTest, OpenRefusesNulInTheFolderAndCleansTheTitle) {
  using namespace std::string_literals;
  for (const std::string& cwd : {root.string() + "\0/../.."s, "\0"s}) {
    json r = call("term_open", {{"cwd", cwd}});
    EXPECT_EQ(r["code"], "bad_request");
    EXPECT_EQ(r["error"], "路径里有非法字符");
  }
  EXPECT_EQ(data("term_open", {{"title", "a\0b\x1b[31mc\n"s}})["title"], "ab[31mc");
  EXPECT_EQ(data("term_open", {{"title", "\x01\x02\x7f"}}, "owner")["title"], "你 的终端");
  EXPECT_EQ(data("term_list", json::object())["terms"].size(), 2u) << "nothing of the refused openings is listed";
}

TEST_F(TermSessionTest, PolicyOffRefusesOpeningBeforeTheFolder) {
  const std::uint32_t sid = open();
  set_policy(CommandPolicy::off);
  json r = call("term_open", {{"cwd", "/definitely/not/there"}});
  EXPECT_EQ(r["code"], "denied");
  EXPECT_EQ(r["error"], "用户在「Tolvane助手」里关闭了运行命令和终端");
  EXPECT_EQ(data("term_read", {{"sid", sid}})["alive"], true) << "an earlier terminal stays readable";
  set_policy(CommandPolicy::auto_);
  EXPECT_EQ(call("term_open", {{"cwd", "/definitely/not/there"}})["ok"], false) << "then the folder decides";
}

TEST_F(TermSessionTest, AskingBeforeTheAssistantOpens) {
  set_policy(CommandPolicy::ask);
  f.hand->ui_attached = true;
  auto rx = f.hand->ui_events->subscribe();
  const std::uint32_t id = send_call("term_open", json::object());
  std::optional<ConfirmRequest> asked = wait_confirmation(rx);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->kind, "term_open");
  EXPECT_EQ(asked->command, "打开一个终端");
  EXPECT_EQ(asked->reason, "你设置了每条命令都要确认");
  EXPECT_EQ(asked->cwd, fs::canonical(root).string());
  answer_confirm(*f.hand, asked->id, false);
  EXPECT_EQ(result(id)["error"], "用户没有同意打开终端");
  EXPECT_TRUE(data("term_list", json::object())["terms"].empty()) << "nothing was opened";
  EXPECT_EQ(open(json::object(), "owner"), 1u) << "the owner is not asked; the refusal took no sid";
}

TEST_F(TermSessionTest, QueriesAreAnsweredExactlyAndNeverShown) {
  const std::uint32_t sid = open();
  ASSERT_TRUE(conn);
  conn->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  // The echo of "cpr" leaves the cursor at the start of row 2.
  EXPECT_NE(run_line(sid, "cpr", "\n$ ").find("ANSWER=^[[2;1R\n"), std::string::npos);
  EXPECT_NE(run_line(sid, "da", "\n$ ").find("ANSWER=^[[?1;2c\n"), std::string::npos);
  EXPECT_NE(run_line(sid, "da0", "\n$ ").find("ANSWER=^[[?1;2c\n"), std::string::npos);
  EXPECT_NE(run_line(sid, "da2", "\n$ ").find("ANSWER=none\n"), std::string::npos) << "only the two queries";

  // Split across reads: the shell holds the rest back until the first part is on the screen.
  for (const std::string cmd : {"cprsplit", "dasplit"}) {
    (void)run_line(sid, cmd, "SPLIT");
    (void)data("term_send", {{"sid", sid}, {"text", "x"}, {"wait", 0.2}});
    const std::string out = take_until(sid, "\n");
    EXPECT_EQ(out, cmd == "cprsplit" ? "ANSWER=^[[10;6R\n" : "ANSWER=^[[?1;2c\n");
  }
  const std::string screen = data("term_read", {{"sid", sid}})["screen"];
  EXPECT_EQ(screen.find("6n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("0c"), std::string::npos) << screen;

  std::string live;
  for (const std::string& fr : frames(sid)) live += fr;
  for (const std::string q : {"\x1b[6n", "\x1b[c", "\x1b[0c"}) {
    EXPECT_EQ(live.find(q), std::string::npos) << "query bytes in the live view";
  }
  EXPECT_NE(live.find("\x1b[>c"), std::string::npos) << "the secondary query is ordinary output";
}

// A program that asks many questions in one write gets every answer, in order: the last question,
// which it waits for, is answered too.
TEST_F(TermSessionTest, EveryQueryOfABurstIsAnswered) {
  const std::uint32_t sid = open();
  for (int n : {1, 16, 40, 2000}) {
    const std::string out = run_line(sid, "queries " + std::to_string(n), "\n$ ");
    EXPECT_NE(out.find("ANSWERS=" + std::to_string(n) + " DA=yes\n"), std::string::npos) << n << ": " << out;
  }
}

TEST_F(TermSessionTest, OutputIsPlainTextAndKeepsItsLastPart) {
  const std::uint32_t sid = open();
  const std::string out = run_line(sid, "color", "green\n$ ");
  EXPECT_EQ(out, "$ color\nred green\n$ ");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);

  // Typed as the owner: no snapshot of term_send takes part of the output away.
  conn->send_binary(input_frame(sid, "bytes 100000\r"));
  std::string expected;
  for (int line = 0; expected.size() < 100000; ++line) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d:", line);
    std::string l = head;
    while (l.size() < 63) l.push_back(static_cast<char>('a' + (l.size() + static_cast<std::size_t>(line)) % 26));
    expected += l + "\n";
  }
  expected.resize(100000);
  expected += "$ ";
  // One read, once the output has been quiet for a while: every snapshot takes the output.
  json d = data("term_read", {{"sid", sid}, {"wait", 10}});
  EXPECT_EQ(d["output_truncated"], true);
  const std::string tail = d["output"];
  EXPECT_EQ(tail.size(), 49152u);
  EXPECT_TRUE(tail == expected.substr(expected.size() - 49152)) << "the last 49152 bytes";
  json again = data("term_read", {{"sid", sid}});
  EXPECT_EQ(again["output"], "");
  EXPECT_EQ(again["output_truncated"], false);
}

TEST_F(TermSessionTest, ExitCodeEndsTheTerminalOnce) {
  const std::uint32_t sid = open();
  (void)data("term_send", {{"sid", sid}, {"text", "exit 3\n"}, {"wait", 0.2}});
  ASSERT_TRUE(wait_until([&] { return !term_exits(sid).empty(); }));
  json d = data("term_read", {{"sid", sid}, {"wait", 5}});
  EXPECT_EQ(d["alive"], false);
  EXPECT_EQ(d["exit_code"], 3);
  // Both threads see the end; only one marks it. The watcher's grace is long past after this wait.
  (void)data("term_read", {{"sid", sid}, {"wait", 1}});
  EXPECT_EQ(term_exits(sid), (std::vector<json>{{{"t", "term_exit"}, {"sid", sid}, {"code", 3}}}));

  json rows = data("term_list", json::object())["terms"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["alive"], false);
  EXPECT_EQ(rows[0]["exit_code"], 3);
  EXPECT_EQ(call("term_send", {{"sid", sid}, {"text", "x"}})["error"], "这个终端已经退出了");
  EXPECT_EQ(data("term_close", {{"sid", sid}}), (json{{"closed", sid}})) << "an ended terminal closes at once";
  EXPECT_TRUE(data("term_list", json::object())["terms"].empty());
}

TEST_F(TermSessionTest, ListRowsInSidOrderWithDeclaredKeys) {
  EXPECT_EQ(data("term_list", json::object()), (json{{"terms", json::array()}}));
  const std::uint32_t a = open({{"title", "一"}});
  const std::uint32_t b = open({{"title", "二"}}, "owner");
  json rows = data("term_list", json::object())["terms"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["sid"], a);
  EXPECT_EQ(rows[1]["sid"], b);
  const json& r = rows[1];
  EXPECT_EQ(r["title"], "二");
  EXPECT_EQ(r["by"], "owner");
  EXPECT_EQ(r["kind"], "term");
  EXPECT_EQ(r["background"], false);
  EXPECT_EQ(r["alive"], true);
  for (const char* k : {"command", "status", "job", "duration_ms", "exit_code"}) EXPECT_EQ(r[k], nullptr) << k;
  EXPECT_GT(r["at"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(r.size(), 13u);

  // The page's list keeps the declared order of the keys.
  nlohmann::ordered_json page = f.hand->hooks.term_records(*f.hand).page_value();
  std::vector<std::string> keys;
  for (auto it = page[0].begin(); it != page[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "title", "cwd", "by", "alive", "at", "exit_code", "kind", "command",
                                            "status", "background", "job", "duration_ms"}));
}

TEST_F(TermSessionTest, TerminalsAndJobsShareNumbersListAndClose) {
  const std::uint32_t first = open({{"title", "一"}});
  json run = data("run", {{"command", "sleep 30"}, {"background", true}});
  const std::uint32_t third = open({{"title", "三"}});
  ASSERT_EQ(first, 1u);
  ASSERT_EQ(third, 3u) << "the job took the number between the terminals";

  json rows = data("term_list", json::object())["terms"];
  ASSERT_EQ(rows.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["sid"], i + 1) << rows.dump();
  const json& job = rows[1];
  EXPECT_EQ(job["kind"], "cmd");
  EXPECT_EQ(job["command"], "sleep 30");
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["background"], true);
  EXPECT_EQ(job["job"], run.value("job", job["job"]));
  EXPECT_EQ(rows[0]["kind"], "term");
  EXPECT_EQ(rows[2]["title"], "三");
  // The page's list carries both kinds, keys in the order they are declared.
  nlohmann::ordered_json page = f.hand->hooks.term_records(*f.hand).page_value();
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[1].begin().key(), "sid");
  EXPECT_EQ(page[1]["kind"], "cmd");

  // A job's number stops the job (not waiting for its end); a terminal's closes the terminal.
  EXPECT_EQ(data("term_close", {{"sid", 2}}), (json{{"stopped", 2}}));
  ASSERT_TRUE(wait_until([&] {
    json now = data("term_list", json::object())["terms"];
    return now.size() == 3 && now[1]["alive"] == false;
  }));
  EXPECT_EQ(data("term_close", {{"sid", 2}}), (json{{"stopped", 2}})) << "an ended job is still known";
  // The desktop shell's close by number reaches the terminal through the job engine's hook.
  jobs::stop_by_id(*f.hand, first);
  json left = data("term_list", json::object())["terms"];
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["sid"], 2);
  EXPECT_EQ(left[1]["sid"], 3);
  ASSERT_TRUE(wait_until([&] { return !term_exits(first).empty(); }));
  // A job or terminal number past 32 bits never names sid 2 or 3.
  EXPECT_EQ(call("term_close", {{"sid", 4294967298ull}})["code"], "not_found");
  EXPECT_EQ(call("term_close", {{"sid", 4294967299ull}})["code"], "not_found");
}

TEST_F(TermSessionTest, ClosingEndsEveryProcessOfTheShellAndTheReader) {
  const std::uint32_t sid = open();
  std::string out = run_line(sid, "bg", "\n$ ");
  const pid_t bg = std::stoi(out.substr(out.find("BG=") + 3));
  out = run_line(sid, "daemon", "\n$ ");
  const pid_t daemon = std::stoi(out.substr(out.find("DAEMON=") + 7));
  strays.push_back(daemon);

  EXPECT_EQ(data("term_close", {{"sid", sid}}), (json{{"closed", sid}}));
  EXPECT_TRUE(wait_until([&] { return process_gone(bg); })) << "a background job of the shell is ended too";
  // A process of another session still holds the terminal; the reader ends all the same.
  ASSERT_TRUE(wait_until([&] { return !term_exits(sid).empty(); }));
  EXPECT_FALSE(process_gone(daemon));
  EXPECT_TRUE(data("term_list", json::object())["terms"].empty());
  EXPECT_EQ(call("term_close", {{"sid", sid}})["code"], "not_found");
}

TEST_F(TermSessionTest, SidsBeyondThirtyTwoBitsNameNothing) {
  (void)open();
  const std::uint32_t two = open();
  ASSERT_EQ(two, 2u);
  for (const std::string op : {"term_close", "term_read", "term_send"}) {
    json r = call(op, {{"sid", 4294967298ull}, {"text", "x"}});
    EXPECT_EQ(r["code"], "not_found") << op;
    EXPECT_EQ(r["error"], "没有 4294967298 号终端(可能已经关掉了)") << op;
  }
  EXPECT_EQ(call("term_close", json::object())["error"], "没有 0 号终端(可能已经关掉了)");
  EXPECT_EQ(call("term_read", {{"sid", "2"}})["error"], "没有 0 号终端(可能已经关掉了)");
  EXPECT_EQ(data("term_read", {{"sid", two}})["alive"], true);

  // The messages without an answer follow the same rule: no watch, no resize of sid 2.
  const json size_before = data("term_read", {{"sid", two}})["size"];
  conn->send_json({{"t", "term_watch"}, {"sid", 4294967298ull}, {"on", true}});
  conn->send_json({{"t", "term_resize"}, {"sid", 4294967298ull}, {"cols", 50}, {"rows", 10}});
  ASSERT_TRUE(wait_until([&] { return !term_exits(0).empty(); })) << "the watch names nothing";
  (void)call("term_list", json::object());  // both messages are handled in order before this call
  EXPECT_TRUE(frames(two).empty());
  EXPECT_EQ(data("term_read", {{"sid", two}})["size"], size_before);
}

// --- input ------------------------------------------------------------------------------------------

TEST_F(TermSessionTest, EveryNamedKeySendsItsBytes) {
  const std::uint32_t sid = open();
  (void)run_line(sid, "raw", "RAW>");
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"enter", "\r"},        {"return", "\r"},       {"tab", "\t"},           {"esc", "\x1b"},
      {"escape", "\x1b"},     {"backspace", "\x7f"},  {"space", " "},          {"up", "\x1b[A"},
      {"down", "\x1b[B"},     {"right", "\x1b[C"},    {"left", "\x1b[D"},      {"home", "\x1b[H"},
      {"end", "\x1b[F"},      {"pageup", "\x1b[5~"},  {"page-up", "\x1b[5~"},  {"pagedown", "\x1b[6~"},
      {"page-down", "\x1b[6~"}, {"del", "\x1b[3~"},   {"delete", "\x1b[3~"},   {"f1", "\x1bOP"},
      {"f2", "\x1bOQ"},       {"f3", "\x1bOR"},       {"f4", "\x1bOS"},        {"f10", "\x1b[21~"},
      {"ctrl-a", "\x01"},     {"ctrl-c", "\x03"},     {"ctrl-d", "\x04"},      {"ctrl-e", "\x05"},
      {"ctrl-g", "\x07"},     {"ctrl-k", "\x0b"},     {"ctrl-l", "\x0c"},      {"ctrl-o", "\x0f"},
      {"ctrl-r", "\x12"},     {"ctrl-u", "\x15"},     {"ctrl-w", "\x17"},      {"ctrl-x", "\x18"},
      {"ctrl-z", "\x1a"},
  };
  ASSERT_EQ(keys.size(), 37u);
  std::string expected;
  for (const auto& [name, bytes] : keys) {
    (void)data("term_send", {{"sid", sid}, {"keys", {name}}, {"wait", 0.2}});
    expected += bytes;
  }
  // Matched after folding case and "_"; non-strings are skipped.
  (void)data("term_send", {{"sid", sid}, {"keys", {"Page_Up", 1, "CTRL_C", "Return"}}, {"wait", 0.2}});
  expected += "\x1b[5~\x03\r";
  json bad = call("term_send", {{"sid", sid}, {"text", "zz"}, {"keys", {"up", "F5"}}});
  EXPECT_EQ(bad["code"], "bad_request");
  EXPECT_EQ(bad["error"], "不认识的按键:F5");
  EXPECT_EQ(call("term_send", {{"sid", sid}, {"keys", json::array()}})["error"], "没有要输入的内容");
  // Text: every line end becomes one carriage return.
  (void)data("term_send", {{"sid", sid}, {"text", "a\r\nb"}, {"wait", 0.2}});
  (void)data("term_send", {{"sid", sid}, {"text", "a\nb"}, {"enter", true}, {"wait", 0.2}});
  expected += "a\rba\rb\r";
  EXPECT_EQ(dumped(sid, expected.size()), expected) << "nothing of the refused call was written";
}

TEST_F(TermSessionTest, RefusedRiskyLineIsCancelledAndNothingAfterItTyped) {
  const std::uint32_t sid = open();
  f.hand->ui_attached = true;
  auto rx = f.hand->ui_events->subscribe();
  const std::uint32_t id = send_call("term_send", {{"sid", sid}, {"text", "sudo ls\necho second\n"}});
  std::optional<ConfirmRequest> asked = wait_confirmation(rx);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->kind, "term");
  EXPECT_EQ(asked->command, "$ sudo ls") << "the line as the screen shows it";
  EXPECT_EQ(asked->reason, "Tolvane要在终端里执行:要用管理员权限(sudo)");
  answer_confirm(*f.hand, asked->id, false);
  json r = result(id);
  EXPECT_EQ(r["code"], "denied");
  EXPECT_EQ(r["error"], kCutLineText);
  (void)take_until(sid, "^C\n$ ");
  const std::string screen = data("term_read", {{"sid", sid}, {"wait", 0.7}})["screen"];
  EXPECT_EQ(screen, "$ sudo ls^C\n$") << "Ctrl+C in place of the line end; the second line never typed";
  const auto log = activity_log(*f.hand);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const ActivityEntry& e) {
    return e.op == "term_send" && e.summary == "$ sudo ls" && !e.ok && e.error == "没有得到确认,已取消";
  }));

  // Allowed, the line runs.
  const std::uint32_t id2 = send_call("term_send", {{"sid", sid}, {"text", "sudo echo ok"}, {"enter", true}});
  asked = wait_confirmation(rx);
  ASSERT_TRUE(asked.has_value());
  answer_confirm(*f.hand, asked->id, true);
  EXPECT_EQ(result(id2)["ok"], true);
  (void)take_until(sid, "?\n$ ");
}

// A risky line followed by any key that can make a program run it, not only Enter: the terminal's
// own end of line (NUL) and end of file (Ctrl+D) in line mode, and the line editors' sequences that
// run the line, also with their first key sent in an earlier input. Each is checked first, so
// under `auto` with no window to ask it is refused and cancelled, and the key never written.
TEST_F(TermSessionTest, EveryKeyThatRunsALineIsCheckedFirst) {
  using namespace std::string_literals;
  const std::uint32_t sid = open();
  struct Case {
    std::string what;
    std::vector<json> sends;  // term_send arguments; the last one is the one refused
  };
  const std::vector<Case> cases = {
      {"NUL", {{{"text", "sudo ls\0"s}}}},
      {"Ctrl+D in the text", {{{"text", "sudo ls\x04"}}}},
      {"Ctrl+D as a key", {{{"text", "sudo ls"}, {"keys", {"ctrl-d"}}}}},
      {"Esc a", {{{"text", "sudo ls\x1b" "a"}}}},
      {"Esc A", {{{"text", "sudo ls\x1b" "A"}}}},
      {"Esc x", {{{"text", "sudo ls\x1bx"}}}},
      {"Esc z", {{{"text", "sudo ls\x1bz"}}}},
      {"Ctrl+X Ctrl+E", {{{"text", "sudo ls"}, {"keys", {"ctrl-x", "ctrl-e"}}}}},
      {"Esc, then a in the next input", {{{"text", "sudo ls"}, {"keys", {"esc"}}}, {{"text", "a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t k = 0; k + 1 < c.sends.size(); ++k) {
      json args = c.sends[k];
      args["sid"] = sid;
      args["wait"] = 0.2;
      EXPECT_EQ(call("term_send", args)["ok"], true);
    }
    json args = c.sends.back();
    args["sid"] = sid;
    json r = call("term_send", args);
    EXPECT_EQ(r["code"], "denied");
    EXPECT_EQ(r["error"], kCutLineText);
    (void)take_until(sid, "^C\n$ ");
  }
  // A sequence that does not run the line passes unchecked.
  EXPECT_EQ(call("term_send", {{"sid", sid}, {"text", "sudo ls\x1b" "b"}, {"keys", {"ctrl-c"}}, {"wait", 0.2}})["ok"],
            true);
  (void)take_until(sid, "^C\n$ ");
  // The owner's keystrokes pass the same gate.
  conn->send_binary(input_frame(sid, "sudo ls\0"s));
  (void)take_until(sid, "^C\n$ ");
  const auto log = activity_log(*f.hand);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const ActivityEntry& e) {
    return e.by == "owner" && e.summary == "$ sudo ls" && !e.ok && e.error == "没有得到确认,已取消";
  }));
}

TEST_F(TermSessionTest, AskPolicyAsksForEveryLineEvenAnEmptyOne) {
  const std::uint32_t sid = open();
  set_policy(CommandPolicy::ask);
  f.hand->ui_attached = true;
  auto rx = f.hand->ui_events->subscribe();
  auto next_question = [&] {
    std::optional<ConfirmRequest> asked = wait_confirmation(rx);
    EXPECT_TRUE(asked.has_value());
    return asked.value_or(ConfirmRequest{});
  };
  const std::uint32_t id = send_call("term_send", {{"sid", sid}, {"enter", true}});
  ConfirmRequest q = next_question();
  EXPECT_EQ(q.command, "$");
  EXPECT_EQ(q.reason, "Tolvane要在终端里执行:你设置了每条命令都要确认");
  answer_confirm(*f.hand, q.id, true);
  EXPECT_EQ(result(id)["ok"], true);
  // The owner's keystrokes ask too, naming the page.
  conn->send_binary(input_frame(sid, "echo owner\r"));
  q = next_question();
  EXPECT_EQ(q.command, "$ echo owner");
  EXPECT_EQ(q.reason, "网页上要在终端里执行:你设置了每条命令都要确认");
  answer_confirm(*f.hand, q.id, true);
  (void)take_until(sid, "owner\nowner\n$ ");
}

TEST_F(TermSessionTest, PolicyOffCancelsLineEndsCtrlOIncluded) {
  const std::uint32_t sid = open();
  (void)run_line(sid, "raw", "RAW>");
  set_policy(CommandPolicy::off);
  (void)data("term_send", {{"sid", sid}, {"text", "ab"}, {"wait", 0.2}});
  for (const json& keys : {json{"ctrl-o"}, json{"enter"}}) {
    json r = call("term_send", {{"sid", sid}, {"text", "c"}, {"keys", keys}});
    EXPECT_EQ(r["code"], "denied");
    EXPECT_EQ(r["error"], "用户在「Tolvane助手」里关闭了运行命令");
  }
  EXPECT_EQ(dumped(sid, 6), "abc\x03" "c\x03");
}

TEST_F(TermSessionTest, OwnerKeystrokesArriveInOrderAndPassTheGate) {
  const std::uint32_t sid = open();
  (void)run_line(sid, "raw", "RAW>");
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string chunk = std::to_string(i) + ",";
    conn->send_binary(input_frame(sid, chunk));
    expected += chunk;
  }
  conn->send_binary(input_frame(sid, ""));         // an empty chunk writes nothing
  conn->send_binary(input_frame(sid + 50, "zz"));  // no such terminal
  conn->send_binary(std::string("\x03\0\0\0", 4));  // too short
  conn->send_binary(input_frame(sid, "\r"));       // a line end, checked and allowed under auto
  expected += "\r";
  EXPECT_EQ(dumped(sid, expected.size()), expected);

  // While paused, each chunk is dropped with an activity entry.
  ASSERT_TRUE(update_config(*f.hand, [](HandConfig& c) { c.paused = true; }));
  conn->send_binary(input_frame(sid, "p"));
  conn->send_binary(input_frame(sid, ""));
  auto paused_entries = [&] {
    const auto log = activity_log(*f.hand);
    return std::count_if(log.begin(), log.end(), [](const ActivityEntry& e) {
      return e.by == "owner" && e.op == "term_send" && e.summary == "(已暂停,输入被丢弃)" && !e.ok;
    });
  };
  EXPECT_TRUE(wait_until([&] { return paused_entries() == 2; }));
  ASSERT_TRUE(update_config(*f.hand, [](HandConfig& c) { c.paused = false; }));
  conn->send_binary(input_frame(sid, "q"));
  expected += "q";
  EXPECT_EQ(dumped(sid, expected.size()), expected);
}

// --- live views ---------------------------------------------------------------------------------------

TEST_F(TermSessionTest, WatchSendsThePictureThenTheOutputAsItComes) {
  if (!term::testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::uint32_t sid = open({{"rows", 40}, {"cols", 120}});
  (void)run_line(sid, "color", "green");
  conn->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(wait_until([&] { return !frames(sid).empty(); }));
  EXPECT_TRUE(frames(sid)[0].starts_with("\x1b")) << "the picture comes first";
  (void)run_line(sid, "echo live", "live\n$ ");
  // Watches again while dots stream in: each repaints, and the pictures and frames together must
  // leave exactly the dots there are. A chunk sent twice, or lost, moves every later dot.
  conn->send_binary(input_frame(sid, "dots 4000\r"));
  for (int i = 0; i < 25; ++i) {
    conn->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
    (void)call("term_list", json::object());
  }
  ASSERT_TRUE(wait_until(
      [&] { return data("term_read", {{"sid", sid}, {"wait", 0.7}})["screen"].get<std::string>().ends_with("$"); },
      std::chrono::seconds(30)));
  std::string replay;
  std::size_t pictures = 0;
  for (const std::string& fr : frames(sid)) {
    replay += fr;
    if (fr.starts_with("\x1b[r")) ++pictures;
  }
  EXPECT_GE(pictures, 2u);
  term::testing::Tmux tmux;
  const auto shown = tmux.run(replay, 40, 120);
  const std::string screen = data("term_read", {{"sid", sid}})["screen"];
  EXPECT_EQ(normalized(text::strip_escape_sequences(shown.text_joined)), normalized(screen));

  // Off: nothing more.
  conn->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", false}});
  (void)data("term_read", {{"sid", sid}});
  const std::size_t before = frames(sid).size();
  (void)run_line(sid, "echo quiet", "quiet\n$ ");
  EXPECT_EQ(frames(sid).size(), before);
}

TEST_F(TermSessionTest, WatchOfUnknownEndedAndPaused) {
  conn->send_json({{"t", "term_watch"}, {"sid", 77}, {"on", false}});
  ASSERT_TRUE(wait_until([&] { return !term_exits(77).empty(); }));
  EXPECT_EQ(term_exits(77)[0], (json{{"t", "term_exit"}, {"sid", 77}, {"code", nullptr}}));

  const std::uint32_t sid = open();
  (void)data("term_send", {{"sid", sid}, {"text", "exit 4\n"}, {"wait", 0.2}});
  ASSERT_TRUE(wait_until([&] { return !term_exits(sid).empty(); }));
  conn->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(wait_until([&] { return term_exits(sid).size() == 2; }));
  EXPECT_EQ(frames(sid).size(), 1u) << "the last screen of an ended terminal";
  EXPECT_EQ(term_exits(sid)[1]["code"], 4);

  // Paused: the flag is set, the picture waits for the end of the pause.
  const std::uint32_t live = open();
  ASSERT_TRUE(update_config(*f.hand, [](HandConfig& c) { c.paused = true; }));
  conn->send_json({{"t", "term_watch"}, {"sid", live}, {"on", true}});
  (void)call("term_list", json::object());  // the watch is handled in order before this call
  EXPECT_TRUE(frames(live).empty());
  ASSERT_TRUE(update_config(*f.hand, [](HandConfig& c) { c.paused = false; }));
  EXPECT_TRUE(wait_until([&] { return frames(live).size() == 1; }));
  EXPECT_EQ(frames(sid).size(), 2u) << "watched ended terminals are repainted too";
}

TEST_F(TermSessionTest, ResizeClampsAndTheRedrawLandsInTheNewSize) {
  const std::uint32_t sid = open();
  conn->send_json({{"t", "term_resize"}, {"sid", sid}, {"cols", 1000}, {"rows", 2}});
  ASSERT_TRUE(wait_until(
      [&] { return data("term_read", {{"sid", sid}})["size"] == json{{"rows", 5}, {"cols", 400}}; }));
  conn->send_json({{"t", "term_resize"}, {"sid", sid}, {"cols", "100"}});
  ASSERT_TRUE(wait_until(
      [&] { return data("term_read", {{"sid", sid}})["size"] == json{{"rows", 24}, {"cols", 80}}; }));
  (void)run_line(sid, "size", "24x80");

  (void)run_line(sid, "winch", "SIZE");
  conn->send_json({{"t", "term_resize"}, {"sid", sid}, {"cols", 60}, {"rows", 10}});
  ASSERT_TRUE(wait_until([&] {
    const std::string screen = data("term_read", {{"sid", sid}, {"wait", 0.3}})["screen"];
    return screen.ends_with("SIZE 10x60") && std::count(screen.begin(), screen.end(), '\n') == 9;
  })) << data("term_read", {{"sid", sid}})["screen"];
  (void)data("term_send", {{"sid", sid}, {"text", "q"}, {"enter", true}, {"wait", 0.2}});
}

}  // namespace
}  // namespace tolvane::tunnel
