// Downloads in the assistant windows, apart from the toolkit: what each window remembers about its
// downloads, the names shown and given to files, and the file work that puts a finished download
// into the user's download folder.
//
// Where a file goes is ours, not the web view's. Left to itself the web view saves to
// "<download folder>/<suggested name>", fails when that name is taken and then deletes the user's
// file of that name. So each download is saved into a fresh private folder (0700, a hidden name)
// inside the download folder, and on success moved to a free name beside it with
// renameat2(RENAME_NOREPLACE): the suggested name made safe, then "name (1).ext", "name (2).ext", ...
// An existing file is never replaced, followed or deleted; the private folder goes in every outcome.
// All of it works through descriptors of the folders it made or opened, never by walking a path
// again.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rt/expected.hpp"
#include "rt/owned_fd.hpp"

namespace tolvane::shell {

// One window's downloads in flight: the address of each (as the web view writes it) and the path
// it is being saved at. Shared by the window's download rule and the downloads it started; any
// thread; the lock is held only for one insert or removal.
class PendingDownloads {
 public:
  // A download asked for a destination: remembered under its address (a later one of the same
  // address replaces it).
  void requested(std::string url, std::string path);
  // A download ended. With a path from the event, that path (and an entry naming that same path is
  // dropped); without one, the entry of the address is taken out. None when neither is there.
  std::optional<std::string> finished(const std::string& url, std::optional<std::string> event_path);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> paths_;
};

// The file name a dialog shows: the last component of `path`, invalid UTF-8 shown as U+FFFD; the
// empty text for no path, a path ending in "..", or the root.
std::string download_display_name(const std::optional<std::string>& path);

// Longest file name, in bytes, that the file systems here take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name a download is saved under, from the name the server suggests: its last component,
// invalid UTF-8 replaced, control characters removed, no leading dots or surrounding spaces, at
// most kMaxFileNameBytes bytes (a short extension kept), "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The n-th free-name candidate for a safe name: the name itself for 0, else "stem (n).ext", the
// stem shortened so that the whole stays within kMaxFileNameBytes.
std::string numbered_name(std::string_view name, unsigned n);

// How many numbered names are tried before a download counts as failed.
inline constexpr unsigned kMaxNumberedNames = 10'000;

// The user's download folder, opened (and made, 0700, when it is missing and its parent exists).
struct DownloadFolder {
  rt::OwnedFd fd;
  std::string path;  // absolute, as given
};
Expected<DownloadFolder, std::string> open_download_folder(const std::string& path);

// A private folder for one download, inside the download folder.
struct PrivateFolder {
  rt::OwnedFd parent;  // the download folder
  std::string parent_path;
  rt::OwnedFd fd;
  std::string name;  // its name inside the parent
  std::string path() const { return parent_path + "/" + name; }
};
Expected<PrivateFolder, std::string> make_private_folder(const DownloadFolder& folder);

// Moves the regular file `inner` of the private folder to the first free numbered name of
// `wanted` in the download folder; its new path, or why not (the file is then left where it is).
Expected<std::string, std::string> move_to_free_name(const PrivateFolder& folder, std::string_view inner,
                                                     std::string_view wanted);

// Deletes what the private folder holds (without descending or following links) and the folder.
void remove_private_folder(const PrivateFolder& folder);

}  // namespace tolvane::shell
