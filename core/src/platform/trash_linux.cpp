// Linux: the freedesktop Trash, by a rename from the item's folder descriptor.
//
// A Trash folder holds "files" (the items, under their stored names) and "info" (one
// "<stored name>.trashinfo" per item: its original path, percent-encoded, and the local time of
// deletion). The info file is made first, with O_CREAT | O_EXCL, and so reserves the stored name
// against another program trashing at the same time; the item then moves with a rename that never
// replaces anything, and when that rename fails the info file goes again.
//
// Stored names: the item's own name, then "name.2", "name.3" ... when it is taken, then random
// suffixes. The info file's name is the stored name plus ".trashinfo", which must fit in one folder
// entry (255 bytes): a longer name is cut (never inside a UTF-8 character) to leave room for the
// suffix and ".trashinfo"; the whole original name stays in the info file's Path.
//
// Which Trash: the home Trash when the item is on its device; otherwise, or when the rename there
// answers that it crosses mounts (two mounts of one file system), the Trash at the top folder of
// the item's mount, found by walking up from the item's folder descriptor with "..". The home
// Trash's path is canonical (home_trash_dir) and walked from "/" one folder at a time with
// O_NOFOLLOW; the folders of a top-folder Trash are single names below the top folder, opened the
// same way. A Trash made by another user (a world-writable top folder) is refused by its owner.
//
// This layer sits below the access checks (perms), so it does not use their no-links helper: a
// one-name openat with O_NOFOLLOW is the same refusal, one step at a time.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system_info.hpp"
#include "platform/trash.hpp"
#include "rt/owned_fd.hpp"
#include "text/utf8.hpp"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using rt::OwnedFd;

// A Trash folder and its "files" and "info" inside are the user's alone.
constexpr mode_t kTrashFolderMode = 0700;
constexpr mode_t kInfoFileMode = 0600;

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Longest name of one folder entry, in bytes (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;
// Stored names tried in order ("name", "name.2" ... "name.100") before random suffixes: the usual
// case is a free name or a few items of one name, and each try is one file creation.
constexpr int kNumberedNames = 100;
// Random suffixes tried after the numbered names; past these the Trash is taken to be unusable.
constexpr int kRandomNames = 100;
// Most folders walked up from an item to the top of its mount; a path has fewer than PATH_MAX / 2.
constexpr int kMaxLevels = PATH_MAX / 2;

std::string os_error(std::string_view stage, int err) {
  return std::string(stage) + ": " + std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The folder `name` in `dir`, never through a link (ELOOP for one), for *at() calls.
Expected<OwnedFd, int> open_folder_at(int dir, const char* name) {
  OwnedFd fd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    // A link under O_NOFOLLOW | O_DIRECTORY is reported as "not a folder": say what it was.
    if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return unexpected(ELOOP);
    }
    return unexpected(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno);
  if (S_ISLNK(st.st_mode)) return unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode)) return unexpected(ENOTDIR);
  return fd;
}

// The same, made (kTrashFolderMode) when missing; made meanwhile by someone else is as good.
Expected<OwnedFd, int> open_or_make_folder_at(int dir, const char* name) {
  auto fd = open_folder_at(dir, name);
  if (fd || fd.error() != ENOENT) return fd;
  if (::mkdirat(dir, name, kTrashFolderMode) != 0 && errno != EEXIST) return unexpected(errno);
  return open_folder_at(dir, name);
}

std::optional<struct stat> facts_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

// Which mount a folder lies on: the mount id where the kernel gives it (Linux 5.8 and later; a bind
// mount of the same file system is another mount, and renames do not cross it), else the device.
struct MountKey {
  dev_t dev = 0;
  std::optional<std::uint64_t> mount_id;
  bool operator==(const MountKey& o) const {
    return dev == o.dev && (!mount_id || !o.mount_id || *mount_id == *o.mount_id);
  }
};
std::optional<MountKey> mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0) {
    MountKey key{makedev(sx.stx_dev_major, sx.stx_dev_minor), std::nullopt};
    if ((sx.stx_mask & STATX_MNT_ID) != 0) key.mount_id = sx.stx_mnt_id;
    return key;
  }
  auto st = facts_of(fd);
  if (!st) return std::nullopt;
  return MountKey{st->st_dev, std::nullopt};
}

