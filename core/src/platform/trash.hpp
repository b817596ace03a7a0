// Moving a file or folder to the user's Trash, from where the user can put it back. This facility
// never deletes: when the Trash cannot take an item, the item stays where it is and the failure is
// reported.
//
// The item is named by the folder that holds it, already opened by the caller after its access
// check, and its name in that folder: whatever happens to the path text meanwhile (a folder on it
// swapped for a link), the item that moves is the one in that folder. The path text only tells the
// Trash where the item came from, for "put back".
//
// Linux: the freedesktop Trash, done here with a rename from the item's folder descriptor. An item
// on the same device as the home Trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) goes
// there; any other goes to the Trash at the top folder of its mount ($topdir/.Trash/$uid when
// .Trash is a real sticky folder, else $topdir/.Trash-$uid). Nothing is ever copied across
// devices. The Trash's folders are opened refusing a link at every step, so a link planted in a
// Trash fails the call instead of receiving the item somewhere else.
// macOS: Finder deletes the item, driven by osascript with the path passed as an argument of the
// script (never spliced into its text), within kTrashLimit.
//
// Blocking (renames and small writes, or a separate process and Finder): call only from the
// blocking pool. Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "rt/expected.hpp"

namespace tolvane::platform {

// Longest wait for Finder to move one item on macOS: Finder may be busy or show a dialog; past
// this the script is killed and the delete fails, the item staying in place.
inline constexpr std::chrono::seconds kTrashLimit{30};

// Moves the entry `name` (one name: no "/", not "." or "..") of the open folder `parent_fd` to the
// current user's Trash: the entry itself, so a link is moved as a link and a FIFO or socket is moved
// without being opened. `path` is the entry's absolute path, recorded in the Trash as the place to
// put it back. The error is a description of the failure in the facility's own words, with the
// script's error output on macOS.
Expected<void, std::string> move_to_trash(int parent_fd, const std::string& name, const std::filesystem::path& path);

// The Trash folder used for items on the home folder's volume (Linux: $XDG_DATA_HOME/Trash, else
// $HOME/.local/share/Trash, with "files" and "info" inside; macOS: ~/.Trash). Read from the
// environment at the first call and fixed for the rest of the process; on Linux the folder's path
// is made canonical then, and is never followed through a link afterwards.
std::filesystem::path home_trash_dir();

}  // namespace tolvane::platform
