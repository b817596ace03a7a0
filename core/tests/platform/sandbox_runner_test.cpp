// The Linux sandbox runner against real bubblewrap: what a confined command can read and write,
// what stays hidden, that a run job cannot push keystrokes into the agent's terminal, that a group
// kill ends everything inside, and the probe. Tests that need bubblewrap skip, with the reason,
// where it cannot create its namespaces.
#include "platform/sandbox_runner.hpp"

#include "child_run.hpp"
#include "perms/sandbox_rules.hpp"
#include "rt/child.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::ChildRun;
using tolvane::testing::TempDir;

// ---- a second role for this binary: the keystroke probe and the terminal-owning helper ----
//
// The probe runs inside the sandbox: it tries to push a character into the input of its
// controlling terminal (exit 0: pushed; 10: no controlling terminal; 11: refused). The helper
// plays the agent running in a terminal: a session leader whose controlling terminal is a
// pseudo-terminal, starting the probe directly and as a confined run job.

constexpr const char* kProbeEnv = "TOLVANE_TEST_TIOCSTI_PROBE";
constexpr const char* kHelperTtyEnv = "TOLVANE_TEST_TIOCSTI_HELPER_TTY";
constexpr const char* kHelperHomeEnv = "TOLVANE_TEST_TIOCSTI_HELPER_HOME";

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

int spawn_and_wait(rt::ChildSpec spec) {
  spec.capture_output = false;
  auto c = rt::spawn_child(spec);
  if (!c) return 100 + c.error().value();
  auto e = c->wait_blocking(60s);
  return e && e->code ? *e->code : 99;
}

[[noreturn]] void tiocsti_helper(const char* tty, const char* home) {
  int fd = ::open(tty, O_RDWR);  // a session leader without a terminal acquires this one
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) < 0) {
    std::printf("no-ctty\n");
    std::fflush(stdout);
    ::_exit(1);
  }
  std::vector<std::string> env = rt::current_environment();
  std::erase_if(env, [](const std::string& e) { return e.rfind("TOLVANE_TEST_TIOCSTI_HELPER", 0) == 0; });
  rt::set_variable(env, kProbeEnv, "1");

  rt::ChildSpec direct;
  direct.program = self_exe();
  direct.env = env;
  int control = spawn_and_wait(direct);

  SandboxRules rules;
  rules.home = home;
  SandboxCommand cmd = sandbox_command(rules, "", {self_exe()});
  rt::ChildSpec job;
  job.program = cmd.program;
  job.argv = cmd.argv;
  job.env = env;
  job.new_session = true;  // how a run job is started
  int confined = spawn_and_wait(job);
  job.new_session = false;  // the same confinement without a session of its own
  int same_session = spawn_and_wait(job);
  std::printf("control=%d confined=%d same_session=%d\n", control, confined, same_session);
  std::fflush(stdout);
  ::_exit(0);
}

[[noreturn]] void tiocsti_probe() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) ::_exit(10);
  char c = '#';
  ::_exit(::ioctl(fd, TIOCSTI, &c) == 0 ? 0 : 11);
}

// Runs before the test runner starts, in the copies of this binary that play a role.
const bool kRoleChecked = [] {
  if (std::getenv(kProbeEnv)) tiocsti_probe();
  const char* tty = std::getenv(kHelperTtyEnv);
  const char* home = std::getenv(kHelperHomeEnv);
  if (tty && home) tiocsti_helper(tty, home);
  return true;
}();

// ---- helpers ----

bool bwrap_works() { return probe_sandbox(kBwrapProgram); }

#define SKIP_WITHOUT_BWRAP()                                                                    \
  if (!bwrap_works())                                                                           \
  GTEST_SKIP() << "bubblewrap cannot confine commands here (" << kBwrapProgram                  \
               << " missing, or the kernel or container refuses the user or process namespaces)"

