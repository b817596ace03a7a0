// Linux implementation of the system facts: /etc/machine-info, /etc/os-release, /proc/self/exe,
// the user database and getrandom.
#include "platform/system_info.hpp"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"

namespace tolvane::platform {
namespace {

const passwd* user_entry(uid_t uid, std::vector<char>& buf, passwd& pw) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd* result = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return result;
}

// Value of KEY=VALUE in a shell-style assignment file such as os-release or machine-info;
// quotes around the value are removed, backslash escapes inside double quotes honoured.
std::optional<std::string> read_assignment(const char* file, std::string_view key) {
  // "e": close-on-exec, like every descriptor the agent opens, so no child started meanwhile inherits it.
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file, "re"), &std::fclose);
  if (!in) return std::nullopt;
  char* raw = nullptr;
  std::size_t cap = 0;
  std::unique_ptr<char*, void (*)(char**)> raw_guard(&raw, [](char** p) { std::free(*p); });
  std::string line;
  for (ssize_t n; (n = ::getline(&raw, &cap, in.get())) >= 0;) {
    line.assign(raw, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      std::string out;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      v = out;
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace

const char* arch_name() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return std::filesystem::path(h);
  std::vector<char> buf;
  passwd pw{};
  const passwd* e = user_entry(::getuid(), buf, pw);
  if (e == nullptr || e->pw_dir == nullptr || *e->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(e->pw_dir);
}

std::string user_name() {
  std::vector<char> buf;
  passwd pw{};
  const passwd* e = user_entry(::geteuid(), buf, pw);
  if (e == nullptr || e->pw_name == nullptr || *e->pw_name == '\0') return "unknown";
  std::string name = e->pw_name;
  if (!text::is_valid_utf8(name)) return "unknown";
  return name;
}

std::optional<std::string> computer_name() {
  auto v = read_assignment("/etc/machine-info", "PRETTY_HOSTNAME");
  if (!v || v->empty() || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, 255) != 0) return std::nullopt;
  std::string name(buf);
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::filesystem::path own_executable() {
  // The kernel names the file it runs by its real path, every link already resolved: nothing is
  // left to canonicalize. A file replaced while running reads "PATH (deleted)"; PATH is still
  // where the agent's own program lives.
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string_view text(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.remove_suffix(kDeleted.size());
  return std::filesystem::path(std::string(text));
}

std::string os_version() {
  auto v = read_assignment("/etc/os-release", "PRETTY_NAME");
  if (!v || v->empty()) v = read_assignment("/usr/lib/os-release", "PRETTY_NAME");
  if (!v || v->empty()) return "Linux";
  return text::decode_lossy(*v);
}

std::string fallback_shell() {
  std::vector<char> buf;
  passwd pw{};
  const passwd* e = user_entry(::geteuid(), buf, pw);
  if (e != nullptr && e->pw_shell != nullptr && *e->pw_shell != '\0' && ::access(e->pw_shell, X_OK) == 0) {
    return e->pw_shell;
  }
  return "/bin/sh";
}

std::string user_shell() {
  const char* s = std::getenv("SHELL");
  if (s != nullptr && *s != '\0' && text::is_valid_utf8(s)) {
    std::error_code ec;
    if (std::filesystem::exists(s, ec)) return s;
  }
  return fallback_shell();
}

bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tolvane::platform
