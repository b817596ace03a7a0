// Lenient readers of the service's JSON: operation arguments and the keys of tunnel messages. The service's arguments are never refused for their
// type: a missing key, a null value and arguments that are not an object all read as absent, and
// a value of the wrong type reads as absent too. Each operation states its defaults.
//
// None of these throws, whatever the JSON value holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::text {

// The value under `key`, or nullptr when `args` is not an object, the key is missing or its value
// is null.
const nlohmann::json* arg_value(const nlohmann::json& args, std::string_view key);

// A text argument: the string when the value is a JSON string, else none.
std::optional<std::string> arg_string(const nlohmann::json& args, std::string_view key);

// A text argument where absent and wrong types read as the empty text.
std::string arg_text(const nlohmann::json& args, std::string_view key);

// A flag: true only for the JSON literal true ("true", 1 and absent are false).
bool arg_flag(const nlohmann::json& args, std::string_view key);

// A count or limit: only a non-negative JSON integer counts; anything else (negative, fractional,
// too large for 64 bits, not a number) reads as absent so that the caller's default applies.
std::optional<std::uint64_t> arg_count(const nlohmann::json& args, std::string_view key);

// A wait in seconds: any JSON number read as a double; anything else reads as 0.
double arg_wait(const nlohmann::json& args, std::string_view key);

// An id or sid: a non-negative JSON integer taken modulo 2^32; anything else reads as 0, which
// names nothing.
std::uint32_t arg_id(const nlohmann::json& args, std::string_view key);

// The same rule for a bare value (an id carried outside an arguments object).
std::uint32_t id_value(const nlohmann::json* value);

// A terminal's or job's sid in a message: a non-negative JSON integer up to 4294967295. Anything
// else, a larger number included, reads as 0, which names nothing: a sid is never cut down to the
// number of another terminal or job. Every terminal and job message reads its sid by this rule.
std::uint32_t arg_sid(const nlohmann::json& args, std::string_view key);

}  // namespace tolvane::text
