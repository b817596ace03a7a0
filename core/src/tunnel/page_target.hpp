// Texts of the service's notifications and the page targets a click may open. They come from the
// network and end in system notifications and in a window's address, so they are cleaned, bounded
// and checked against the few forms the agent knows.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvane::tunnel {

inline constexpr std::size_t kNotifyTitleMaxChars = 80;
inline constexpr std::size_t kNotifyBodyMaxChars = 200;
inline constexpr std::size_t kNotifyLinkMaxChars = 60;

// The string under `key` with every control character (C0, DEL, C1) left out, cut after `limit`
// characters; "" when `object` is not an object or holds no string there.
std::string json_str_field(const nlohmann::json& object, std::string_view key, std::size_t limit);

// "" or ":", "hand", "friends", "balance" (no argument), "c:" with 1-15 ASCII digits, "s:" with 36
// hexadecimal digits or dashes. Kinds compare exactly.
bool valid_page_target(std::string_view target);

}  // namespace tolvane::tunnel
