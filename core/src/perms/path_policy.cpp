// Path resolution and the read / write / delete-move checks over a PathPolicy snapshot.
//
// Path texts are split on '/' by hand rather than through std::filesystem's iterators, whose
// treatment of repeated and trailing separators and of leading ".." differs from what the checks
// need; on both supported systems '/' is the only separator.
//
// Resolution walks the path once from its start, one component at a time, through folder
// descriptors (fstatat and openat relative to the folder reached so far), so its cost grows with
// the length of the path, not with its square; a path text beyond the system's limits is refused
// before the walk.
#include "perms/path_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "perms/safe_open.hpp"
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

std::error_code last_error() { return {errno, std::system_category()}; }

// Appends `name` to `out` with one separator; to an empty text (the start of a relative one) the
// name alone. In place, so that building a path name by name stays linear.
void append_name(std::string& out, std::string_view name) {
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
}

std::string join_text(std::string_view base, std::string_view name) {
  std::string out(base);
  append_name(out, name);
  return out;
}

// Makes an absolute canonical path the folder above it, in place; "/" stays "/".
void drop_last_name(std::string& canonical) {
  const auto at = canonical.rfind('/');
  canonical.resize(at == std::string::npos ? 0 : at);
  if (canonical.empty()) canonical = "/";
}

// The first `count` names of a split text, as text.
std::string text_prefix(const Split& parts, std::size_t count) {
  std::string out = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) append_name(out, parts.names[i]);
  return out;
}

// Folders of the walk are opened only to look inside them: no read access needed.
#ifdef O_PATH
constexpr int kWalkFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kWalkFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

