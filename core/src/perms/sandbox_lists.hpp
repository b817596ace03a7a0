// The fixed lists of paths, relative to the home folder, that the sandbox profile names (defined
// in sandbox_lists.cpp).
#pragma once

#include <array>
#include <string_view>

namespace tolvane::perms {

// Package-manager and build caches that commands may write.
extern const std::array<std::string_view, 11> kCacheFolders;

// Folders inside the home folder that commands may read besides the authorized folders.
extern const std::array<std::string_view, 5> kExtraReadable;

// Credentials and shell histories that commands may neither read nor write, even inside an
// authorized folder.
extern const std::array<std::string_view, 56> kProtectedPaths;

// The entries of kProtectedPaths that are files where the tools that own them keep them (the
// others are folders): what a missing one is made as when the sandbox needs it to exist.
extern const std::array<std::string_view, 25> kProtectedFiles;

}  // namespace tolvane::perms
