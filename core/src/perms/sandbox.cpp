// Building the sandbox profile text, line by line, in the order that gives later rules precedence;
// and whether the sandbox is in force, with the probe that tells whether it confines anything.
#include "perms/sandbox.hpp"

#include <atomic>
#include <mutex>

#include "perms/sandbox_lists.hpp"
#include "platform/sandbox_runner.hpp"
#include "rt/executor.hpp"
#include "text/utf8.hpp"

namespace tolvane::perms {
namespace fs = std::filesystem;

namespace {

#if !defined(__APPLE__)
// The probe's answer once known: 0 not yet, 1 confines, 2 does not.
std::atomic<int> g_probe_answer{0};

bool probe_now() {
  const bool available = platform::sandbox_available();
  g_probe_answer.store(available ? 1 : 2, std::memory_order_release);
  return available;
}
#endif

// Whether the sandbox program really confines commands here; `wait` blocks for the probe's first
// answer, otherwise an unknown answer counts as no.
bool confines(bool wait) {
#if defined(__APPLE__)
  (void)wait;
  return true;
#else
  if (wait) return probe_now();
  const int answer = g_probe_answer.load(std::memory_order_acquire);
  if (answer == 0) start_sandbox_probe();
  return answer == 1;
#endif
}

}  // namespace

void start_sandbox_probe() {
#if !defined(__APPLE__)
  static std::once_flag once;
  std::call_once(once, [] { rt::spawn_blocking([] { (void)probe_now(); }); });
#endif
}

bool sandbox_in_force(const HandConfig& config) {
  return sandbox_in_force(config, kSandboxProgram) && confines(false);
}

bool sandbox_in_force_for_start(const HandConfig& config) {
  return sandbox_in_force(config, kSandboxProgram) && confines(true);
}

bool sandbox_in_force(const HandConfig& config, const fs::path& program) {
  std::error_code ec;
  return config.sandbox && config.mode != AccessMode::full && fs::exists(program, ec);
}

std::string sandbox_quote(const fs::path& path) {
  std::string in = text::decode_lossy(path.native());
  std::string out = "\"";
  for (char c : in) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string sandbox_regex_escape(std::string_view text) {
  constexpr std::string_view kSpecial = "\\.^$|?*+()[]{}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string build_sandbox_profile(const PathPolicy& policy, const fs::path& config_dir) {
  const fs::path& home = policy.home;
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  auto subpath = [&line](const fs::path& p) { line("  (subpath " + sandbox_quote(p) + ")"); };

  line("(version 1)");
  line("(allow default)");
  line("(deny file-write*)");
  line("(allow file-write*");
  line(R"sb(  (literal "/dev/null") (literal "/dev/zero") (literal "/dev/tty") (regex #"^/dev/(tty|pty|ttys)"))sb");
  line(R"sb(  (subpath "/private/tmp") (subpath "/private/var/folders") (subpath "/private/var/tmp"))sb");
  for (auto entry : kCacheFolders) subpath(home / entry);
  for (const auto& r : policy.roots) {
    if (r.present() && r.write) subpath(*r.canonical);
  }
  line(")");

  line("(deny file-read* (subpath " + sandbox_quote(home) + "))");
  line("(allow file-read*");
  line("  (literal " + sandbox_quote(home) + ")");
  // Every dot-entry of home and everything below it.
  line(R"sb(  (regex #"^)sb" + sandbox_regex_escape(text::decode_lossy(home.native())) + R"sb(/\.[^/]+"))sb");
  for (auto entry : kExtraReadable) subpath(home / entry);
  for (const auto& r : policy.roots) {
    if (r.present()) subpath(*r.canonical);
  }
  line(")");

  line("(deny file-read* file-write*");
  for (auto entry : kProtectedPaths) subpath(home / entry);
  line(")");

  line("(allow file-read-metadata)");
  line("(deny file-read* file-write* (subpath " + sandbox_quote(protected_config_dir(config_dir)) + "))");
  return out;
}

}  // namespace tolvane::perms