// One Trash folder opened for a move: where the items go and where their info goes.
struct TrashFolder {
  OwnedFd files;
  OwnedFd info;
  std::string where;  // for descriptions of failures
};

Expected<TrashFolder, std::string> open_parts(OwnedFd trash, std::string where) {
  auto files = open_or_make_folder_at(trash.get(), "files");
  if (!files) return unexpected(os_error(where + "/files", files.error()));
  auto info = open_or_make_folder_at(trash.get(), "info");
  if (!info) return unexpected(os_error(where + "/info", info.error()));
  return TrashFolder{std::move(*files), std::move(*info), std::move(where)};
}

// The names of a path text, empty ones (repeated separators) skipped.
std::vector<std::string> names_of(const std::string& text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) names.emplace_back(text, i, j - i);
    i = j + 1;
  }
  return names;
}

// The home Trash when it lies (or, where missing, would be made) on `dev`; none when it does not.
// Missing folders on the way are made only once the device is known to match.
Expected<std::optional<TrashFolder>, std::string> open_home_trash(dev_t dev) {
  const fs::path dir = home_trash_dir();
  const std::string where = dir.string();
  if (!dir.is_absolute()) return unexpected("the home Trash " + where + " is not an absolute path");
  OwnedFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return unexpected(os_error("/", errno));
  for (const std::string& name : names_of(dir.native())) {
    if (name == "." || name == "..") return unexpected("the home Trash " + where + " is not a plain path");
    auto next = open_folder_at(cur.get(), name.c_str());
    if (!next && next.error() == ENOENT) {
      const auto here = facts_of(cur.get());
      if (!here) return unexpected(os_error(where, errno));
      if (here->st_dev != dev) return std::optional<TrashFolder>();
      next = open_or_make_folder_at(cur.get(), name.c_str());
    }
    if (!next) return unexpected(os_error("the home Trash " + where, next.error()));
    cur = std::move(*next);
  }
  const auto trash = facts_of(cur.get());
  if (!trash) return unexpected(os_error(where, errno));
  if (trash->st_dev != dev) return std::optional<TrashFolder>();
  auto parts = open_parts(std::move(cur), "the home Trash " + where);
  if (!parts) return unexpected(std::move(parts).error());
  return std::optional<TrashFolder>(std::move(*parts));
}

// The top folder of the mount that holds the folder `dir`, and how many levels above `dir` it is.
struct TopFolder {
  OwnedFd fd;
  int levels = 0;
};
Expected<TopFolder, std::string> find_top_folder(int dir) {
  OwnedFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return unexpected(os_error("the item's folder", errno));
  const auto mount = mount_of(cur.get());
  if (!mount) return unexpected(os_error("the item's folder", errno));
  for (int levels = 0; levels < kMaxLevels; ++levels) {
    // ".." of an open folder is its real parent, crossing down out of a mount at the mount's top.
    OwnedFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return unexpected(os_error("a folder above the item", errno));
    const auto here = facts_of(cur.get());
    const auto above = facts_of(up.get());
    const auto above_mount = mount_of(up.get());
    if (!here || !above || !above_mount) return unexpected(os_error("a folder above the item", errno));
    const bool at_root = here->st_dev == above->st_dev && here->st_ino == above->st_ino;
    if (at_root || !(*above_mount == *mount)) return TopFolder{std::move(cur), levels};
    cur = std::move(up);
  }
  return unexpected(std::string("the item lies too deep to find the top of its volume"));
}

