// The bubblewrap argument list: every rule becomes one mount, applied parent before child, so that
// a rule on a deeper path overrides the rule around it, the way later rules override earlier ones
// in the profile. Where that order would differ from the profile's, a rule is dropped instead:
// nothing is exposed inside a hidden path, and a read-only exposure inside a writable area would
// only narrow it.
//
// A protected path that does not exist still needs a mount point, and bubblewrap makes a missing
// mount point itself, on the host when the place is writable (with its own modes, and following
// links). So a missing protected path is settled here before any mount names it: made on the host
// through `make_missing` where a command could make it anyway (a writable place), or, where a
// command could only read, left missing behind a narrowed folder above it, which cannot gain new
// entries inside.
#include "platform/sandbox_runner.hpp"

#include "rt/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace tolvane::platform {
namespace fs = std::filesystem;

namespace {

// The probe's inner status when the root is read-only inside.
constexpr int kProbeStatus = 73;

// Ordered by precedence: of two rules on the same path the higher one is kept. `narrowed` replaces
// a folder with an empty read-only one into which its present entries are put back one by one;
// `hide_home` does the same for the home folder with its dot-entries only. `pin` only marks a path
// that must be a mount point of its own where it is writable (see Plan::pin).
enum class Mode { pin = 0, hide_home = 1, read = 2, link = 3, write = 4, narrowed = 5, hidden = 6 };

struct Rule {
  std::string path;
  Mode mode;
  std::string link_target;  // link: the symbolic link's own text
  std::size_t depth = 0;    // path components
};

// An absolute path without "." / ".." components or a trailing separator; empty when `p` is not
// absolute.
std::string clean(const fs::path& p) {
  if (!p.is_absolute()) return {};
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::size_t depth_of(const std::string& s) {
  return s == "/" ? 0 : static_cast<std::size_t>(std::count(s.begin(), s.end(), '/'));
}

// `p` is `base` or lies below it.
bool inside(const std::string& p, const std::string& base) {
  if (base == "/") return true;
  return p.size() >= base.size() && p.compare(0, base.size(), base) == 0 &&
         (p.size() == base.size() || p[base.size()] == '/');
}

// The real path when it exists (see Plan::add), else the clean one.
std::string real_path(const fs::path& p) {
  std::string c = clean(p);
  if (c.empty()) return c;
  std::error_code ec;
  fs::path real = fs::canonical(c, ec);
  return ec ? c : clean(real);
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The folder holding the clean absolute path `p` ("/" for "/" itself).
std::string parent_of(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// What holds below a rule once bubblewrap has applied it.
Mode in_force_below(Mode m) { return m == Mode::link ? Mode::read : m; }

// Whether a rule changes anything inside what holds around it: nothing is exposed inside a hidden
// path, and exposing read-only or writable what already is would only narrow or repeat it.
bool takes_effect(Mode m, Mode around) {
  if (around == Mode::hidden || m == Mode::pin) return false;
  if (m == Mode::read) return around != Mode::read && around != Mode::write;
  if (m == Mode::write) return around != Mode::write;
  return true;
}

class Plan {
 public:
  void add(const fs::path& path, Mode mode, std::string link_target = {}) {
    std::string p = clean(path);
    if (p.empty()) return;
    // bubblewrap resolves a destination's links against the host's root, not the sandbox's, and
    // fails on them: every mount goes to the real path, and a link leads there in the sandbox as
    // on the host. A link of the home folder is itself the destination of its rule.
    if (mode != Mode::link) p = real_path(p);
    // The sandbox's own devices and processes are not the host's; nothing is mounted into them.
    if (inside(p, "/dev") || inside(p, "/proc")) return;
    auto it = rules_.find(p);
    if (it != rules_.end() && it->second.mode >= mode) return;
    rules_[p] = Rule{p, mode, std::move(link_target), depth_of(p)};
  }

  // A hidden path is hidden where its links lead (see `add`), so the credentials stay out of
  // reach under their real name too. False, and nothing added, when it does not exist: a mount on
  // it would make bubblewrap create it (see protect_missing).
  bool hide(const fs::path& path) {
    std::string p = clean(path);
    if (p.empty() || !exists(p)) return false;
    add(p, Mode::hidden);
    return true;
  }

  void drop(const std::string& path) { rules_.erase(path); }

  // Makes the real path `p` a mount point of its own wherever it lies in a writable area, with the
  // same access: a mount point cannot be renamed or removed. A folder above a hidden path is pinned
  // so that a command cannot move it aside, with the hidden path inside, and make a new one in its
  // place that the host then takes for the real thing (a planted key, configuration or history).
  void pin(const std::string& p) {
    if (p == "/" || inside(p, "/dev") || inside(p, "/proc")) return;
    pinned_.insert(p);
    if (!rules_.count(p)) rules_[p] = Rule{p, Mode::pin, {}, depth_of(p)};
  }

  // Pins every folder above the paths that a tmpfs or a bind hides or narrows, and above the pinned
  // ones.
  void pin_above_sealed() {
    std::vector<std::string> sealed(pinned_.begin(), pinned_.end());
    for (const auto& [p, r] : rules_) {
      if (r.mode == Mode::hidden || r.mode == Mode::narrowed || r.mode == Mode::hide_home) sealed.push_back(p);
    }
    std::set<std::string> done;
    for (const auto& p : sealed) {
      for (std::string q = parent_of(p); q != "/" && done.insert(q).second; q = parent_of(q)) pin(q);
    }
  }

  // One more entry put back one by one; false once kMaxExposedEntries have been.
  bool take_entry() {
    if (exposed_ >= kMaxExposedEntries) return false;
    ++exposed_;
    return true;
  }

  // What holds at the clean path `p` once every rule is applied: the effect of the deepest rule
  // around it (or on it) that takes effect; the system's read-only view where none does.
  Mode mode_at(const std::string& p) const {
    std::vector<const Rule*> chain;  // the rules on `p` and its ancestors, deepest first
    for (std::string q = p;; q = parent_of(q)) {
      if (auto it = rules_.find(q); it != rules_.end()) chain.push_back(&it->second);
      if (q == "/") break;
    }
    Mode held = Mode::read;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (takes_effect((*it)->mode, held)) held = in_force_below((*it)->mode);
    }
    return held;
  }

  std::vector<std::string> options(const std::string& cwd) const {
    std::vector<const Rule*> order;
    order.reserve(rules_.size());
    for (const auto& [p, r] : rules_) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const Rule* a, const Rule* b) { return a->depth < b->depth; });

    std::vector<std::string> out = {"--unshare-pid", "--cap-drop", "ALL", "--ro-bind", "/", "/"};
    std::map<std::string, Mode> applied;  // emitted rules -> what holds below them
    // What holds around `p`: the deepest emitted rule strictly above it, else the system.
    auto around = [&applied](const std::string& p) {
      for (std::string q = p; q != "/";) {
        q = parent_of(q);
        if (auto it = applied.find(q); it != applied.end()) return it->second;
      }
      return Mode::read;
    };
    std::vector<std::string> make_read_only;  // tmpfs mounts, made read-only at the end
    bool devices = false;
    auto add_devices = [&] {
      // After a rule on "/" itself, which would cover them.
      out.insert(out.end(), {"--dev", "/dev", "--proc", "/proc"});
      devices = true;
    };
    for (const Rule* rule : order) {
      const Rule& r = *rule;
      if (!devices && r.depth > 0) add_devices();
      const Mode outside = around(r.path);
      if (!takes_effect(r.mode, outside)) {
        if (outside == Mode::write && pinned_.count(r.path)) {
          out.insert(out.end(), {"--bind-try", r.path, r.path});
          applied[r.path] = Mode::write;
        }
        continue;
      }
      switch (r.mode) {
        case Mode::pin:
          break;  // never takes effect by itself (see above)
        case Mode::hide_home:
        case Mode::narrowed:
          out.insert(out.end(), {"--tmpfs", r.path});
          make_read_only.push_back(r.path);
          break;
        case Mode::read:
          out.insert(out.end(), {"--ro-bind-try", r.path, r.path});
          break;
        case Mode::link:
          out.insert(out.end(), {"--symlink", r.link_target, r.path});
          break;
        case Mode::write:
          out.insert(out.end(), {"--bind-try", r.path, r.path});
          break;
        case Mode::hidden:
          if (is_dir(r.path)) {
            out.insert(out.end(), {"--perms", "0000", "--tmpfs", r.path});
            make_read_only.push_back(r.path);
          } else {
            // A bind of /dev/null carries nodev: opening the file fails, reading shows nothing.
            out.insert(out.end(), {"--ro-bind", "/dev/null", r.path});
          }
          break;
      }
      applied[r.path] = in_force_below(r.mode);
    }
    if (!devices) add_devices();
    for (const auto& p : make_read_only) out.insert(out.end(), {"--remount-ro", p});
    if (!cwd.empty()) out.insert(out.end(), {"--chdir", cwd});
    return out;
  }

 private:
  std::map<std::string, Rule> rules_;
  std::set<std::string> pinned_;
  std::size_t exposed_ = 0;
};

// The entries of `folder` put back one by one with `mode` (a link stays a link, so it leads only
// where the rules let it), while the plan's budget lasts; with `dots_only` only those whose name
// begins with a dot. `skip` is left out.
void expose_entries(Plan& plan, const std::string& folder, Mode mode, bool dots_only, const std::string& skip = {}) {
  // opendir opens close-on-exec in glibc.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name.empty() || name == "." || name == ".." || (dots_only && name[0] != '.')) continue;
    std::string p = folder == "/" ? "/" + name : folder + "/" + name;
    if (p == skip) continue;
    if (!plan.take_entry()) break;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
      target.resize(static_cast<std::size_t>(n));
      plan.add(p, Mode::link, std::move(target));
    } else {
      plan.add(p, mode);
    }
  }
}