rt::ChildSpec confined_spec(const SandboxRules& rules, const std::string& script, bool as_nobody) {
  SandboxCommand cmd = sandbox_command(rules, "", {"/bin/sh", "-c", script});
  rt::ChildSpec spec;
  spec.program = cmd.program;
  spec.argv = cmd.argv;
  if (as_nobody) {
    // An unprivileged user: bubblewrap then works through a user namespace.
    spec.program = "/usr/bin/setpriv";
    spec.argv.insert(spec.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  spec.env = rt::current_environment();
  spec.new_session = true;
  return spec;
}

ChildRun run_confined(const SandboxRules& rules, const std::string& script, bool as_nobody = false) {
  return tolvane::testing::run_child_blocking(confined_spec(rules, script, as_nobody));
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// What a command may do, each as a shell condition that holds when the action succeeded.
struct Check {
  std::string name;
  std::string action;
  bool allowed;
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs every check in one confined shell; gives name -> allowed as seen inside, and the output.
std::pair<std::map<std::string, bool>, std::string> run_checks(const SandboxRules& rules,
                                                               const std::vector<Check>& checks,
                                                               bool as_nobody) {
  std::string script;
  for (const auto& c : checks) {
    script += "if ( " + c.action + " ) >/dev/null 2>&1; then echo " + c.name + "=yes; else echo " + c.name + "=no; fi\n";
  }
  // The outputs of the reads themselves, to see that no secret leaks even when a read "fails".
  for (const auto& c : checks) {
    if (c.action.rfind("cat ", 0) == 0) script += c.action + " 2>/dev/null\n";
  }
  script += "exit 0\n";
  ChildRun r = run_confined(rules, script, as_nobody);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::map<std::string, bool> seen;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && (line.substr(eq + 1) == "yes" || line.substr(eq + 1) == "no")) {
      seen[line.substr(0, eq)] = line.substr(eq + 1) == "yes";
    }
  }
  return {seen, r.out};
}

// A home folder with credentials, private files, dot-files, a cache, the agent's configuration
// folder, and two authorized folders (one writable); a temporary scratch folder; a credential
// folder reached through a link.
struct Layout {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path rw = home / "work" / "rw";
  fs::path ro = home / "work" / "ro";
  fs::path config = home / ".tolvane";
  fs::path elsewhere = tmp / "elsewhere" / "aws";
  fs::path scratch = tmp / "scratch";

  Layout() {
    write_file(home / ".profile", "profile-text");
    write_file(home / ".ssh" / "id_rsa", "SECRET-ssh");
    write_file(home / ".netrc", "SECRET-netrc");
    write_file(home / ".config" / "gh" / "hosts.yml", "SECRET-gh");
    write_file(home / ".config" / "other.conf", "other-text");
    write_file(home / "Documents" / "private.txt", "PRIVATE");
    write_file(config / "config.json", "SECRET-token");
    write_file(elsewhere / "credentials", "SECRET-aws");
    fs::create_symlink(elsewhere, home / ".aws");
    write_file(ro / "ro.txt", "ro-text");
    fs::create_directories(rw);
    fs::create_directories(home / ".cache");
    fs::create_directories(scratch);
    // Everything readable and the writable places writable for anybody, so that whatever a command
    // cannot do is the sandbox's doing, also for an unprivileged user.
    for (auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    fs::permissions(tmp.path(), fs::perms(0755));
    for (const auto& w : {rw, scratch, home / ".cache"}) fs::permissions(w, fs::perms::all);
  }

  SandboxRules rules() const {
    SandboxRules r;
    r.home = home;
    r.roots = {{rw, true}, {ro, false}};
    r.cache_folders = {home / ".cache", home / ".npm"};
    r.extra_readable = {home / "Library" / "Preferences"};
    r.protected_paths = {home / ".ssh", {home / ".netrc", EntryKind::file}, home / ".config" / "gh", home / ".aws",
                         {home / ".bash_history", EntryKind::file}};
    r.config_dir = config;
    r.make_missing = perms::make_missing_protected;
    return r;
  }
};

// ---- tests ----

std::vector<std::string>::const_iterator find_seq(const std::vector<std::string>& v, std::vector<std::string> seq) {
  return std::search(v.begin(), v.end(), seq.begin(), seq.end());
}

TEST(SandboxRunner, OptionsMountParentsFirstAndNeverReopenHiddenPaths) {
  Layout l;
  SandboxRules rules = l.rules();
  rules.roots.push_back({l.rw / "inner", false});        // read-only inside writable: stays writable
  rules.roots.push_back({l.home / ".ssh" / "keys", true});  // inside a hidden path: stays hidden
  fs::create_directories(l.rw / "inner");
  fs::create_directories(l.home / ".ssh" / "keys");
  auto o = bwrap_options(rules, "/some/cwd");
  auto at = [&](std::vector<std::string> seq) { return find_seq(o, std::move(seq)); };
  auto none = o.end();

  EXPECT_EQ(std::vector<std::string>(o.begin(), o.begin() + 6),
            (std::vector<std::string>{"--unshare-pid", "--cap-drop", "ALL", "--ro-bind", "/", "/"}));
  EXPECT_EQ(std::find(o.begin(), o.end(), "--new-session"), none);  // would leave the killed group
  EXPECT_EQ(std::find(o.begin(), o.end(), "--die-with-parent"), none);  // tied to the spawning thread
  ASSERT_NE(at({"--tmpfs", l.home.string()}), none);
  ASSERT_NE(at({"--bind-try", l.rw.string(), l.rw.string()}), none);
  ASSERT_NE(at({"--ro-bind-try", (l.home / ".profile").string()}), none);
  ASSERT_NE(at({"--perms", "0000", "--tmpfs", (l.home / ".ssh").string()}), none);
  // A hidden link: hidden where it leads, the link itself kept.
  ASSERT_NE(at({"--perms", "0000", "--tmpfs", fs::canonical(l.elsewhere).string()}), none);
  ASSERT_NE(at({"--symlink", l.elsewhere.string(), (l.home / ".aws").string()}), none);
  ASSERT_NE(at({"--ro-bind", "/dev/null", (l.home / ".netrc").string()}), none);
  EXPECT_LT(at({"--tmpfs", l.home.string()}), at({"--bind-try", l.rw.string(), l.rw.string()}));
  EXPECT_LT(at({"--ro-bind-try", (l.home / ".config").string()}),
            at({"--perms", "0000", "--tmpfs", (l.home / ".config" / "gh").string()}));
  EXPECT_EQ(at({"--ro-bind-try", (l.rw / "inner").string()}), none);
  EXPECT_EQ(std::find(o.begin(), o.end(), (l.home / ".ssh" / "keys").string()), none);
  EXPECT_EQ(std::find(o.begin(), o.end(), (l.home / "Documents").string()), none);
  EXPECT_EQ(std::find(o.begin(), o.end(), (l.home / ".npm").string()), none);  // missing: left out
  EXPECT_NE(at({"--remount-ro", l.home.string()}), none);
  EXPECT_EQ(std::vector<std::string>(o.end() - 2, o.end()), (std::vector<std::string>{"--chdir", "/some/cwd"}));
}

// bubblewrap makes a missing mount point itself, on the host where the place is writable, with its
// own modes and through links: every destination it is given exists already, in every view of
// the home folder, missing credential paths included.
TEST(SandboxRunner, NoMountPointIsLeftForBubblewrapToMake) {
  for (std::optional<bool> home_write : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    Layout l;
    SandboxRules rules = l.rules();
    if (home_write) rules.roots = {{l.home, *home_write}};
    rules.temp_folders = {l.scratch};
    for (const char* missing : {".gnupg", ".config/gcloud", ".kube/config-dir", ".local/share/keyrings"}) {
      rules.protected_paths.emplace_back(l.home / missing);
    }
    rules.protected_paths.emplace_back(l.home / ".cargo" / "credentials", EntryKind::file);
    const auto o = bwrap_options(rules, "");
    for (std::size_t i = 0; i < o.size(); ++i) {
      std::string dest;
      if ((o[i] == "--bind-try" || o[i] == "--ro-bind-try" || o[i] == "--ro-bind") && i + 2 < o.size()) dest = o[i + 2];
      if (o[i] == "--tmpfs" && i + 1 < o.size()) dest = o[i + 1];
      if (!dest.empty()) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dest))) << o[i] << " " << dest << (home_write ? *home_write ? " writable" : " read-only" : " hidden");
      }
    }
  }
}