Expected<std::string, std::error_code> read_link_at(int dir_fd, const std::string& name) {
  std::string target(kPathMaxBytes + 1, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
  if (n < 0) return unexpected(last_error());
  if (static_cast<std::size_t>(n) >= target.size()) return unexpected(std::make_error_code(std::errc::filename_too_long));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Where the system takes an existing link: the canonical text and, when it is a folder, the
// folder opened for the walk. None when the system cannot follow it (dangling, looping, or
// unreachable), which is when the walk follows it by hand.
struct Followed {
  std::string canonical;
  UniqueFd dir;  // closed when the target is not a folder
};

std::optional<Followed> follow_by_system(int dir_fd, const std::string& canonical, const std::string& name) {
#ifdef O_PATH
  UniqueFd target(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
  if (!target) return std::nullopt;
  std::optional<std::string> where = descriptor_path(target.get());
  if (!where) {
    std::error_code ec;
    auto c = os_canonical(join_text(canonical, name), ec);
    if (!c) return std::nullopt;
    where = c->native();
  }
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return std::nullopt;
  Followed f{std::move(*where), {}};
  if (S_ISDIR(st.st_mode)) f.dir = std::move(target);
  return f;
#else
  (void)dir_fd;
  std::error_code ec;
  auto c = os_canonical(join_text(canonical, name), ec);
  if (!c) return std::nullopt;
  return Followed{c->native(), UniqueFd(::open(c->c_str(), kWalkFolderFlags))};
#endif
}

// How ".." in the text is applied: to the text before anything is resolved (the rule for paths the
// service names), or by the system as the walk meets it, as any program opening the path would.
enum class DotDot { text_first, system };

// The walk behind resolve_symlinks and protected_config_dir: the longest prefix the system can
// reach is made canonical component by component and the rest is appended as written. Links the
// system can follow are taken as it takes them; dangling or looping links are followed by hand,
// their target read against the text of the link's folder, at most kMaxSymlinkHops times.
Expected<fs::path, std::error_code> resolve_walk(std::string text, DotDot dots) {
  int hops = 0;
  for (;;) {
    // Every system call below would stop at a NUL and act on a shorter path.
    if (text.find('\0') != std::string::npos) return unexpected(std::make_error_code(std::errc::invalid_argument));
    if (!within_path_limits(text)) return unexpected(std::make_error_code(std::errc::filename_too_long));
    if (dots == DotDot::text_first) text = normalize_lexically(text).native();
    const Split parts = split(text);

    std::string canonical;
    UniqueFd dir;
    if (parts.absolute) {
      canonical = "/";
      dir.reset(::open("/", kWalkFolderFlags));
    } else {
      std::error_code ec;
      auto cwd = os_canonical(".", ec);
      if (!cwd) return unexpected(ec);
      canonical = cwd->native();
      dir.reset(::open(".", kWalkFolderFlags));
    }
    if (!dir) return unexpected(last_error());

    std::size_t i = 0;
    std::error_code stopped;  // why the walk ended before the last name
    std::optional<std::string> rewritten;
    for (; i < parts.names.size() && dir; ++i) {
      const std::string& name = parts.names[i];
      if (name == "..") {  // only when the system applies ".."
        drop_last_name(canonical);
        dir.reset(::openat(dir.get(), "..", kWalkFolderFlags));
        continue;
      }
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        stopped = last_error();
        break;
      }
      if (S_ISLNK(st.st_mode)) {
        if (auto followed = follow_by_system(dir.get(), canonical, name)) {
          canonical = std::move(followed->canonical);
          dir = std::move(followed->dir);
          continue;
        }
        if (++hops > kMaxSymlinkHops) return unexpected(make_error_code(ResolveErrc::too_many_links));
        auto target = read_link_at(dir.get(), name);
        if (!target) return unexpected(target.error());
        std::string next = !target->empty() && target->front() == '/' ? *target : join_text(text_prefix(parts, i), *target);
        for (std::size_t k = i + 1; k < parts.names.size(); ++k) append_name(next, parts.names[k]);
        rewritten = std::move(next);
        break;
      }
      append_name(canonical, name);
      // Only a folder can be walked into; after anything else the rest is appended as written.
      dir.reset(S_ISDIR(st.st_mode) ? ::openat(dir.get(), name.c_str(), kWalkFolderFlags | O_NOFOLLOW) : -1);
    }
    if (rewritten) {
      text = std::move(*rewritten);
      continue;
    }
    // A relative text whose first name cannot be found has nothing to resolve against.
    if (!parts.absolute && i == 0) return unexpected(stopped ? stopped : std::make_error_code(std::errc::no_such_file_or_directory));
    for (; i < parts.names.size(); ++i) {
      if (parts.names[i] == "..") {
        drop_last_name(canonical);
      } else {
        append_name(canonical, parts.names[i]);
      }
    }
    if (canonical.size() > kPathMaxBytes) return unexpected(std::make_error_code(std::errc::filename_too_long));
    return fs::path(std::move(canonical));
  }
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
  // The folder is where the system finds it: ".." after a link climbs the link's target.
  auto resolved = resolve_walk(absolute.native(), DotDot::system);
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
  // Already resolved by the system (platform/system_info.hpp).
  if (fs::path exe = platform::own_executable(); !exe.empty()) policy.own_paths.push_back(std::move(exe));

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
  return resolve_walk(path.native(), DotDot::text_first);
}

bool within_path_limits(std::string_view text) {
  if (text.size() > kPathMaxBytes) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kNameMaxBytes) return false;
    start = end + 1;
  }
  return true;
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
  auto bad_path = [&] {
    // The text is shown as given, but a text past the system's limits only up to them.
    return unexpected(OpError::bad_request(fill(kBadPath, text::truncate_chars(text::decode_lossy(trimmed), kPathMaxBytes))));
  };
  // Refused before anything looks at the disk: no system call could take it anyway.
  if (!within_path_limits(trimmed)) return bad_path();
  fs::path p = expand_tilde(trimmed, policy.home);
  if (!p.is_absolute()) p = default_work_dir(policy) / p;
  auto resolved = resolve_symlinks(p);
  if (!resolved) return bad_path();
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
