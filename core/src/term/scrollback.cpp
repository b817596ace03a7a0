// The compact scroll-back ring. The text encoding is private to this file: a blank cell is a space,
// the right half of a wide character one NUL byte after it, every other cell its base character in
// UTF-8; a decoder reading that back cannot misplace a column.
#include "term/scrollback.hpp"

#include "term/cell_text.hpp"

#include <algorithm>

namespace tolvane::term {
namespace {

// Decodes one UTF-8 character of our own encoding (always valid) at s[i]; advances i.
char32_t next_char(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> extra);
  while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

// A blank at the end of a line that nothing shows: trimmed. (A standard colour has no values.)
bool plain_blank(const Cell& c) {
  return c.ch == 0 && c.width != 0 && (c.attrs | static_cast<unsigned>(c.bg.kind)) == 0;
}

CellExtra& extra_for(Line& line, int col) {
  Cell& c = line.cells[static_cast<std::size_t>(col)];
  if (c.flags & Cell::has_extra) {
    for (CellExtra& e : line.extras) {
      if (e.col == col) return e;
    }
  }
  c.flags |= Cell::has_extra;
  CellExtra& e = line.extras.emplace_back();
  e.col = static_cast<std::uint16_t>(col);
  return e;
}

}  // namespace

void Scrollback::push(const Line& line) {
  if (capacity_ == 0) return;
  int end = static_cast<int>(line.cells.size());
  while (end > 0 && plain_blank(line.cells[static_cast<std::size_t>(end - 1)])) --end;

  Entry e;
  e.text.reserve(static_cast<std::size_t>(end));
  bool styled = false;  // any cell with attributes, colours or extras: most lines have none
  for (int col = 0; col < end; ++col) {
    const Cell& c = line.cells[static_cast<std::size_t>(col)];
    // A standard colour has no values: one test for default attributes and colours.
    styled |= (c.attrs | c.flags | static_cast<unsigned>(c.fg.kind) | static_cast<unsigned>(c.bg.kind)) != 0;
    if (c.width == 0) {
      e.text.push_back('\0');
    } else if (c.ch == 0) {
      e.text.push_back(' ');
    } else {
      append_utf8(e.text, c.ch);
    }
  }
  // Runs and marks are gathered in scratch space, then copied once at their size.
  std::vector<Run>& runs = scratch_runs_;
  std::vector<Marks>& marks = scratch_marks_;
  runs.clear();
  marks.clear();
  bool in_run = false;  // the column before is in the last run
  for (int col = 0; styled && col < end; ++col) {
    const Cell& c = line.cells[static_cast<std::size_t>(col)];
    if (c.width == 0) {  // the right half of a wide character goes with its left half
      if (in_run) ++runs.back().end;
      continue;
    }
    const CellExtra* x = (c.flags & Cell::has_extra) ? extra_at(line, col) : nullptr;
    const Color ul = x != nullptr ? x->ul : Color{};
    in_run = (c.attrs | static_cast<unsigned>(c.fg.kind) | static_cast<unsigned>(c.bg.kind) |
              static_cast<unsigned>(ul.kind)) != 0;
    if (in_run) {
      Run* last = runs.empty() ? nullptr : &runs.back();
      if (last != nullptr && last->end == col && last->attrs == c.attrs && last->fg == c.fg && last->bg == c.bg &&
          last->ul == ul) {
        ++last->end;
      } else {
        const auto at = static_cast<std::uint16_t>(col);
        runs.push_back(Run{at, static_cast<std::uint16_t>(at + 1), c.attrs, c.fg, c.bg, ul});
      }
    }
    if (x != nullptr && x->marks[0] != 0) {
      Marks m;
      m.col = static_cast<std::uint16_t>(col);
      std::copy(std::begin(x->marks), std::end(x->marks), m.cp);
      marks.push_back(m);
    }
  }
  e.text.shrink_to_fit();
  e.used = line.used;
  e.wrapped = line.wrapped;
  e.runs.assign(runs.begin(), runs.end());
  e.marks.assign(marks.begin(), marks.end());
  extra_bytes_ += e.extra_bytes();

  if (ring_.size() < capacity_) {
    ring_.push_back(std::move(e));
  } else {
    drop_extra(ring_[head_]);
    ring_[head_] = std::move(e);
    head_ = (head_ + 1) % capacity_;
    if (plain_below_ > 0) --plain_below_;  // the oldest entry left
  }
  size_ = ring_.size();
  keep_within_budget();
}

void Scrollback::drop_extra(Entry& e) {
  extra_bytes_ -= e.extra_bytes();
  std::vector<Run>().swap(e.runs);
  std::vector<Marks>().swap(e.marks);
}

void Scrollback::keep_within_budget() {
  while (extra_bytes_ > extra_budget_ && plain_below_ < size_) drop_extra(at(plain_below_++));
}

Scrollback::Entry& Scrollback::at(std::size_t index) { return ring_[(head_ + index) % ring_.size()]; }

const Scrollback::Entry& Scrollback::at(std::size_t index) const { return ring_[(head_ + index) % ring_.size()]; }

bool Scrollback::pop(Line& out, int cols) {
  if (size_ == 0) return false;
  const std::size_t newest = (head_ + size_ - 1) % ring_.size();
  Entry e = std::move(ring_[newest]);
  extra_bytes_ -= e.extra_bytes();
  // Keep the ring contiguous from head_: removing the newest entry of a full ring leaves a hole
  // at `newest`, which becomes the slot the next push fills.
  if (ring_.size() < capacity_ || head_ == 0) {
    ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(newest));
  } else {
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    head_ = 0;
    ring_.pop_back();
  }
  size_ = ring_.size();
  plain_below_ = std::min(plain_below_, size_);

