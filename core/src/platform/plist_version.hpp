// The macOS system-version property list reader, kept as a pure function over the file's text so
// that it is tested on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// "{name} {version}", the name alone, "Mac OS (Unknown) {version}", or "Unknown Mac OS" when the
// text is missing or holds neither. Reads the first <dict>…</dict> span line by line.
std::string os_version_from_plist(const std::optional<std::string>& text);

}  // namespace tolvane::platform
