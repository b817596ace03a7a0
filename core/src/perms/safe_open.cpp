// The system-independent part of opening checked paths without following links (see
// safe_open.hpp): the checks on path texts, the component walk that serves where the system has no
// single call for it, folder creation, parents and regular files. The system's own refusal
// (openat2 / O_NOFOLLOW_ANY) and descriptor paths are in safe_open_linux.cpp / safe_open_macos.cpp.
#include "perms/safe_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "perms/safe_open_os.hpp"

namespace tolvane::perms {
namespace fs = std::filesystem;

namespace {

class SafeOpenCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "safe open"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(SafeOpenErrc::not_regular_file)) {
      return "不是普通文件(文件夹、管道、设备和套接字不能当文件读写)";
    }
    return "unknown safe open error";
  }
};

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error_of(std::errc e) { return std::make_error_code(e); }

// The names of a path text: empty components (repeated or trailing separators) are skipped; "."
// and ".." are refused, since a checked path never holds them and ".." could climb out of a
// folder descriptor.
Expected<std::vector<std::string>, std::error_code> names_of(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (part == "." || part == "..") return unexpected(error_of(std::errc::invalid_argument));
    if (!part.empty()) names.emplace_back(part);
    i = j + 1;
  }
  return names;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The checks shared by every absolute path given here.
std::error_code check_absolute(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || has_nul(text)) return error_of(std::errc::invalid_argument);
  if (auto names = names_of(text); !names) return names.error();
  return {};
}

std::error_code check_relative(const fs::path& relative) {
  const std::string& text = relative.native();
  if (text.empty() || text.front() == '/' || has_nul(text)) return error_of(std::errc::invalid_argument);
  auto names = names_of(text);
  if (!names) return names.error();
  if (names->empty()) return error_of(std::errc::invalid_argument);
  return {};
}

// Flags of a folder opened only to work below it with *at() calls: no read access needed, so a
// folder the user may pass through but not list still works.
#ifdef O_PATH
constexpr int kFolderRefFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderRefFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// `fd` is a link (opened with O_PATH | O_NOFOLLOW) or something other than a folder: the error
// that names why it cannot be walked through.
std::error_code not_walkable(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return error_of(std::errc::too_many_symbolic_link_levels);
  }
  return error_of(std::errc::not_a_directory);
}

// Opens the folder `name` inside `parent_fd` for walking, never through a link.
Expected<UniqueFd, std::error_code> step_into(int parent_fd, const std::string& name) {
  UniqueFd next(::openat(parent_fd, name.c_str(), kFolderRefFlags | O_NOFOLLOW));
  if (!next) {
    const std::error_code err = last_error();
    // ENOTDIR also for a link under O_NOFOLLOW | O_DIRECTORY: say which it was.
    if (err == std::errc::not_a_directory || err == std::errc::too_many_symbolic_link_levels) {
      return unexpected(not_walkable(parent_fd, name));
    }
    return unexpected(err);
  }
  return next;
}

Expected<UniqueFd, std::error_code> require_regular(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return unexpected(make_error_code(SafeOpenErrc::not_regular_file));
  return fd;
}

Expected<UniqueFd, std::error_code> open_root() {
  UniqueFd root(::open("/", kFolderRefFlags));
  if (!root) return unexpected(last_error());
  return root;
}

// mkdir -p below `dir`, one component at a time.
Expected<UniqueFd, std::error_code> make_below(UniqueFd dir, const std::vector<std::string>& names, mode_t mode) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool last = i + 1 == names.size();
    auto next = step_into(dir.get(), name);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      // Made by someone else meanwhile is as good as made here.
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) return unexpected(last_error());
      next = step_into(dir.get(), name);
    }
    if (!next) {
      // The target itself taken by something else "exists"; an ancestor that is no folder stays
      // ENOTDIR, as the system reports when a folder is made below a file.
      if (last && next.error() == std::errc::not_a_directory) return unexpected(error_of(std::errc::file_exists));
      return unexpected(next.error());
    }
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace

const std::error_category& safe_open_category() {
  static const SafeOpenCategory category;
  return category;
}

std::error_code make_error_code(SafeOpenErrc e) { return {static_cast<int>(e), safe_open_category()}; }