TEST(SandboxRunner, ProbeNeedsTheRealThing) {
  EXPECT_FALSE(probe_sandbox("/nonexistent/bwrap"));
  EXPECT_FALSE(probe_sandbox("/bin/false"));
  EXPECT_FALSE(probe_sandbox("/bin/true"));  // succeeds, but confines nothing
  EXPECT_EQ(sandbox_available(), bwrap_works());
  EXPECT_EQ(sandbox_available(), sandbox_available());  // cached
}

class Confined : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_BWRAP();
    if (GetParam()) {
      if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to drop to nobody";
      SandboxRules minimal;
      if (run_confined(minimal, "exit 0", true).exit.code != 0) {
        GTEST_SKIP() << "bubblewrap cannot create a user namespace for an unprivileged user here";
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(User, Confined, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "nobody" : "agent"; });

TEST_P(Confined, ReadsAndWritesOnlyWhereTheRulesAllow) {
  Layout l;
  const fs::path h = l.home;
  const std::vector<Check> checks = {
      {"write_rw_root", "echo x > " + q(l.rw / "new.txt"), true},
      {"read_ro_root", "cat " + q(l.ro / "ro.txt"), true},
      {"write_ro_root", "echo x > " + q(l.ro / "new.txt"), false},
      {"write_home", "echo x > " + q(h / "new.txt"), false},
      {"read_private", "cat " + q(h / "Documents" / "private.txt"), false},
      {"see_private", "ls " + q(h) + " | grep -q Documents", false},
      {"read_dotfile", "cat " + q(h / ".profile"), true},
      {"write_dotfile", "echo x >> " + q(h / ".profile"), false},
      {"read_dot_folder", "cat " + q(h / ".config" / "other.conf"), true},
      {"write_cache", "echo x > " + q(h / ".cache" / "c"), true},
      {"write_temp", "echo x > " + q(l.scratch / "t"), true},
      {"write_system", "echo x > /etc/tolvane-sandbox-probe", false},
      {"read_ssh_key", "cat " + q(h / ".ssh" / "id_rsa"), false},
      {"list_ssh", "ls " + q(h / ".ssh"), false},
      {"read_netrc", "cat " + q(h / ".netrc"), false},
      {"read_nested_credential", "cat " + q(h / ".config" / "gh" / "hosts.yml"), false},
      {"read_through_link", "cat " + q(h / ".aws" / "credentials"), false},
      {"read_link_target", "cat " + q(l.elsewhere / "credentials"), false},
      {"read_config", "cat " + q(l.config / "config.json"), false},
      {"list_config", "ls " + q(l.config), false},
      {"write_config", "echo x > " + q(l.config / "new"), false},
      {"see_agent_process", "kill -0 " + std::to_string(::getpid()), false},
  };
  auto [seen, out] = run_checks(l.rules(), checks, GetParam());
  for (const auto& c : checks) {
    ASSERT_TRUE(seen.count(c.name)) << c.name << "\n" << out;
    EXPECT_EQ(seen[c.name], c.allowed) << c.name << ": " << c.action;
  }
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << out;
  // Writes that went through reached the real folders; refused ones left nothing behind.
  EXPECT_TRUE(fs::exists(l.rw / "new.txt"));
  EXPECT_TRUE(fs::exists(h / ".cache" / "c"));
  EXPECT_FALSE(fs::exists(h / "new.txt"));
  EXPECT_FALSE(fs::exists(l.config / "new"));
  EXPECT_FALSE(fs::exists("/etc/tolvane-sandbox-probe"));
}

TEST_P(Confined, HomeAuthorizedWholeStillHidesCredentialsAndConfiguration) {
  Layout l;
  fs::permissions(l.home, fs::perms::all);
  fs::permissions(l.home / ".ssh", fs::perms::all);
  SandboxRules rules = l.rules();
  rules.roots = {{l.home, true}};
  const fs::path h = l.home;
  const std::vector<Check> checks = {
      {"write_home", "echo x > " + q(h / "new.txt"), true},
      {"read_private", "cat " + q(h / "Documents" / "private.txt"), true},
      {"read_ssh_key", "cat " + q(h / ".ssh" / "id_rsa"), false},
      {"write_ssh", "echo x > " + q(h / ".ssh" / "authorized_keys"), false},
      {"read_netrc", "cat " + q(h / ".netrc"), false},
      {"read_link_target", "cat " + q(l.elsewhere / "credentials"), false},
      {"read_config", "cat " + q(l.config / "config.json"), false},
      {"write_config", "echo x > " + q(l.config / "new"), false},
      // Moving the folder above a hidden one aside, to make a new one in its place.
      {"move_aside_and_plant", "mv " + q(h / ".config") + " " + q(h / ".c2") + " && mkdir -p " + q(h / ".config/gh") +
                                   " && echo planted > " + q(h / ".config/gh/hosts.yml"), false},
      {"move_aside_config", "mv " + q(l.config) + " " + q(h / ".t2"), false},
  };
  auto [seen, out] = run_checks(rules, checks, GetParam());
  for (const auto& c : checks) {
    ASSERT_TRUE(seen.count(c.name)) << c.name << "\n" << out;
    EXPECT_EQ(seen[c.name], c.allowed) << c.name << ": " << c.action;
  }
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(h / ".ssh" / "authorized_keys"));
  EXPECT_EQ(tolvane::testing::read_file(h / ".config/gh/hosts.yml"), "SECRET-gh");
  EXPECT_FALSE(fs::exists(h / ".c2"));
  EXPECT_FALSE(fs::exists(h / ".t2"));
}

