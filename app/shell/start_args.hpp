// The command line of the desktop application. One argument has a meaning: "--hidden" (start at
// login uses it) starts the application without showing the settings window. Nothing else is read.
#pragma once

#include <span>
#include <string_view>

namespace tolvane::shell {

inline constexpr std::string_view kHiddenArgument = "--hidden";

// True when some argument, the program's own name included, is exactly "--hidden": the whole
// argument, byte for byte (so letter case counts, and an argument that is not UTF-8 is compared as
// the bytes it is).
bool started_hidden(std::span<const char* const> argv);

}  // namespace tolvane::shell
