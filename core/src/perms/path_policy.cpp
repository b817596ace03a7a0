// Path resolution and the read / write / delete-move checks over a PathPolicy snapshot.
//
// Path texts are split on '/' by hand rather than through std::filesystem's iterators, whose
// treatment of repeated and trailing separators and of leading ".." differs from what the checks
// need; on both supported systems '/' is the only separator.
#include "perms/path_policy.hpp"

#include <cstdlib>
#include <memory>

#include "platform/system_info.hpp"
#include "text/utf8.hpp"

namespace tolvane::perms {
namespace {

constexpr std::string_view kTooManyLinks = "符号链接层数太多";
constexpr std::string_view kNulInPath = "路径里有非法字符";
constexpr std::string_view kBadPath = "路径无效:{}";
constexpr std::string_view kNoRoots = "还没有授权任何文件夹:请先在「Tolvane助手」客户端里添加一个文件夹";
constexpr std::string_view kNoWorkDir = "工作目录不存在:{}";
constexpr std::string_view kReadOwn = "这是「Tolvane助手」自己的配置,不能访问";
constexpr std::string_view kReadOutside = "{} 不在你授权给Tolvane的文件夹里。可以在「Tolvane助手」客户端里添加这个文件夹,或者改成「整台电脑」";
constexpr std::string_view kWriteOwn = "这是「Tolvane助手」自己的配置,不能修改";
constexpr std::string_view kWriteReadOnly = "{} 所在的文件夹是只读授权,Tolvane不能修改。可以在客户端里把它改成「可写」";
constexpr std::string_view kWriteOutside = "{} 不在你授权给Tolvane的文件夹里";
constexpr std::string_view kDeleteRootOrHome = "不能删除或移走磁盘根目录 / 主目录";
constexpr std::string_view kDeleteRootItself = "这是授权给Tolvane的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)";
constexpr std::string_view kDeleteHoldsOwn = "这里面有「Tolvane助手」自己的配置,不能删除或移走";

class ResolveCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "path resolution"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(ResolveErrc::too_many_links)) return std::string(kTooManyLinks);
    return "unknown path resolution error";
  }
};