// A Trash below a top folder, when it is a real folder of this user: one made by someone else
// would let them see or swap what the user trashes.
Expected<TrashFolder, std::string> open_user_trash_at(int dir, const std::string& name, const std::string& where) {
  auto trash = open_or_make_folder_at(dir, name.c_str());
  if (!trash) return unexpected(os_error(where, trash.error()));
  const auto st = facts_of(trash->get());
  if (!st) return unexpected(os_error(where, errno));
  if (st->st_uid != ::geteuid()) return unexpected(where + " belongs to another user");
  return open_parts(std::move(*trash), where);
}

// The Trash at the top folder `top` (its path text `top_text`): $topdir/.Trash/$uid when .Trash is
// a real folder with the sticky bit (so that no other user can take the $uid folder away), else
// $topdir/.Trash-$uid.
Expected<TrashFolder, std::string> open_top_trash(int top, const std::string& top_text) {
  const std::string uid = std::to_string(::geteuid());
  const std::string base = top_text == "/" ? "" : top_text;
  if (auto shared = open_folder_at(top, ".Trash")) {
    const auto st = facts_of(shared->get());
    if (st && (st->st_mode & S_ISVTX) != 0) {
      if (auto trash = open_user_trash_at(shared->get(), uid, base + "/.Trash/" + uid)) return trash;
    }
  }
  return open_user_trash_at(top, ".Trash-" + uid, base + "/.Trash-" + uid);
}

// Path= holds the path's bytes with everything but unreserved characters and "/" escaped as
// %XX, so that line feeds, "%" and bytes that are not UTF-8 survive the key file's text form.
std::string escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '_' || b == '.' || b == '~' || b == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "1970-01-01T00:00:00";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

std::string info_text(std::string_view path, const std::string& when) {
  return "[Trash Info]\nPath=" + escape_path(path) + "\nDeletionDate=" + when + "\n";
}

// The `n`th stored name tried for `name`: the name itself, then numbered, then random suffixes,
// each with the name cut so that name, suffix and ".trashinfo" fit in one folder entry.
std::string stored_name(const std::string& name, int n) {
  std::string suffix;
  if (n > 0 && n < kNumberedNames) {
    suffix = "." + std::to_string(n + 1);
  } else if (n >= kNumberedNames) {
    unsigned char bytes[4] = {};
    (void)random_bytes(bytes, sizeof bytes);  // on failure the numbered part still differs
    static constexpr char kHex[] = "0123456789abcdef";
    suffix = ".";
    for (const unsigned char b : bytes) suffix.append({kHex[b >> 4], kHex[b & 0x0F]});
    suffix += "-" + std::to_string(n);
  }
  const std::size_t room = kMaxNameBytes - kInfoSuffix.size() - suffix.size();
  std::size_t keep = std::min(name.size(), room);
  if (keep < name.size()) {
    // Back off to the start of the character that would be cut (at most three continuation bytes;
    // bytes that are not UTF-8 are cut where they fall).
    for (int i = 0; i < 3 && keep > 0 && text::is_utf8_continuation(static_cast<unsigned char>(name[keep])); ++i) {
      --keep;
    }
  }
  return name.substr(0, keep) + suffix;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// renameat that never replaces: RENAME_NOREPLACE, or where the file system cannot do that in one
// step (EINVAL), a look at the target first (the info file already reserves the name against
// other programs that follow the Trash rules).
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  return errno;
}

// The outcome of one attempt to put the item into one Trash.
struct PutResult {
  bool moved = false;
  int rename_error = 0;     // when the rename itself failed (EXDEV: try another Trash)
  std::string description;  // when not moved
};

