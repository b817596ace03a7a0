// Screen text. White space is the Unicode White_Space property, tested on the cells' characters
// before they are written out, so trimming never has to decode what was just encoded.
#include "term/screen_text.hpp"

#include "term/cell_text.hpp"
#include "text/utf8.hpp"

#include <algorithm>

namespace tolvane::term {
namespace {

bool has_marks(const Line& line, int col) {
  const CellExtra* e = extra_at(line, col);
  return e != nullptr && e->marks[0] != 0;
}

// Appends the cells of one row to a line under construction. `keep` is the length the line has
// up to and including its last character that is not white space.
void append_row(std::string& out, std::size_t& keep, const Line& line, int cols) {
  for (int col = 0; col < cols; ++col) {
    const Cell& c = line.cells[static_cast<std::size_t>(col)];
    if (c.width == 0) continue;
    // What a wide character that did not fit left behind belongs to no text when the row runs on.
    if (line.wrapped && col >= line.used && c.blank()) continue;
    append_cell(out, line, col);
    const bool space = c.ch == 0 || (text::is_unicode_whitespace(c.ch) && !has_marks(line, col));
    if (!space) keep = out.size();
  }
}

}  // namespace

std::string screen_text(const Screen& screen) {
  std::string out;
  std::size_t keep = 0;        // of `out`, through the last character that is not white space
  std::size_t line_start = 0;  // where the current line begins in `out`
  std::size_t text_end = 0;    // end of the last line that has any text
  const int cols = screen.cols();
  for (int row = 0; row < screen.rows(); ++row) {
    const Line& line = screen.line(row);
    append_row(out, keep, line, cols);
    if (line.wrapped && row + 1 < screen.rows()) continue;
    // End of a line: drop its trailing white space, then start the next after a break.
    if (keep < line_start) keep = line_start;
    out.resize(keep);
    if (keep > line_start) text_end = keep;
    out.push_back('\n');
    line_start = keep = out.size();
  }
  out.resize(text_end);
  return out;
}

std::string current_line(const Screen& screen) {
  const int cursor_row = screen.cursor().row;
  int first = cursor_row;
  while (first > 0 && screen.line(first - 1).wrapped) --first;
  std::string out;
  std::size_t keep = 0;
  for (int row = first; row <= cursor_row; ++row) append_row(out, keep, screen.line(row), screen.cols());
  return text::trim_unicode(out);
}

}  // namespace tolvane::term