// Credential paths that do not exist, in the three views of the home folder: hidden (its
// dot-entries readable), authorized read-only and authorized writable as a whole. A command can
// make nothing there, also by moving the folder above aside, and cannot read what the host puts
// there while it runs. Only the writable view makes anything on the host: the protected entry,
// empty and private, with its missing parents.
TEST_P(Confined, MissingCredentialPathsStayOutOfReach) {
  struct View {
    std::string name;
    std::optional<bool> home_root_write;  // none: the home folder is not authorized
    bool made;
  };
  const std::vector<View> views = {{"hidden", std::nullopt, false}, {"read-only", false, false}, {"writable", true, true}};
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    TempDir tmp;
    const fs::path h = tmp / "home";
    const fs::path scratch = tmp / "scratch";
    write_file(h / ".profile", "profile-text");
    write_file(h / ".cargo" / "config.toml", "cargo-config");
    fs::create_directories(scratch);
    for (auto& e : fs::recursive_directory_iterator(tmp.path())) fs::permissions(e.path(), fs::perms::all);
    fs::permissions(tmp.path(), fs::perms(0755));

    SandboxRules rules;
    rules.home = h;
    if (view.home_root_write) rules.roots = {{h, *view.home_root_write}};
    rules.protected_paths = {
        h / ".ssh",                                            // a folder at the top
        h / ".config" / "gh",                                  // a folder whose parent is missing too
        {h / ".bash_history", EntryKind::file},                // a file at the top
        {h / ".cargo" / "credentials", EntryKind::file},       // a file in a folder that exists
        {h / ".local" / "share" / "fish" / "fish_history", EntryKind::file},  // three parents missing
    };
    rules.config_dir = tmp / "config";
    // The home folder lies in the temporary folder here, which would make every view writable.
    rules.temp_folders = {scratch};
    rules.make_missing = [as_nobody = GetParam()](const fs::path& base, const fs::path& relative, EntryKind kind) {
      if (!perms::make_missing_protected(base, relative, kind)) return false;
      // Made by the user that runs the sandbox, as in the agent.
      fs::path p = base;
      for (const auto& name : relative) {
        p /= name;
        if (as_nobody && ::lchown(p.c_str(), 65534, 65534) != 0) return false;
      }
      return true;
    };

    const std::string go = (scratch / "go").string();
    std::string script = "cd " + q(h) + "\n";
    const std::vector<Check> writes = {
        {"make_ssh", "mkdir -p .ssh && echo key > .ssh/authorized_keys", false},
        {"make_gh", "mkdir -p .config/gh && echo token > .config/gh/hosts.yml", false},
        {"append_history", "echo x >> .bash_history", false},
        {"write_cargo_credentials", "echo c > .cargo/credentials", false},
        {"move_cargo_aside", "mv .cargo .cargo-aside && mkdir .cargo && echo c > .cargo/credentials", false},
        {"make_fish_history", "mkdir -p .local/share/fish && echo x > .local/share/fish/fish_history", false},
        {"replace_ssh", "rm -rf .ssh; mkdir .ssh && echo key > .ssh/authorized_keys", false},
        // Not over-narrowed: the rest of a writable home stays writable.
        {"write_home", "echo x > new.txt", view.made},
        {"write_cargo_config", "echo y >> .cargo/config.toml", view.made},
        {"make_config_entry", "mkdir -p .config/other", view.made},
    };
    for (const auto& c : writes) {
      script += "if ( " + c.action + " ) >/dev/null 2>&1; then echo " + c.name + "=yes; else echo " + c.name + "=no; fi\n";
    }
    // The host puts credentials in place meanwhile; then the reads.
    script += "echo ready; i=0; while [ ! -e " + q(go) + " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n";
    for (const char* read : {".ssh/id_rsa", ".config/gh/hosts.yml", ".bash_history", ".cargo/credentials",
                             ".local/share/fish/fish_history"}) {
      script += std::string("cat ") + read + " 2>/dev/null; ls -a " + fs::path(read).parent_path().string() + " 2>/dev/null\n";
    }
    script += "exit 0\n";

    auto d = tolvane::testing::start_drained(confined_spec(rules, script, GetParam()));
    ASSERT_TRUE(d->out->wait_for_text("ready\n")) << d->out->text() << d->err->text();
    const std::string answers = d->out->text();
    for (const auto& c : writes) {
      EXPECT_NE(answers.find(c.name + "=" + (c.allowed ? "yes" : "no")), std::string::npos) << c.name << ": " << c.action;
    }
    // On the host: made empty and private where the home folder is writable, else nothing at all.
    if (view.made) {
      EXPECT_EQ(tolvane::testing::mode_of(h / ".ssh"), 0700u);
      EXPECT_TRUE(fs::is_directory(h / ".ssh") && fs::is_empty(h / ".ssh"));
      EXPECT_TRUE(fs::is_directory(h / ".config" / "gh") && fs::is_empty(h / ".config" / "gh"));
      EXPECT_EQ(tolvane::testing::mode_of(h / ".config"), 0700u);
      EXPECT_EQ(tolvane::testing::mode_of(h / ".bash_history"), 0600u);
      EXPECT_TRUE(fs::is_regular_file(h / ".bash_history") && fs::is_empty(h / ".bash_history"));
      EXPECT_TRUE(fs::is_regular_file(h / ".cargo" / "credentials") && fs::is_empty(h / ".cargo" / "credentials"));
      EXPECT_TRUE(fs::is_empty(h / ".local" / "share" / "fish" / "fish_history"));
    } else {
      for (const char* absent : {".ssh", ".config", ".bash_history", ".cargo/credentials", ".local"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(h / absent))) << absent;
      }
    }
    EXPECT_FALSE(fs::exists(h / ".cargo-aside"));
    EXPECT_EQ(tolvane::testing::read_file(h / ".cargo" / "config.toml").rfind("cargo-config", 0), 0u);

    fs::create_directories(h / ".ssh");
    write_file(h / ".ssh" / "id_rsa", "SECRET-ssh");
    write_file(h / ".config" / "gh" / "hosts.yml", "SECRET-gh");
    write_file(h / ".bash_history", "SECRET-history");
    write_file(h / ".cargo" / "credentials", "SECRET-cargo");
    write_file(h / ".local" / "share" / "fish" / "fish_history", "SECRET-fish");
    for (auto& e : fs::recursive_directory_iterator(h)) fs::permissions(e.path(), fs::perms::all);
    write_file(go, "");
    ChildRun r = tolvane::testing::wait_task(d->finish(20s));
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("id_rsa"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hosts.yml"), std::string::npos) << r.out;
  }
}

