// Writing cells out as UTF-8: shared by the screen text, the picture and the scroll-back.
//
// Code points reaching a cell come from libvterm's decoder, which yields scalar values only, but
// anything that is not one (a surrogate, a value past U+10FFFF) is written as U+FFFD all the same,
// so the output is always valid UTF-8.
#pragma once

#include "term/screen.hpp"

#include <string>

namespace tolvane::term {

inline void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The extra of cell `col` (combining marks, underline colour), or null.
inline const CellExtra* extra_at(const Line& line, int col) {
  if (!(line.cells[static_cast<std::size_t>(col)].flags & Cell::has_extra)) return nullptr;
  for (const CellExtra& e : line.extras) {
    if (e.col == col) return &e;
  }
  return nullptr;
}

// The combining marks of `e` (none for null).
inline void append_marks(std::string& out, const CellExtra* e) {
  if (e == nullptr) return;
  for (char32_t cp : e->marks) {
    if (cp == 0) break;
    append_utf8(out, cp);
  }
}

// The character of cell `col` with its combining marks; a blank cell as one space. The right half
// of a wide character writes nothing (its left half wrote the character).
inline void append_cell(std::string& out, const Line& line, int col) {
  const Cell& c = line.cells[static_cast<std::size_t>(col)];
  if (c.width == 0) return;
  if (c.ch == 0) {
    out.push_back(' ');
    return;
  }
  append_utf8(out, c.ch);
  append_marks(out, extra_at(line, col));
}

}  // namespace tolvane::term
