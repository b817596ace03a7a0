// Acting on a checked path through descriptors, so that a symbolic link swapped in after the check
// cannot redirect the operation.
//
// The access checks run on a resolved path text. Between the check and the use, anyone who can
// write in an authorized folder can replace a folder on that path with a link to somewhere else.
// Every operation that acts on a checked path therefore opens it here, refusing a symbolic link at
// every component of the path, the last one included, and then works relative to the descriptor
// it got (fdopendir, fstat, openat, mkdirat, renameat, unlinkat, fstatat with
// AT_SYMLINK_NOFOLLOW). A checked path is canonical (resolve_symlinks leaves no link in it), so a
// legitimate path never meets a link here; a swap makes the operation fail with ELOOP instead of
// reaching outside.
//
// Invariants:
// - Paths given here are absolute and hold no "." or ".." component (EINVAL otherwise); relative
//   paths given with a folder descriptor hold neither and are not absolute, so they stay below it.
// - Every descriptor is close-on-exec. Files are opened with O_NONBLOCK, so a FIFO or device in a
//   file's place never blocks the caller; content is only ever read from or written to a regular
//   file (open_regular_file).
// - Linux: openat2 with RESOLVE_NO_SYMLINKS (RESOLVE_BENEATH below a folder descriptor); where the
//   kernel lacks openat2, a walk opening one component at a time with O_NOFOLLOW. macOS:
//   O_NOFOLLOW_ANY. Both refuse the same paths.
//
// For the content operations: read a file with open_regular_file(path, O_RDONLY); write one by
// creating a temporary name in open_parent(path).dir (open_regular_file_at with
// O_CREAT | O_EXCL), then renameat over the name; move with renameat between two open_parent
// folders; delete with unlinkat in open_parent; unpack below a folder with make_folders_at and
// open_regular_file_at.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "rt/expected.hpp"
#include "rt/owned_fd.hpp"

namespace tolvane::perms {

// The runtime's descriptor owner, under the name the path helpers have always used.
using UniqueFd = rt::OwnedFd;

// Errors made here that are not the system's own.
enum class SafeOpenErrc {
  not_regular_file = 1,  // content asked of a FIFO, device, socket or folder
};
const std::error_category& safe_open_category();
std::error_code make_error_code(SafeOpenErrc e);

// Opens `path` with `flags` (access mode, O_CREAT, O_EXCL, O_DIRECTORY, O_PATH...; O_CLOEXEC is
// always added; `mode` only with O_CREAT). A symbolic link at any component, the last one included,
// gives ELOOP, also with O_PATH. Does not add O_NONBLOCK: for files use open_regular_file.
Expected<UniqueFd, std::error_code> open_no_links(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The same for `relative` below the open folder `dir_fd`; it cannot leave that folder.
Expected<UniqueFd, std::error_code> open_no_links_at(int dir_fd, const std::filesystem::path& relative, int flags,
                                                     mode_t mode = 0);

// A folder to list (fdopendir) or to work in with *at() calls: O_RDONLY | O_DIRECTORY. Something
// other than a folder gives ENOTDIR.
Expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& path);

// A folder to start a program in (fchdir, posix_spawn's addfchdir) after its path was checked:
// O_PATH | O_DIRECTORY where the system has O_PATH, so that a folder the user may enter but not
// list still works, as a chdir by name would. Something other than a folder gives ENOTDIR.
Expected<UniqueFd, std::error_code> open_folder_to_enter(const std::filesystem::path& path);

// A regular file for its content: opened with `flags` | O_NONBLOCK (O_NONBLOCK stays set; it
// changes nothing for a regular file), then SafeOpenErrc::not_regular_file unless fstat shows a
// regular file. With O_CREAT the file may be created (`mode` before the umask); never use O_TRUNC
// on a file that may not be regular, since the truncation happens before the type is known.
Expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
Expected<UniqueFd, std::error_code> open_regular_file_at(int dir_fd, const std::filesystem::path& relative, int flags,
                                                         mode_t mode = 0);

// Facts of the entry at `path`, refusing a link at any component, the last one included (ELOOP).
// Opens nothing that could block or have side effects (O_PATH on Linux).
Expected<struct stat, std::error_code> stat_no_links(const std::filesystem::path& path);

// The folder that holds `path`, opened with no link on the way (usable as the folder of *at()
// calls, not for listing), and the last name, for work on the entry itself: create it (openat with
// O_CREAT | O_EXCL | O_NOFOLLOW, mkdirat), replace it (renameat), remove it (unlinkat), read its own
// facts (fstatat with AT_SYMLINK_NOFOLLOW). `path` must have a last name ("/" gives EINVAL).
struct ParentFolder {
  UniqueFd dir;
  std::string name;
};
Expected<ParentFolder, std::error_code> open_parent(const std::filesystem::path& path);

// Creates the folder `path` and each missing ancestor with `mode` (before the umask), from the
// deepest existing one down, each with mkdirat in its parent opened with no link on the way.
// A folder already there, or made meanwhile by someone else, is fine. Something else at `path`
// gives EEXIST, at an ancestor ENOTDIR; a link anywhere ELOOP. Folders made before a failure
// remain. Returns the folder, opened for *at() calls like open_parent's.
Expected<UniqueFd, std::error_code> make_folders(const std::filesystem::path& path, mode_t mode);
// The same for `relative` below the open folder `dir_fd`.
Expected<UniqueFd, std::error_code> make_folders_at(int dir_fd, const std::filesystem::path& relative, mode_t mode);

// The absolute path the system has for an open descriptor (Linux: /proc/self/fd; macOS:
// F_GETPATH); none when it cannot tell.
std::optional<std::string> descriptor_path(int fd);

namespace detail {
// The portable fallback of open_no_links_at: one openat per component, each with O_NOFOLLOW.
// Exposed so that tests can hold it to the same table as the system's own refusal.
Expected<UniqueFd, std::error_code> open_no_links_by_walk(int dir_fd, const std::filesystem::path& relative, int flags,
                                                          mode_t mode);
}  // namespace detail

}  // namespace tolvane::perms

namespace std {
template <>
struct is_error_code_enum<tolvane::perms::SafeOpenErrc> : true_type {};
}  // namespace std