// Keeps the missing protected path `entry` out of reach, once every other rule is in the plan;
// `home` is the home folder's real path. Where it would lie (links followed up to the deepest
// ancestor that exists) decides:
// - out of sight anyway (inside the hidden home folder, a hidden path or a narrowed folder), or
//   outside the home folder: nothing to do; nothing is made or reshaped outside the home folder;
// - writable: made on the host as an empty folder or file and hidden like a present one;
// - readable only, or writable but not made (a link to nowhere in the way, an error, no maker):
//   the folder above it is narrowed, so that nothing can appear there inside; in a writable
//   folder that also keeps new entries out of it, the narrower outcome.
void protect_missing(Plan& plan, const std::string& home, const ProtectedPath& entry, const MakeMissing& make) {
  const std::string p = clean(entry.path);
  if (p.empty() || p == "/" || home.empty() || home == "/") return;
  std::string above = p;
  do {
    above = parent_of(above);
  } while (above != "/" && !exists(above));
  const std::string rest = above == "/" ? p.substr(1) : p.substr(above.size() + 1);
  const std::string base = real_path(above);
  if (!inside(base, home)) return;
  if (!is_dir(base)) {
    // Nothing can be made below a file unless the file goes: where it could, it is pinned.
    if (plan.mode_at(base) == Mode::write) plan.pin(base);
    return;
  }
  const std::string target = base + "/" + rest;
  const std::string first = base + "/" + rest.substr(0, rest.find('/'));
  // Something there that exists but cannot be followed: a link to nowhere. What a command made
  // where it leads would appear here on the host, so the link is not put in the sandbox at all.
  struct stat st;
  const bool blocked = ::lstat(first.c_str(), &st) == 0;
  if (blocked) plan.drop(first);
  const Mode here = plan.mode_at(target);
  if (here != Mode::read && here != Mode::write) return;
  if (here == Mode::write && !blocked && make) {
    // Made meanwhile by someone else is as good as made here.
    const bool made = make(home, target.substr(home.size() + 1), entry.kind);
    if ((made || exists(target)) && plan.hide(target)) return;
  }
  plan.add(base, Mode::narrowed);
  expose_entries(plan, base, here, /*dots_only=*/false, blocked ? first : std::string());
}

}  // namespace