Expected<UniqueFd, std::error_code> open_no_links(const fs::path& path, int flags, mode_t mode) {
  if (std::error_code err = check_absolute(path)) return unexpected(err);
  return detail::system_open_no_links(AT_FDCWD, path.c_str(), flags, mode, /*beneath=*/false);
}

Expected<UniqueFd, std::error_code> open_no_links_at(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  if (std::error_code err = check_relative(relative)) return unexpected(err);
  return detail::system_open_no_links(dir_fd, relative.c_str(), flags, mode, /*beneath=*/true);
}

Expected<UniqueFd, std::error_code> open_folder(const fs::path& path) {
  return open_no_links(path, O_RDONLY | O_DIRECTORY);
}

Expected<UniqueFd, std::error_code> open_folder_to_enter(const fs::path& path) {
  return open_no_links(path, kFolderRefFlags);
}

Expected<UniqueFd, std::error_code> open_regular_file(const fs::path& path, int flags, mode_t mode) {
  auto fd = open_no_links(path, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  return require_regular(std::move(*fd));
}

Expected<UniqueFd, std::error_code> open_regular_file_at(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  auto fd = open_no_links_at(dir_fd, relative, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  return require_regular(std::move(*fd));
}

Expected<ParentFolder, std::error_code> open_parent(const fs::path& path) {
  if (std::error_code err = check_absolute(path)) return unexpected(err);
  auto names = names_of(path.native());
  if (names->empty()) return unexpected(error_of(std::errc::invalid_argument));
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < names->size(); ++i) parent.append(i == 0 ? "" : "/").append((*names)[i]);
  auto dir = open_no_links(parent, kFolderRefFlags);
  if (!dir) return unexpected(dir.error());
  return ParentFolder{std::move(*dir), std::move(names->back())};
}

Expected<UniqueFd, std::error_code> make_folders(const fs::path& path, mode_t mode) {
  if (std::error_code err = check_absolute(path)) return unexpected(err);
  auto root = open_root();
  if (!root) return root;
  return make_below(std::move(*root), *names_of(path.native()), mode);
}

Expected<UniqueFd, std::error_code> make_folders_at(int dir_fd, const fs::path& relative, mode_t mode) {
  if (std::error_code err = check_relative(relative)) return unexpected(err);
  // Nearly always every folder is there already: one open refusing links settles it. Anything else
  // takes the walk, which makes what is missing and names the precise failure.
  auto whole = detail::system_open_no_links(dir_fd, relative.c_str(), kFolderRefFlags, 0, /*beneath=*/true);
  if (whole) return whole;
  UniqueFd start(::openat(dir_fd, ".", kFolderRefFlags));
  if (!start) return unexpected(last_error());
  return make_below(std::move(start), *names_of(relative.native()), mode);
}

namespace detail {

Expected<UniqueFd, std::error_code> open_no_links_by_walk(int dir_fd, const fs::path& relative, int flags,
                                                          mode_t mode) {
  const std::string& text = relative.native();
  const bool absolute = !text.empty() && text.front() == '/';
  if (std::error_code err = absolute ? check_absolute(relative) : check_relative(relative)) return unexpected(err);
  std::vector<std::string> names = *names_of(text);

  UniqueFd dir(absolute ? ::open("/", kFolderRefFlags) : ::openat(dir_fd, ".", kFolderRefFlags));
  if (!dir) return unexpected(last_error());
  if (names.empty()) {
    // "/" itself: nothing on the way can be a link.
    UniqueFd root(::open("/", flags | O_CLOEXEC, mode));
    if (!root) return unexpected(last_error());
    return root;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = step_into(dir.get(), names[i]);
    if (!next) return unexpected(next.error());
    dir = std::move(*next);
  }
  const std::string& last = names.back();
  UniqueFd out(::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) {
    const std::error_code err = last_error();
    // O_DIRECTORY reports a link as ENOTDIR before O_NOFOLLOW can: say which it was.
    if (err == std::errc::not_a_directory) return unexpected(not_walkable(dir.get(), last));
    return unexpected(err);
  }
#ifdef O_PATH
  // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return unexpected(last_error());
    if (S_ISLNK(st.st_mode)) return unexpected(error_of(std::errc::too_many_symbolic_link_levels));
  }
#endif
  return out;
}

}  // namespace detail

}  // namespace tolvane::perms
