// Parsing a large JSON text that the caller hands over, in at most twice its size.
//
// The library's reader builds every string in a buffer that grows by doubling and then copies it
// into the value, so a text holding one long string (a `write` of megabytes) costs three or four
// times its size at the peak. Here long strings are decoded aside, each straight into a string of
// its final size, and the rest of the text (a small skeleton, each long string left empty in it)
// goes through parse_json, which puts each decoded string in its place by moving it. The text is
// let go of before the skeleton is read, so the peak is the text and the decoded strings together.
//
// What counts as valid is exactly what parse_json accepts (a differential test holds the string
// decoder to the library's reader), with three limits of the whole text on top, each making a
// text invalid like nesting past the depth limit: a key of `long_string_bytes` or more (no key the
// agent reads is longer than a word), and more than `max_values` values (the library's values cost
// 16 to 100 bytes each, so a text of small values would weigh a dozen times its size).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::text {

struct OwnedJsonLimits {
  // Strings whose JSON form is this long or longer are decoded aside.
  std::size_t long_string_bytes = 64 * 1024;
  // Values in the whole text, counted as the commas and opening brackets outside strings: one per
  // element of an array or member of an object, whatever it holds.
  std::size_t max_values = 100'000;
};

// The text's value, or a discarded value (`is_discarded()`) when parse_json would refuse it or a
// limit is passed. Never throws but for allocation failure.
nlohmann::json parse_json_owned(std::string text, const OwnedJsonLimits& limits = {});

// The contents of one JSON string (the bytes between its quotes) decoded as the library's reader
// decodes them: escapes resolved, UTF-8 checked as well formed, raw control characters refused;
// nullopt where the reader would refuse the string.
std::optional<std::string> decode_json_string(std::string_view raw);

}  // namespace tolvane::text