// The template with its one "{}" replaced by `value`.
std::string fill(std::string_view tmpl, std::string_view value) {
  std::string out(tmpl);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// A path as the user reads it in a message: invalid UTF-8 replaced.
std::string path_text(const fs::path& p) { return text::decode_lossy(p.native()); }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space trimmed from both ends. Texts from the service are valid UTF-8; for any
// other bytes only ASCII white space is trimmed, so that the bytes of the path are kept as given.
std::string trim_text(std::string_view s) {
  if (text::is_valid_utf8(s)) return text::trim_unicode(s);
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct Split {
  bool absolute = false;
  std::vector<std::string> names;
};

// Components of a path text: a leading '/' marks it absolute; empty and "." components are dropped.
Split split(std::string_view s) {
  Split out;
  out.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.names.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Components as compared by the checks: folded to lower case where the platform ignores case.
Split comparable(const fs::path& p) {
  if constexpr (platform::kPathsIgnoreCase) {
    return split(text::lower_unicode(text::decode_lossy(p.native())));
  } else {
    return split(p.native());
  }
}

bool is_prefix(const Split& base, const Split& path) {
  if (base.absolute != path.absolute || base.names.size() > path.names.size()) return false;
  for (std::size_t i = 0; i < base.names.size(); ++i) {
    if (base.names[i] != path.names[i]) return false;
  }
  return true;
}

// realpath(3): the operating system's canonical form; the path must exist.
std::optional<fs::path> os_canonical(const fs::path& p, std::error_code& ec) {
  if (p.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) {
    ec = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  ec.clear();
  return fs::path(r.get());
}

bool within_any(const fs::path& path, const std::vector<fs::path>& bases) {
  for (const auto& b : bases) {
    if (path_within(path, b)) return true;
  }
  return false;
}

bool any_present(const PathPolicy& policy) {
  for (const auto& r : policy.roots) {
    if (r.present()) return true;
  }
  return false;
}

}  // namespace

const std::error_category& resolve_category() {
  static const ResolveCategory category;
  return category;
}

std::error_code make_error_code(ResolveErrc e) { return {static_cast<int>(e), resolve_category()}; }

fs::path protected_config_dir(const fs::path& config_dir) {
  fs::path absolute = config_dir;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // Without a working folder the relative configuration folder cannot be located; protecting
    // everything is the only safe answer.
    if (ec || cwd.empty()) return fs::path("/");
    absolute = cwd / config_dir;
  }
  auto resolved = resolve_symlinks(absolute);
  return resolved ? *resolved : normalize_lexically(absolute);
}

PathPolicy build_policy(const HandConfig& config, const fs::path& config_dir) {
  PathPolicy policy;
  const fs::path raw_home = platform::home_dir().value_or(fs::path("/"));

  policy.roots.reserve(config.roots.size());
  for (const auto& root : config.roots) {
    PolicyRoot r{root.path, std::nullopt, root.write};
    // A NUL would cut the path short at the system call and authorize its prefix instead.
    if (root.path.find('\0') == std::string::npos) {
      std::error_code ec;
      auto canonical = os_canonical(expand_tilde(root.path, raw_home), ec);
      if (canonical && fs::is_directory(*canonical, ec)) r.canonical = std::move(*canonical);
    }
    policy.roots.push_back(std::move(r));
  }

  policy.own_paths.push_back(protected_config_dir(config_dir));
  if (fs::path exe = platform::own_executable(); !exe.empty()) {
    std::error_code ec;
    if (auto canonical = os_canonical(exe, ec)) policy.own_paths.push_back(std::move(*canonical));
  }

  std::error_code ec;
  auto home = os_canonical(raw_home, ec);
  policy.home = home ? *home : raw_home;
  policy.full = config.mode == AccessMode::full;
  return policy;
}

fs::path expand_tilde(std::string_view text, const fs::path& home) {
  if (text == "~") return home;
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    return home / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

fs::path normalize_lexically(const fs::path& path) {
  Split parts = split(path.native());
  std::vector<std::string> kept;
  for (auto& name : parts.names) {
    if (name == "..") {
      if (!kept.empty()) kept.pop_back();  // ".." is never kept, so the last one is a name
    } else {
      kept.push_back(std::move(name));
    }
  }
  std::string out = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return fs::path(std::move(out));
}

Expected<fs::path, std::error_code> resolve_symlinks(const fs::path& path) {
  // Every system call below would stop at a NUL and act on a shorter path.
  if (path.native().find('\0') != std::string::npos) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  fs::path p = normalize_lexically(path);
  std::vector<fs::path> removed;  // names of missing tails, last removed at the back
  int hops = 0;
  for (;;) {
    std::error_code canonical_error;
    if (auto canonical = os_canonical(p, canonical_error)) {
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) *canonical /= *it;
      return *canonical;
    }
    std::error_code ec;
    auto status = fs::symlink_status(p, ec);
    if (!ec && fs::is_symlink(status)) {
      if (++hops > kMaxSymlinkHops) return unexpected(make_error_code(ResolveErrc::too_many_links));
      fs::path target = fs::read_symlink(p, ec);
      if (ec) return unexpected(ec);
      p = normalize_lexically(target.is_absolute() ? target : p.parent_path() / target);
      continue;
    }
    // After normalization the last component is a plain name, or there is none ("/" or "").
    fs::path name = p.filename();
    fs::path parent = p.parent_path();
    if (!name.empty() && !parent.empty()) {
      removed.push_back(std::move(name));
      p = std::move(parent);
      continue;
    }
    return unexpected(canonical_error);
  }
}

bool path_within(const fs::path& path, const fs::path& base) {
  return is_prefix(comparable(base), comparable(path));
}

bool same_path(const fs::path& a, const fs::path& b) {
  Split x = comparable(a);
  Split y = comparable(b);
  return x.absolute == y.absolute && x.names == y.names;
}

Expected<fs::path, OpError> resolve_request_path(const PathPolicy& policy, std::string_view input) {
  std::string trimmed = trim_text(input);
  if (trimmed.find('\0') != std::string::npos) return unexpected(OpError::bad_request(std::string(kNulInPath)));
  fs::path p = expand_tilde(trimmed, policy.home);
  if (!p.is_absolute()) p = default_work_dir(policy) / p;
  auto resolved = resolve_symlinks(p);
  if (!resolved) return unexpected(OpError::bad_request(fill(kBadPath, text::decode_lossy(trimmed))));
  return std::move(*resolved);
}

fs::path default_work_dir(const PathPolicy& policy) {
  if (policy.full) return policy.home;
  for (const auto& r : policy.roots) {
    if (r.present() && r.write) return *r.canonical;
  }
  for (const auto& r : policy.roots) {
    if (r.present()) return *r.canonical;
  }
  return policy.home;
}

Expected<fs::path, OpError> resolve_work_dir(const PathPolicy& policy, std::optional<std::string_view> folder) {
  fs::path dir;
  if (folder && !trim_text(*folder).empty()) {
    auto resolved = resolve_request_path(policy, *folder);
    if (!resolved) return unexpected(std::move(resolved).error());
    dir = std::move(*resolved);
  } else {
    dir = default_work_dir(policy);
  }
  if (!policy.full && !any_present(policy)) return unexpected(OpError::denied(std::string(kNoRoots)));
  if (auto readable = check_read(policy, dir); !readable) return unexpected(std::move(readable).error());
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return unexpected(OpError::not_found(fill(kNoWorkDir, path_text(dir))));
}

Expected<bool, OpError> check_read(const PathPolicy& policy, const fs::path& path) {
  if (within_any(path, policy.own_paths)) return unexpected(OpError::denied(std::string(kReadOwn)));
  if (policy.full) return true;
  bool inside = false;
  bool writable = false;
  for (const auto& r : policy.roots) {
    if (r.present() && path_within(path, *r.canonical)) {
      inside = true;
      writable = writable || r.write;
    }
  }
  if (inside) return writable;
  return unexpected(OpError::denied(fill(kReadOutside, path_text(path))));
}

Expected<void, OpError> check_write(const PathPolicy& policy, const fs::path& path) {
  if (within_any(path, policy.own_paths)) return unexpected(OpError::denied(std::string(kWriteOwn)));
  if (policy.full) return {};
  bool inside = false;
  for (const auto& r : policy.roots) {
    if (r.present() && path_within(path, *r.canonical)) {
      if (r.write) return {};
      inside = true;
    }
  }
  return unexpected(OpError::denied(fill(inside ? kWriteReadOnly : kWriteOutside, path_text(path))));
}

Expected<void, OpError> check_delete_move(const PathPolicy& policy, const fs::path& path) {
  if (auto writable = check_write(policy, path); !writable) return writable;
  if (split(path.native()).names.empty() || same_path(path, policy.home)) {
    return unexpected(OpError::denied(std::string(kDeleteRootOrHome)));
  }
  for (const auto& r : policy.roots) {
    if (r.present() && same_path(path, *r.canonical)) {
      return unexpected(OpError::denied(std::string(kDeleteRootItself)));
    }
  }
  for (const auto& own : policy.own_paths) {
    if (path_within(own, path)) return unexpected(OpError::denied(std::string(kDeleteHoldsOwn)));
  }
  return {};
}

bool any_root_contains(const std::vector<PolicyRoot>& roots, const fs::path& path) {
  for (const auto& r : roots) {
    if (r.present() && path_within(*r.canonical, path)) return true;
  }
  return false;
}

std::optional<fs::path> readable_or_none(const std::optional<fs::path>& path, const PathPolicy& policy) {
  if (path && check_read(policy, *path)) return path;
  return std::nullopt;
}

}  // namespace tolvane::perms