  out.cells.assign(static_cast<std::size_t>(cols), Cell{});
  out.extras.clear();
  out.wrapped = e.wrapped;
  int col = 0;
  std::size_t i = 0;
  while (i < e.text.size() && col < cols) {
    if (e.text[i] == '\0') {
      ++i;
      if (col > 0 && out.cells[static_cast<std::size_t>(col - 1)].ch != 0) {
        out.cells[static_cast<std::size_t>(col - 1)].width = 2;
        out.cells[static_cast<std::size_t>(col)].width = 0;
      }
      ++col;
      continue;
    }
    const char32_t cp = next_char(e.text, i);
    out.cells[static_cast<std::size_t>(col)].ch = cp == U' ' ? 0 : cp;
    ++col;
  }
  for (const Run& r : e.runs) {
    for (int c = r.start; c < r.end && c < cols; ++c) {
      Cell& cell = out.cells[static_cast<std::size_t>(c)];
      cell.attrs = r.attrs;
      cell.fg = r.fg;
      cell.bg = r.bg;
      if (r.ul != Color{} && cell.width != 0) extra_for(out, c).ul = r.ul;
    }
  }
  for (const Marks& m : e.marks) {
    if (m.col >= cols || out.cells[m.col].ch == 0) continue;
    std::copy(std::begin(m.cp), std::end(m.cp), extra_for(out, m.col).marks);
  }
  out.used = static_cast<std::uint16_t>(std::min<int>(e.used, cols));
  // A wide character cut by a narrower screen loses its left half too.
  if (cols > 0 && out.cells[static_cast<std::size_t>(cols - 1)].width == 2) {
    Cell& edge = out.cells[static_cast<std::size_t>(cols - 1)];
    const Color bg = edge.bg;
    edge = Cell{};
    edge.bg = bg;
    std::erase_if(out.extras, [&](const CellExtra& x) { return x.col == cols - 1; });
  }
  return true;
}

std::string Scrollback::text(std::size_t index) const {
  std::string out;
  if (index >= size_) return out;
  const Entry& e = at(index);
  const std::vector<Marks>& marks = e.marks;
  std::size_t next_mark = 0;
  int col = 0;
  std::size_t i = 0;
  while (i < e.text.size()) {
    if (e.text[i] == '\0') {
      ++i;
      ++col;
      continue;
    }
    append_utf8(out, next_char(e.text, i));
    if (next_mark < marks.size() && marks[next_mark].col == col) {
      for (char32_t cp : marks[next_mark].cp) {
        if (cp == 0) break;
        append_utf8(out, cp);
      }
      ++next_mark;
    }
    ++col;
  }
  return out;
}

void Scrollback::clear() {
  std::vector<Entry>().swap(ring_);
  std::vector<Run>().swap(scratch_runs_);
  std::vector<Marks>().swap(scratch_marks_);
  head_ = 0;
  size_ = 0;
  extra_bytes_ = 0;
  plain_below_ = 0;
}

std::size_t Scrollback::memory_bytes() const {
  std::size_t n = ring_.capacity() * sizeof(Entry) + extra_bytes_ + scratch_runs_.capacity() * sizeof(Run) +
                  scratch_marks_.capacity() * sizeof(Marks);
  for (const Entry& e : ring_) {
    if (e.text.capacity() > 15) n += e.text.capacity() + 1;  // beyond the inline buffer
  }
  return n;
}

}  // namespace tolvane::term