PutResult put(TrashFolder& trash, int parent_fd, const std::string& name, std::string_view info_path) {
  const std::string text = info_text(info_path, local_time_now());
  for (int n = 0; n < kNumberedNames + kRandomNames; ++n) {
    const std::string stored = stored_name(name, n);
    const std::string info_name = stored + std::string(kInfoSuffix);
    OwnedFd info(::openat(trash.info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kInfoFileMode));
    if (!info) {
      if (errno == EEXIST) continue;
      return {false, 0, os_error(trash.where + "/info", errno)};
    }
    const std::error_code written = write_all(info.get(), text);
    info.reset();
    if (written) {
      (void)::unlinkat(trash.info.get(), info_name.c_str(), 0);
      return {false, 0, os_error(trash.where + "/info", written.value())};
    }
    const int err = rename_no_replace(parent_fd, name.c_str(), trash.files.get(), stored.c_str());
    if (err == 0) return {true, 0, {}};
    (void)::unlinkat(trash.info.get(), info_name.c_str(), 0);
    if (err != EEXIST) return {false, err, os_error("moving the item into " + trash.where, err)};
    // Taken in files/ without an info file (left by a crash): the next name.
  }
  return {false, 0, trash.where + " has no free name for the item"};
}

// The path of the item relative to a top folder `levels` above its folder, and the top folder's
// own path; none when the path text has fewer folders than that (moved meanwhile).
std::optional<std::pair<std::string, std::string>> split_at_top(const fs::path& path, int levels) {
  const std::vector<std::string> names = names_of(path.native());
  const std::size_t below = static_cast<std::size_t>(levels) + 1;  // the item's folders, then its name
  if (names.size() < below) return std::nullopt;
  const std::size_t top_names = names.size() - below;
  std::string top;
  std::string relative;
  for (std::size_t i = 0; i < top_names; ++i) top += "/" + names[i];
  for (std::size_t i = top_names; i < names.size(); ++i) {
    if (!relative.empty()) relative += "/";
    relative += names[i];
  }
  if (top.empty()) top = "/";
  return std::make_pair(std::move(top), std::move(relative));
}

Expected<void, std::string> trash_entry(int parent_fd, const std::string& name, const fs::path& path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return unexpected("not the name of an entry: " + name);
  }
  struct stat item {};
  if (::fstatat(parent_fd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(os_error("the item", errno));
  const auto parent = facts_of(parent_fd);
  if (!parent) return unexpected(os_error("the item's folder", errno));
  if (parent->st_dev != item.st_dev) return unexpected(std::string("the item is the top folder of a mounted volume"));

  auto home = open_home_trash(item.st_dev);
  if (!home) return unexpected(std::move(home).error());
  if (*home) {
    PutResult result = put(**home, parent_fd, name, path.native());
    if (result.moved) return {};
    // Another mount of the home Trash's file system: the Trash at the top of the item's own mount.
    if (result.rename_error != EXDEV) return unexpected(std::move(result.description));
  }

  auto top = find_top_folder(parent_fd);
  if (!top) return unexpected(std::move(top).error());
  const auto split = split_at_top(path, top->levels);
  const std::string top_text = split ? split->first : "the top of the item's volume";
  auto trash = open_top_trash(top->fd.get(), top_text);
  if (!trash) return unexpected("no Trash on the item's volume: " + trash.error());
  // Paths in a top folder's Trash are relative to that folder, so that they stay right wherever
  // the volume is mounted next time.
  PutResult result = put(*trash, parent_fd, name, split ? split->second : path.native());
  if (result.moved) return {};
  return unexpected(std::move(result.description));
}

}  // namespace

Expected<void, std::string> move_to_trash(int parent_fd, const std::string& name, const fs::path& path) {
  auto moved = trash_entry(parent_fd, name, path);
  // Descriptions name paths, whose bytes need not be UTF-8.
  if (!moved) return unexpected(text::decode_lossy(moved.error()));
  return {};
}

fs::path home_trash_dir() {
  static const fs::path dir = [] {
    fs::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') {
      data = xdg;
    } else {
      data = home_dir().value_or("/") / ".local" / "share";
    }
    // Links on the way are the user's own set-up, followed once here; afterwards a link anywhere on
    // the path is refused.
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(data, ec);
    if (ec) canonical = data.lexically_normal();
    return canonical / "Trash";
  }();
  return dir;
}

}  // namespace tolvane::platform