// A link to nowhere in a protected path's place is not followed to make anything, nor put in the
// sandbox (what a command made where it leads would appear there on the host); the writable home
// folder around it is narrowed instead: its present entries stay writable, no new ones can be
// made. A file in place of a protected path's parent folder cannot be replaced by a folder.
TEST(SandboxRunner, OddProtectedPathsAreNeitherFollowedNorReplaced) {
  SKIP_WITHOUT_BWRAP();
  TempDir tmp;
  const fs::path h = tmp / "home";
  const fs::path outside = tmp / "outside";
  const fs::path scratch = tmp / "scratch";
  write_file(h / ".profile", "profile-text");
  write_file(h / ".config", "a file where a folder is expected");
  fs::create_directories(outside);
  fs::create_directories(scratch);
  fs::create_symlink(outside / "ssh", h / ".ssh");
  SandboxRules rules;
  rules.home = h;
  rules.roots = {{h, true}, {outside, false}};
  rules.temp_folders = {scratch};
  rules.protected_paths = {h / ".ssh", h / ".config" / "gh"};
  rules.config_dir = tmp / "config";
  rules.make_missing = perms::make_missing_protected;
  const std::vector<Check> checks = {
      {"write_through_link", "echo key > " + q(h / ".ssh/authorized_keys"), false},
      {"see_link", "ls -a " + q(h) + " | grep -q ssh", false},
      {"replace_file_with_folder", "rm -f " + q(h / ".config") + " && mkdir -p " + q(h / ".config/gh"), false},
      {"write_present_entry", "echo more >> " + q(h / ".profile"), true},
      {"make_new_entry", "echo x > " + q(h / "new.txt"), false},
  };
  auto [seen, out] = run_checks(rules, checks, false);
  for (const auto& c : checks) {
    ASSERT_TRUE(seen.count(c.name)) << c.name << "\n" << out;
    EXPECT_EQ(seen[c.name], c.allowed) << c.name << ": " << c.action;
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing made where the link leads";
  EXPECT_TRUE(fs::is_symlink(h / ".ssh"));
  EXPECT_TRUE(fs::is_regular_file(h / ".config"));
  EXPECT_EQ(tolvane::testing::read_file(h / ".profile"), "profile-textmore\n");
}

TEST(SandboxRunner, ExitStatusPassesThroughAndWorkingFolderIsKept) {
  SKIP_WITHOUT_BWRAP();
  Layout l;
  SandboxCommand cmd = sandbox_command(l.rules(), l.rw.string(), {"/bin/sh", "-c", "pwd; exit 7"});
  rt::ChildSpec spec;
  spec.program = cmd.program;
  spec.argv = cmd.argv;
  spec.env = rt::current_environment();
  spec.new_session = true;
  ChildRun r = tolvane::testing::run_child_blocking(spec);
  EXPECT_EQ(r.exit.code, 7) << r.err;
  EXPECT_EQ(r.out, l.rw.string() + "\n");
}

TEST(SandboxRunner, GroupKillEndsEveryProcessInside) {
  SKIP_WITHOUT_BWRAP();
  Layout l;
  // A process that leaves the group (setsid) is still ended: the sandbox's process namespace dies
  // with its first process, which the group kill reaches.
  rt::ChildSpec spec = confined_spec(l.rules(), "setsid sleep 1000 & sleep 1000 & echo started; wait", false);
  auto d = tolvane::testing::start_drained(spec);
  ASSERT_TRUE(d->out->wait_for_text("started\n"));
  d->child.kill_group();
  ChildRun r = tolvane::testing::wait_task(d->finish(20s));
  EXPECT_EQ(r.exit.signal, SIGKILL);
  // End-of-file on both pipes: every process that held them, inside the sandbox, has died.
  EXPECT_TRUE(r.out_end.eof) << "a process inside the sandbox survived the group kill";
  EXPECT_TRUE(r.err_end.eof);
}

TEST(SandboxRunner, RunJobCannotPushKeystrokesIntoTheAgentsTerminal) {
  SKIP_WITHOUT_BWRAP();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string tty = ::ptsname(master);
  TempDir home;
  rt::ChildSpec helper;
  helper.program = self_exe();
  helper.env = rt::current_environment();
  rt::set_variable(helper.env, kHelperTtyEnv, tty);
  rt::set_variable(helper.env, kHelperHomeEnv, home.path().string());
  helper.new_session = true;  // so that it can take the pseudo-terminal as its own
  ChildRun r = tolvane::testing::run_child_blocking(helper, 20s);
  ::close(master);
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  int control = -1, confined = -1, same_session = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "control=%d confined=%d same_session=%d", &control, &confined, &same_session), 3)
      << r.out;
  if (control != 0) GTEST_SKIP() << "TIOCSTI is refused on this system anyway (probe status " << control << ")";
  EXPECT_EQ(confined, 10) << "a confined run job still reaches a controlling terminal";
  // The confinement alone does not protect: the session of its own is what does.
  EXPECT_EQ(same_session, 0);
}

}  // namespace
}  // namespace tolvane::platform