std::vector<std::string> bwrap_options(const SandboxRules& rules, const std::string& cwd) {
  Plan plan;
  for (const auto& t : rules.temp_folders) {
    if (is_dir(clean(t))) plan.add(t, Mode::write);
  }
  // The home folder is hidden, then its allowed parts put back, unless an authorized folder holds
  // it whole.
  // Real paths: the links of the home folder's entries are put at home/name.
  std::string home = real_path(rules.home);
  bool hide_home = !home.empty() && home != "/" && is_dir(home);
  for (const auto& r : rules.roots) {
    std::string root = real_path(r.path);
    if (!root.empty() && inside(home, root)) hide_home = false;
  }
  if (hide_home) {
    plan.add(home, Mode::hide_home);
    expose_entries(plan, home, Mode::read, /*dots_only=*/true);
  }
  for (const auto& p : rules.extra_readable) {
    if (exists(clean(p))) plan.add(p, Mode::read);
  }
  for (const auto& r : rules.roots) {
    if (is_dir(clean(r.path))) plan.add(r.path, r.write ? Mode::write : Mode::read);
  }
  for (const auto& p : rules.cache_folders) {
    if (is_dir(clean(p))) plan.add(p, Mode::write);
  }
  std::vector<const ProtectedPath*> missing;
  for (const auto& p : rules.protected_paths) {
    if (!plan.hide(p.path)) missing.push_back(&p);
  }
  plan.hide(rules.config_dir);
  // Last, so that what holds at each missing path is known.
  for (const ProtectedPath* p : missing) protect_missing(plan, home, *p, rules.make_missing);
  plan.pin_above_sealed();
  return plan.options(cwd);
}

