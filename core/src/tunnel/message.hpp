// Reading a text message of the service: one parse, with the limits every tunnel message is held
// to (nesting, key length, number of values; see text/json_owned.hpp), that costs at most twice the
// message's size however long its strings are.
//
// The session's reader parses a text message of kPoolParseBytes or more on the blocking pool
// before it hands the message on and before it reads the next, so the link thread never spends a
// long parse and the messages keep their order; shorter ones are parsed by the router.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::tunnel {

// From this size on, a text message is parsed on the blocking pool: beyond it a parse takes long
// enough to hold up the link's other work, and the hop to the pool costs little beside it.
inline constexpr std::size_t kPoolParseBytes = 64 * 1024;

// The message's value, or a discarded value when it is not JSON or passes a limit.
nlohmann::json parse_message(std::string text);

}  // namespace tolvane::tunnel
