// The plain-text output of a terminal: what term_read and term_send return as `output`. Each chunk
// of raw output becomes text (escape sequences and control characters other than line feed
// removed, carriage returns included; invalid UTF-8 replaced), and the text since the last
// snapshot is kept up to a cap, its oldest part dropped first.
//
// Pure: no descriptor, no lock; the session puts a lock around the tail, and the reader owns the
// carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "text/escape_strip.hpp"

namespace tolvane::term {

// Text kept between two snapshots, in bytes: enough for a few screens of a command's output, small
// enough that a shell printing without pause costs nothing more.
inline constexpr std::size_t kOutputTailMaxBytes = 49152;

// Where the terminal's output stream stands between two chunks: inside an escape sequence, or
// after the first bytes of a cut character (at most text::EscapeStripper::kCutCharMaxBytes). A
// sequence cut by a chunk's end, however long (a window title, a link), is removed whole, so its
// parameters never show up as text. No part of a sequence is kept, so the carry's size is fixed.
class TextCarry {
 public:
  // The text of the next chunk of output.
  std::string text_of(std::string_view chunk);

 private:
  text::EscapeStripper stripper_;
};

class OutputTail {
 public:
  // Appends text; past kOutputTailMaxBytes the front is dropped at a character boundary and the
  // tail marked truncated.
  void append(std::string_view text);

  // The text and whether it lost its front since the last take; leaves the tail empty.
  std::pair<std::string, bool> take();

  std::string_view text() const { return text_; }
  bool truncated() const { return truncated_; }

 private:
  std::string text_;
  bool truncated_ = false;
};

}  // namespace tolvane::term
