#include "shell/downloads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "text/utf8.hpp"

namespace tolvane::shell {
namespace {

// An extension longer than this is part of the name: it is cut with the rest.
constexpr std::size_t kMaxExtensionBytes = 32;
// Tries at a private folder name before giving up: a clash of 96 random bits means something else
// is wrong.
constexpr int kPrivateNameTries = 16;
constexpr std::string_view kPrivatePrefix = ".tolvane-download-";

std::string errno_text(const char* stage, int err) { return std::string(stage) + ": " + std::strerror(err); }

// The longest prefix of `s` with at most `max` bytes that ends on a character boundary (s is valid
// UTF-8).
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && text::is_utf8_continuation(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

// Where a short extension starts (its dot), or npos: a dot that is not the first character.
std::size_t extension_at(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return std::string_view::npos;
  return dot;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The name with `suffix` before its extension, shortened to fit.
std::string with_suffix(std::string_view name, std::string_view suffix) {
  const auto dot = extension_at(name);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string out(utf8_prefix(stem, kMaxFileNameBytes - ext.size() - suffix.size()));
  out += suffix;
  out += ext;
  return out;
}

}  // namespace

void PendingDownloads::requested(std::string url, std::string path) {
  std::lock_guard lock(mutex_);
  paths_[std::move(url)] = std::move(path);
}

std::optional<std::string> PendingDownloads::finished(const std::string& url, std::optional<std::string> event_path) {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(url);
  if (event_path) {
    // The web view named the file itself; an entry for that same file is done with.
    if (it != paths_.end() && it->second == *event_path) paths_.erase(it);
    return event_path;
  }
  if (it == paths_.end()) return std::nullopt;
  std::string path = std::move(it->second);
  paths_.erase(it);
  return path;
}

std::size_t PendingDownloads::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

std::string download_display_name(const std::optional<std::string>& path) {
  if (!path) return {};
  std::string_view p = *path;
  // Trailing separators and "." components name the folder before them.
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(1);
      continue;
    }
    break;
  }
  if (p == "." || p == "/") return {};
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "..") return {};
  return text::decode_lossy(last);
}

std::string safe_download_name(std::string_view suggested) {
  if (const auto slash = suggested.rfind('/'); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  const std::string clean = text::strip_control_chars(text::decode_lossy(suggested));
  std::string_view name = trim_spaces(clean);
  // A leading dot would hide the file (or make "." and "..").
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  name = trim_spaces(name);
  if (name.empty()) return "download";
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  return with_suffix(name, "");
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(utf8_prefix(name, kMaxFileNameBytes));
  return with_suffix(name, " (" + std::to_string(n) + ")");
}

Expected<DownloadFolder, std::string> open_download_folder(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return unexpected("download folder: not an absolute path: " + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno_text("make the download folder", errno));
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return unexpected(errno_text("open the download folder", errno));
  return DownloadFolder{rt::OwnedFd(fd), path};
}

Expected<PrivateFolder, std::string> make_private_folder(const DownloadFolder& folder) {
  int parent = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (parent < 0) return unexpected(errno_text("hold the download folder", errno));
  PrivateFolder out{rt::OwnedFd(parent), folder.path, {}, {}};
  for (int attempt = 0; attempt < kPrivateNameTries; ++attempt) {
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      return unexpected(errno_text("random name", errno));
    std::string name(kPrivatePrefix);
    for (unsigned char b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      name += hex;
    }
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return unexpected(errno_text("make a private download folder", errno));
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return unexpected(errno_text("open the private download folder", err));
    }
    out.fd.reset(fd);
    out.name = std::move(name);
    return out;
  }
  return unexpected(std::string("no free private download folder name"));
}

Expected<std::string, std::string> move_to_free_name(const PrivateFolder& folder, std::string_view inner,
                                                     std::string_view wanted) {
  const std::string from(inner);
  if (from.empty() || from.find('/') != std::string::npos || from.find('\0') != std::string::npos || from == "." ||
      from == "..")
    return unexpected("not a file name: " + from);
  struct stat st{};
  if (::fstatat(folder.fd.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(errno_text("the downloaded file", errno));
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("the download is not a regular file"));
  for (unsigned n = 0; n <= kMaxNumberedNames; ++n) {
    const std::string to = numbered_name(wanted, n);
    if (::renameat2(folder.fd.get(), from.c_str(), folder.parent.get(), to.c_str(), RENAME_NOREPLACE) == 0)
      return folder.parent_path + "/" + to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return unexpected(errno_text("move the download", errno));
    // A file system without RENAME_NOREPLACE: a hard link is made only where no name is, and then
    // the private name goes.
    if (::linkat(folder.fd.get(), from.c_str(), folder.parent.get(), to.c_str(), 0) == 0) {
      ::unlinkat(folder.fd.get(), from.c_str(), 0);
      return folder.parent_path + "/" + to;
    }
    if (errno == EEXIST) continue;
    return unexpected(errno_text("move the download", errno));
  }
  return unexpected(std::string("no free name for the download"));
}

void remove_private_folder(const PrivateFolder& folder) {
  if (!folder.fd || !folder.parent || folder.name.empty()) return;
  const int listing = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing >= 0) {
    if (DIR* dir = ::fdopendir(listing)) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(dir);
      for (const auto& n : names) {
        // Files (and links, which unlink removes, never follows); an empty folder otherwise.
        if (::unlinkat(folder.fd.get(), n.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
          ::unlinkat(folder.fd.get(), n.c_str(), AT_REMOVEDIR);
      }
    } else {
      ::close(listing);
    }
  }
  ::unlinkat(folder.parent.get(), folder.name.c_str(), AT_REMOVEDIR);
}

}  // namespace tolvane::shell