SandboxCommand sandbox_command(const SandboxRules& rules, const std::string& cwd,
                               const std::vector<std::string>& inner_argv) {
  SandboxCommand c;
  c.program = kBwrapProgram;
  c.argv.push_back(kBwrapProgram);
  std::vector<std::string> opts = bwrap_options(rules, cwd);
  c.argv.insert(c.argv.end(), opts.begin(), opts.end());
  c.argv.push_back("--");
  c.argv.insert(c.argv.end(), inner_argv.begin(), inner_argv.end());
  return c;
}

bool probe_sandbox(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) return false;
  rt::ChildSpec spec;
  spec.program = program;
  // The namespaces and mount kinds the rules use. Inside, the root must be read-only, and the
  // answer is a status that only the inner shell gives: a program that ignores its arguments and
  // succeeds confines nothing.
  spec.argv = {program, "--unshare-pid", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev",
               "--proc", "/proc", "--perms", "0000", "--tmpfs", "/tmp", "--remount-ro", "/tmp", "--",
               "/bin/sh", "-c", "test ! -w / && exit " + std::to_string(kProbeStatus)};
  spec.env = rt::current_environment();
  spec.capture_output = false;
  spec.new_session = true;
  auto child = rt::spawn_child(spec);
  if (!child) return false;
  std::optional<rt::ChildExit> e = child->wait_blocking(kProbeLimit);
  // A probe still running at the limit is killed and reaped when the handle goes.
  return e && e->code == kProbeStatus;
}

bool sandbox_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_sandbox(kBwrapProgram); });
  return available;
}

}  // namespace tolvane::platform
