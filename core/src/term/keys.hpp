// What the assistant types into a terminal: named keys and text with its line ends made Enter.
// Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::term {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// The 37 accepted names and the bytes each sends, in table order.
std::span<const NamedKey> named_keys();

// The bytes of a key name, matched after ASCII letters are lower-cased and every "_" read as "-"
// ("Page_Up" is "page-up"); none for any other name.
std::optional<std::string_view> key_bytes(std::string_view name);

// Text as typed: every "\r\n", then every remaining "\n", becomes one carriage return.
std::string typed_text(std::string_view text);

// The keys after which a program on the terminal may run the line it holds, so that the input
// gate reads the line and checks it before writing one:
// - line feed, carriage return and Ctrl+O (the shells' "accept the line, fetch the next");
// - the terminal's own ends of a line in line mode, which any program reading lines from it (sh,
//   cat, read) gets with no line feed at all: NUL (the line discipline's default end-of-line
//   character on Linux) and Ctrl+D (end of file: the line so far is handed over, and on an empty
//   line the input ends, whereupon sh runs what it holds);
// - the two-key sequences with which the default line editors run the line: Esc a and Esc A
//   (zsh's accept-and-hold), Esc x and Esc z (zsh's named widget, or the last one again, such as
//   accept-line) and Ctrl+X Ctrl+E (bash's edit-and-execute-command).
// Programs can be told other keys (stty, bindkey, inputrc); these are the ones a terminal and a
// shell have before anyone changes them.
//
// The length of the key that starts at bytes[i]: 0 when there is none, 2 for a whole sequence (the
// gate checks the line before the first key and then writes both together, since a line editor
// waits only briefly for the second), 1 for a single byte or for the second key of a sequence
// whose first key ended the previous input, `before` (0 when none).
std::size_t line_end_at(std::string_view bytes, std::size_t i, char before);

}  // namespace tolvane::term
