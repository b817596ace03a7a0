// The cell grid behind libvterm's state layer (see screen.hpp for the invariants).
//
// libvterm tells us what to draw through VTermStateCallbacks: glyphs at positions, erased and
// scrolled rectangles, pen changes, the cursor, the alternate screen and resizes. Every callback
// clips what it is given to the grid (libvterm passes counts straight from the byte stream) and
// catches everything: an exception must not cross libvterm's C frames.
//
// Wrapped rows. libvterm 0.1.4 wraps without telling anyone: when a glyph does not fit after the
// previous one, it moves down a row (scrolling if it must) and draws at column 0, and it reports
// the cursor only at the end of the run of text. So a wrap is recognised as: a glyph drawn at
// column 0 where the cursor is, the previous glyph having filled the row (it and this glyph do not
// fit side by side), with no cursor movement in between, on the row just below the previous glyph
// (after following that glyph's row through any scroll). The row above is then marked wrapped.
// The cursor report at the end of a run of text lands exactly where the last glyph left it, which
// is how it is told apart from a real movement. A wide glyph also wraps when the cursor was moved
// (by a tab, CUP, CHA, ...) to the last column: it is drawn at column 0 of the row below where the
// cursor was reported last, with no report in between, or, when the cursor was on the scroll
// region's bottom row, at column 0 of that row right after a scroll (the wrap's own line feed),
// the cursor's row having moved up with the scroll.
#include "term/screen.hpp"

#include "term/cell_text.hpp"
#include "term/mode_tracker.hpp"
#include "term/scrollback.hpp"
#include "term/vt_input.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <utility>

namespace tolvane::term {
namespace {

int clamp_rows(int rows) { return std::clamp(rows, kMinRows, kMaxRows); }
int clamp_cols(int cols) { return std::clamp(cols, kMinCols, kMaxCols); }

Cell blank_cell(const Color& bg) {
  Cell c;
  c.bg = bg;
  return c;
}

Line blank_line(int cols, const Color& bg) {
  Line l;
  l.cells.assign(static_cast<std::size_t>(cols), blank_cell(bg));
  return l;
}

Color to_color(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return Color{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// A control character never reaches a cell: a viewer replaying the screen would obey it.
char32_t printable(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) ? char32_t{0xFFFD} : c; }

void drop_extras(Line& line, int from, int to) {
  if (line.extras.empty()) return;
  std::erase_if(line.extras, [&](const CellExtra& e) { return e.col >= from && e.col < to; });
}

static_assert(kMaxMarks + 1 == VTERM_MAX_CHARS_PER_CELL, "a cell keeps what libvterm's cells keep");

}  // namespace

struct Screen::Impl final : VtObserver {
  VtInput input;
  ModeTracker tracker;
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  int rows = 0;
  int cols = 0;

  std::vector<Line> primary;
  std::vector<Line> alternate;  // empty while the main screen is in use
  bool on_alt = false;
  Scrollback scrollback;

  Pen pen;  // as libvterm reports it; the attributes it does not keep are in `tracker`
  Pen drawn_pen;
  bool cursor_visible = true;
  std::uint64_t feeds = 0;
  // What libvterm restores on DECRC or when leaving the alternate screen (it keeps it unreadable).
  SavedCursor saved;

  // The state's erase of the whole screen that follows a switch to the alternate screen: that
  // screen starts blank in the default colours, whatever the pen.
  bool skip_alt_erase = false;

  // A place on the screen followed through the row moves, as a wrap mark would be.
  struct Spot {
    int row = 0;
    int col = 0;
    int width = 1;
    bool valid = false;
    bool unmarked = false;  // tmux would have taken a wrap mark from its row since
  };
  // The last glyph drawn and whether the cursor moved since, and where it was reported last when
  // it did (see the wrap rules above).
  Spot last;
  Spot anchor;  // not followed: the cursor stays where it is when rows move under it
  bool moved = true;
  // The cursor's row followed through the last scroll up, which may be a wrap's own line feed, and
  // whether the callback before this one was that scroll.
  Spot wrapping;
  bool scrolled = false;
  bool after_scroll = false;
  // libvterm is being given an IL or DL, whose scrolls start at the cursor's row, or an EL.
  bool line_op = false;
  bool line_erase = false;

  Impl(int r, int c) : rows(r), cols(c) {
    primary.assign(static_cast<std::size_t>(rows), blank_line(cols, Color{}));
  }
  ~Impl() {
    if (vt != nullptr) vterm_free(vt);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::vector<Line>& lines() { return on_alt ? alternate : primary; }
  const std::vector<Line>& lines() const { return on_alt ? alternate : primary; }
  Line& line(int row) { return lines()[static_cast<std::size_t>(row)]; }

  void forget_last() {
    last.valid = false;
    anchor.valid = false;
    wrapping.valid = false;
    moved = true;
  }

  // The pen of the next glyph: libvterm's and the attributes it does not keep, put together
  // whenever either changes.
  Pen full_pen() const { return drawn_pen; }
  void update_pen() {
    drawn_pen = pen;
    drawn_pen.attrs = static_cast<std::uint16_t>(pen.attrs | tracker.pen().attrs);
    drawn_pen.ul = tracker.pen().ul;
  }

  // --- the stream in front of libvterm (VtObserver) -------------------------------------------

  void write(std::string_view bytes) override { vterm_input_write(vt, bytes.data(), bytes.size()); }
  void csi_final(const CsiSeq& seq) override {
    line_op = seq.plain() && (seq.final == 'L' || seq.final == 'M');
    line_erase = seq.plain() && seq.final == 'K';
  }
  void csi(const CsiSeq& seq) override {
    line_op = false;
    line_erase = false;
    // A scroll the sequence made is no wrap's, though a glyph may follow it with no callback between.
    scrolled = false;
    note_saved(tracker.csi(seq, rows));
    update_pen();
    // A cursor movement ends a pending wrap even when it leaves the cursor where it was, which
    // libvterm does not report.
    if (!moved && seq.plain() && std::string_view("ABCDEFGH`adefjk").find(seq.final) != std::string_view::npos) {
      VTermPos cur;
      vterm_state_get_cursorpos(state, &cur);
      moved = true;
      anchor = Spot{cur.row, cur.col, 0, true, false};
    }
  }
  void esc(std::string_view seq) override {
    scrolled = false;
    note_saved(tracker.esc(seq));
    update_pen();
  }
  void shift(unsigned char control) override { tracker.shift(control); }

  void note_saved(ModeTracker::Saved what) {
    if (what != ModeTracker::Saved::save) return;
    VTermPos cur;
    vterm_state_get_cursorpos(state, &cur);
    saved = SavedCursor{cur.row, cur.col, full_pen()};
  }

  // --- cells -----------------------------------------------------------------------------------

  // Blanks cell `col` with the erase colour; the other half of a wide character it belonged to
  // goes with it.
  void blank_at(Line& l, int col, const Color& bg) {
    Cell& c = l.cells[static_cast<std::size_t>(col)];
    if (c.width == 0 && col > 0) {
      l.cells[static_cast<std::size_t>(col - 1)] = blank_cell(l.cells[static_cast<std::size_t>(col - 1)].bg);
      drop_extras(l, col - 1, col);
    } else if (c.width == 2 && col + 1 < cols) {
      l.cells[static_cast<std::size_t>(col + 1)] = blank_cell(l.cells[static_cast<std::size_t>(col + 1)].bg);
    }
    c = blank_cell(bg);
    drop_extras(l, col, col + 1);
  }

  void put_glyph(const VTermGlyphInfo& info, VTermPos pos) {
    if (pos.row < 0 || pos.row >= rows || pos.col < 0 || pos.col >= cols) return;
    const int width = std::clamp(info.width, 1, 2);

    const char32_t ch = printable(info.chars != nullptr && info.chars[0] != 0 ? info.chars[0] : U' ');

    VTermPos cur;
    vterm_state_get_cursorpos(state, &cur);
    Line& l = line(pos.row);
    Cell& target = l.cells[static_cast<std::size_t>(pos.col)];
    // libvterm draws a glyph again, where it stands, when combining marks follow it (also with
    // autowrap off, the next glyph lands on the last one's cell: that is a new glyph).
    const bool same_glyph = !moved && last.valid && pos.row == last.row && pos.col == last.col &&
                            width == last.width && target.ch == ch;
    if (pos.col == 0 && cur.row == pos.row && cur.col == 0) {
      if (!moved && last.valid && !last.unmarked && pos.row == last.row + 1 &&
          last.col + last.width + width > cols) {
        line(pos.row - 1).wrapped = true;  // after a glyph that left no room for this one
      } else if (moved && anchor.valid && anchor.col > 0 && anchor.col + width > cols) {
        // A wide glyph that did not fit where the cursor was moved to: the cursor's row goes on,
        // into the next row or, when the wrap scrolled, into the row it left at the bottom.
        const bool goes_on = after_scroll ? wrapping.valid && !wrapping.unmarked && anchor.row == pos.row &&
                                                pos.row == wrapping.row + 1
                                          : pos.row == anchor.row + 1;
        if (goes_on) line(pos.row - 1).wrapped = true;
      }
    }

    // Drawing over half of a wide character breaks it: the other half becomes blank (and, as in
    // tmux, in use). The half left behind takes tmux's default cell, colours and all.
    if (!same_glyph) {
      if (target.width == 0 && pos.col > 0) blank_at(l, pos.col - 1, Color{});
      if (target.width == 2 && pos.col + 1 < cols) {
        blank_at(l, pos.col + 1, Color{});
        l.used = static_cast<std::uint16_t>(std::max(l.used, static_cast<std::uint16_t>(pos.col + 2)));
      }
      if (width == 2 && pos.col + 1 < cols) {
        const Cell& next = l.cells[static_cast<std::size_t>(pos.col + 1)];
        if (next.width == 2 && pos.col + 2 < cols) {
          blank_at(l, pos.col + 2, Color{});
          l.used = static_cast<std::uint16_t>(std::max(l.used, static_cast<std::uint16_t>(pos.col + 3)));
        }
      }
    }

    // Marks join a glyph as it was drawn: a colour set between the two leaves it be, as in tmux.
    Pen p = full_pen();
    if (same_glyph) {
      const CellExtra* e = extra_at(l, pos.col);
      p = Pen{static_cast<std::uint16_t>(target.attrs & ~attr::protect), target.fg, target.bg,
              e != nullptr ? e->ul : Color{}};
    }
    Cell c;
    c.ch = ch;
    c.width = static_cast<std::uint8_t>(width);
    c.attrs = p.attrs | (info.protected_cell ? attr::protect : 0);
    c.fg = p.fg;
    c.bg = p.bg;
    drop_extras(l, pos.col, pos.col + 1);
    const bool marks = info.chars != nullptr && info.chars[0] != 0 && info.chars[1] != 0;
    if (marks || p.ul != Color{}) {
      CellExtra e;
      e.col = static_cast<std::uint16_t>(pos.col);
      e.ul = p.ul;
      for (int i = 0; marks && i < kMaxMarks && info.chars[i + 1] != 0; ++i) e.marks[i] = printable(info.chars[i + 1]);
      l.extras.push_back(e);
      c.flags |= Cell::has_extra;
    }
    target = c;
    if (width == 2 && pos.col + 1 < cols) {
      Cell half = c;
      half.ch = 0;
      half.width = 0;
      half.flags = 0;
      l.cells[static_cast<std::size_t>(pos.col + 1)] = half;
      drop_extras(l, pos.col + 1, pos.col + 2);
    }

    l.used = static_cast<std::uint16_t>(std::max<int>(l.used, std::min(pos.col + width, cols)));

    if (!same_glyph) last.unmarked = false;
    last.row = pos.row;
    last.col = pos.col;
    last.width = width;
    last.valid = true;
    moved = false;
  }

  void erase(VTermRect r, bool selective) {
    if (skip_alt_erase) {
      skip_alt_erase = false;
      if (r.start_row <= 0 && r.end_row >= rows && r.start_col <= 0 && r.end_col >= cols) return;
    }
    const int r0 = std::max(r.start_row, 0);
    const int r1 = std::min(r.end_row, rows);
    const int c0 = std::max(r.start_col, 0);
    const int c1 = std::min(r.end_col, cols);
    if (r0 >= r1 || c0 >= c1) return;
    const bool whole_rows = c0 == 0 && c1 == cols && !selective;
    // tmux leaves a row it holds empty alone when EL erases it in the default colour: its wrap
    // mark and the one of the row above stay.
    if (line_erase && whole_rows && r1 - r0 == 1 && pen.bg == Color{} && line(r0).used == 0 && line_blank(line(r0))) {
      return;
    }
    for (int row = r0; row < r1; ++row) {
      Line& l = line(row);
      if (whole_rows) {
        std::fill(l.cells.begin(), l.cells.end(), blank_cell(pen.bg));
        l.extras.clear();
        l.wrapped = false;
        l.used = 0;
        continue;
      }
      for (int col = c0; col < c1; ++col) {
        if (selective && (l.cells[static_cast<std::size_t>(col)].attrs & attr::protect)) continue;
        blank_at(l, col, pen.bg);
      }
    }
    // The row above no longer continues into what was erased.
    if (whole_rows && r0 > 0) line(r0 - 1).wrapped = false;
  }

  // --- rows, with the wrap marks kept the way tmux keeps them ----------------------------------
  //
  // tmux moves and clears whole rows through two primitives, and its wrap marks follow from them;
  // mirroring those primitives makes the marks agree with tmux row for row, quirks included (an
  // insertion at the top of a region unmarks the row it pushes down). tmux marks a row when the
  // wrap happens, before the line feed that goes with it scrolls; we mark it when the next glyph
  // shows the wrap, after that scroll. So the row of the last glyph is followed through the
  // primitives, and a mark they would have taken from it is noted (`last.unmarked`).

  void unmark(int row) {
    line(row).wrapped = false;
    for (Spot* spot : {&last, &wrapping}) {
      if (spot->valid && spot->row == row) spot->unmarked = true;
    }
  }

  void empty_row(int row) {
    Line& l = line(row);
    std::fill(l.cells.begin(), l.cells.end(), blank_cell(pen.bg));
    l.extras.clear();
    l.wrapped = false;
    l.used = 0;
    for (Spot* spot : {&last, &wrapping}) {
      if (spot->valid && spot->row == row) spot->valid = false;
    }
  }

  // tmux's clear after a move of rows: rows [row, row + n) emptied, and the row above unmarked;
  // a negative n (tmux's unsigned count running below zero) unmarks the row above only.
  void clear_rows(int row, int n) {
    if (n == 0) return;
    for (int r = row; r < row + n; ++r) empty_row(r);
    if (row > 0) unmark(row - 1);
  }

  // Rows [from, from + n) moved to [to, to + n); rows left behind are emptied.
  void move_rows(int to, int from, int n) {
    if (n <= 0 || from == to) return;
    auto& ls = lines();
    if (to > 0) unmark(to - 1);
    const auto src = ls.begin() + from;
    if (to < from) {
      std::move(src, src + n, ls.begin() + to);
    } else {
      std::move_backward(src, src + n, ls.begin() + to + n);
    }
    for (int r = from; r < from + n; ++r) {
      if (r < to || r >= to + n) ls[static_cast<std::size_t>(r)] = blank_line(cols, pen.bg);
    }
    for (Spot* spot : {&last, &wrapping}) {
      if (!spot->valid) continue;
      if (spot->row >= from && spot->row < from + n) {
        spot->row += to - from;
      } else if (spot->row >= to && spot->row < to + n) {
        spot->valid = false;  // written over
      }
    }
    if (from > 0 && (from < to || from >= to + n)) unmark(from - 1);
  }

  // One row up within [top, bottom): a line feed at the region's bottom, or one step of SU. On
  // the main screen the top row leaves (into the scroll-back when it is the screen's top row) and
  // every mark moves with its row; the leaving row's buffer is reused for the new bottom row. The
  // alternate screen, which has no history in tmux, moves its rows like any other move.
  void scroll_up_one(int top, int bottom) {
    VTermPos cur;
    vterm_state_get_cursorpos(state, &cur);
    wrapping = Spot{cur.row, cur.col, 0, cur.row >= top && cur.row < bottom, false};
    if (on_alt && bottom - top > 1) {
      move_rows(top, top + 1, bottom - 1 - top);
      return;
    }
    auto& ls = lines();
    if (top == 0 && !on_alt) scrollback.push(ls[0]);
    std::rotate(ls.begin() + top, ls.begin() + top + 1, ls.begin() + bottom);
    for (Spot* spot : {&last, &wrapping}) {
      if (spot->valid && spot->row >= top && spot->row < bottom) {
        if (spot->row == top) {
          spot->valid = false;
        } else {
          --spot->row;
        }
      }
    }
    empty_row(bottom - 1);
  }

  // Rows [top, bottom) (full width) move up by n, or down by -n. libvterm reports line feeds,
  // SU/SD, reverse index and IL/DL all as such scrolls, which tmux treats differently; IL and DL
  // are told apart by the sequence being handed to libvterm (`line_op`).
  void scroll_rows(int top, int bottom, int n) {
    const int height = bottom - top;
    const bool from_cursor = line_op;
    if (n > 0) {
      n = std::min(n, height);
      if (from_cursor) {  // DL
        move_rows(top, top + n, height - n);
        clear_rows(top + height - n, 2 * n - height);
      } else {
        for (int i = 0; i < n; ++i) scroll_up_one(top, bottom);
        scrolled = true;
      }
    } else {
      n = std::min(-n, height);
      if (from_cursor) {  // IL
        move_rows(top + n, top, height - n);
        clear_rows(top + height - n, 2 * n - height);
      } else {
        for (int i = 0; i < n; ++i) {
          if (height > 1) {
            move_rows(top + 1, top, height - 1);
          } else {
            clear_rows(top, 1);
          }
        }
      }
    }
  }

  // Moves the cells of src to dest (same size), as libvterm's rectangle moves do; the vacated
  // area is left to the caller.
  void move_rect(VTermRect dest, VTermRect src) {
    const int h = src.end_row - src.start_row;
    const int w = src.end_col - src.start_col;
    if (h <= 0 || w <= 0) return;
    struct Moved {
      std::vector<Cell> cells;
      std::vector<CellExtra> extras;
    };
    std::vector<Moved> moving(static_cast<std::size_t>(h));
    for (int i = 0; i < h; ++i) {
      const Line& l = line(src.start_row + i);
      auto& m = moving[static_cast<std::size_t>(i)];
      m.cells.assign(l.cells.begin() + src.start_col, l.cells.begin() + src.end_col);
      for (const CellExtra& e : l.extras) {
        if (e.col >= src.start_col && e.col < src.end_col) {
          CellExtra moved_extra = e;
          moved_extra.col = static_cast<std::uint16_t>(e.col - src.start_col);
          m.extras.push_back(moved_extra);
        }
      }
    }
    for (int i = 0; i < h; ++i) {
      Line& l = line(dest.start_row + i);
      auto& m = moving[static_cast<std::size_t>(i)];
      drop_extras(l, dest.start_col, dest.start_col + w);
      std::copy(m.cells.begin(), m.cells.end(), l.cells.begin() + dest.start_col);
      for (CellExtra e : m.extras) {
        e.col = static_cast<std::uint16_t>(e.col + dest.start_col);
        l.extras.push_back(e);
      }
      repair_wide(l, dest.start_col);
      repair_wide(l, dest.start_col + w);
      l.used = static_cast<std::uint16_t>(std::max(static_cast<int>(l.used), dest.start_col + w));
    }
  }

  // A wide character split at column `col` (by a move that took only one of its halves) becomes
  // blank on both sides.
  void repair_wide(Line& l, int col) {
    if (col <= 0 || col >= cols) return;
    Cell& left = l.cells[static_cast<std::size_t>(col - 1)];
    Cell& right = l.cells[static_cast<std::size_t>(col)];
    if (left.width == 2 && right.width != 0) {
      left = blank_cell(left.bg);
      drop_extras(l, col - 1, col);
    }
    if (right.width == 0 && left.width != 2) right = blank_cell(right.bg);
  }

  void scroll_rect(VTermRect r, int down, int right) {
    r.start_row = std::max(r.start_row, 0);
    r.end_row = std::min(r.end_row, rows);
    r.start_col = std::max(r.start_col, 0);
    r.end_col = std::min(r.end_col, cols);
    const int h = r.end_row - r.start_row;
    const int w = r.end_col - r.start_col;
    if (h <= 0 || w <= 0 || (down == 0 && right == 0)) return;
    if (right == 0 && r.start_col == 0 && r.end_col == cols) {
      scroll_rows(r.start_row, r.end_row, down);
      return;
    }
    // Anything else: a move of what stays, then an erase of what was vacated.
    if (std::abs(down) >= h || std::abs(right) >= w) {
      erase_plain(r);
      return;
    }
    VTermRect src = r;
    VTermRect dest = r;
    if (right >= 0) {
      src.start_col += right;
      dest.end_col -= right;
    } else {
      src.end_col += right;
      dest.start_col -= right;
    }
    if (down >= 0) {
      src.start_row += down;
      dest.end_row -= down;
    } else {
      src.end_row += down;
      dest.start_row -= down;
    }
    move_rect(dest, src);
    VTermRect vac = r;
    if (down > 0) {
      vac.start_row = r.end_row - down;
      erase_plain(vac);
    } else if (down < 0) {
      vac.end_row = r.start_row - down;
      erase_plain(vac);
    }
    vac = r;
    if (right > 0) {
      vac.start_col = r.end_col - right;
      erase_plain(vac);
    } else if (right < 0) {
      vac.end_col = r.start_col - right;
      erase_plain(vac);
    }
  }

  // An erase that is part of a move: it never takes wrap marks.
  void erase_plain(VTermRect r) {
    for (int row = r.start_row; row < r.end_row; ++row) {
      Line& l = line(row);
      for (int col = r.start_col; col < r.end_col; ++col) blank_at(l, col, pen.bg);
    }
  }

  void set_pen(VTermAttr a, const VTermValue& v) {
    auto flag = [&](std::uint16_t bit) {
      pen.attrs = v.boolean ? static_cast<std::uint16_t>(pen.attrs | bit)
                            : static_cast<std::uint16_t>(pen.attrs & ~bit);
    };
    switch (a) {
      case VTERM_ATTR_BOLD: flag(attr::bold); break;
      case VTERM_ATTR_ITALIC: flag(attr::italic); break;
      case VTERM_ATTR_BLINK: flag(attr::blink); break;
      case VTERM_ATTR_REVERSE: flag(attr::reverse); break;
      case VTERM_ATTR_STRIKE: flag(attr::strike); break;
      case VTERM_ATTR_UNDERLINE: {
        const unsigned u = static_cast<unsigned>(std::clamp(v.number, 0, 3));
        pen.attrs = static_cast<std::uint16_t>((pen.attrs & ~attr::underline_mask) |
                                               (u << attr::underline_shift));
        break;
      }
      case VTERM_ATTR_FOREGROUND: pen.fg = to_color(v.color); break;
      case VTERM_ATTR_BACKGROUND: pen.bg = to_color(v.color); break;
      default: break;
    }
  }

  void set_alt(bool on) {
    if (on == on_alt) return;
    if (on) {
      alternate.assign(static_cast<std::size_t>(rows), blank_line(cols, Color{}));
      on_alt = true;
      skip_alt_erase = true;
    } else {
      on_alt = false;
      std::vector<Line>().swap(alternate);
    }
    forget_last();
  }

  // Rows: shrinking drops blank rows below the cursor first, then pushes rows off the top into
  // the scroll-back; growing brings rows back from the scroll-back first, then adds blank rows at
  // the bottom. `delta` moves the cursor with its row.
  void resize(int new_rows, int new_cols, VTermPos* delta) {
    VTermPos cur;
    vterm_state_get_cursorpos(state, &cur);
    for (std::vector<Line>* buf : {&primary, &alternate}) {
      if (buf->empty()) continue;
      const bool is_current = buf == &lines();
      const int cursor_row = is_current ? std::clamp(cur.row, 0, rows - 1) : 0;
      for (Line& l : *buf) resize_line(l, new_cols);
      int cursor_moves = 0;
      if (new_rows < rows) {
        int excess = rows - new_rows;
        while (excess > 0 && static_cast<int>(buf->size()) - 1 > cursor_row && line_blank(buf->back())) {
          buf->pop_back();
          --excess;
        }
        if (buf == &primary) {
          for (int i = 0; i < excess; ++i) scrollback.push((*buf)[static_cast<std::size_t>(i)]);
        }
        buf->erase(buf->begin(), buf->begin() + excess);
        cursor_moves = -std::min(excess, cursor_row);
      } else if (new_rows > rows) {
        int need = new_rows - rows;
        // Only the screen in use takes rows back: the cursor saved for the other one would not
        // follow them.
        std::vector<Line> back;
        while (buf == &primary && is_current && need > 0) {
          Line l;
          if (!scrollback.pop(l, new_cols)) break;
          back.push_back(std::move(l));
          --need;
        }
        std::reverse(back.begin(), back.end());
        cursor_moves = static_cast<int>(back.size());
        buf->insert(buf->begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
        while (static_cast<int>(buf->size()) < new_rows) buf->push_back(blank_line(new_cols, Color{}));
      }
      if (is_current && delta != nullptr) delta->row += cursor_moves;
    }
    rows = new_rows;
    cols = new_cols;
    forget_last();
  }

  static bool line_blank(const Line& l) {
    return std::all_of(l.cells.begin(), l.cells.end(), [](const Cell& c) {
      return c.blank() && c.bg == Color{} && c.attrs == 0;
    });
  }

  void resize_line(Line& l, int new_cols) {
    const int old = static_cast<int>(l.cells.size());
    if (new_cols == old) return;
    if (new_cols < old) {
      drop_extras(l, new_cols, old);
      l.cells.resize(static_cast<std::size_t>(new_cols));
      l.used = static_cast<std::uint16_t>(std::min(static_cast<int>(l.used), new_cols));
      Cell& edge = l.cells.back();
      if (edge.width == 2) {
        drop_extras(l, new_cols - 1, new_cols);
        edge = blank_cell(edge.bg);
      }
    } else {
      l.cells.resize(static_cast<std::size_t>(new_cols), Cell{});
    }
  }

  // --- libvterm callbacks ---------------------------------------------------------------------

  template <class F>
  static int guarded(void* user, F&& f) noexcept {
    auto& s = *static_cast<Impl*>(user);
    s.after_scroll = s.scrolled;
    s.scrolled = false;
    try {
      f(s);
    } catch (...) {
      // Out of memory in the middle of a change: the change is lost, the screen stays usable.
    }
    return 1;
  }

  static int cb_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) noexcept {
    return guarded(user, [&](Impl& s) { s.put_glyph(*info, pos); });
  }
  static int cb_movecursor(VTermPos pos, VTermPos, int visible, void* user) noexcept {
    return guarded(user, [&](Impl& s) {
      s.cursor_visible = visible != 0;
      if (s.last.valid) {
        const int end = s.last.col + s.last.width;
        const VTermPos expected{s.last.row, end < s.cols ? end : s.last.col};
        if (pos.row == expected.row && pos.col == expected.col) return;  // the end of a run of text
      }
      s.moved = true;
      s.anchor = Spot{pos.row, pos.col, 0, true, false};
    });
  }
  static int cb_scrollrect(VTermRect rect, int down, int right, void* user) noexcept {
    return guarded(user, [&](Impl& s) { s.scroll_rect(rect, down, right); });
  }
  static int cb_moverect(VTermRect dest, VTermRect src, void* user) noexcept {
    return guarded(user, [&](Impl& s) {
      auto inside = [&](const VTermRect& r) {
        return r.start_row >= 0 && r.end_row <= s.rows && r.start_col >= 0 && r.end_col <= s.cols &&
               r.start_row <= r.end_row && r.start_col <= r.end_col;
      };
      if (!inside(dest) || !inside(src)) return;
      if (dest.end_row - dest.start_row != src.end_row - src.start_row ||
          dest.end_col - dest.start_col != src.end_col - src.start_col) {
        return;
      }
      s.move_rect(dest, src);
    });
  }
  static int cb_erase(VTermRect rect, int selective, void* user) noexcept {
    return guarded(user, [&](Impl& s) { s.erase(rect, selective != 0); });
  }
  static int cb_initpen(void* user) noexcept {
    return guarded(user, [](Impl& s) {
      s.pen = Pen{};
      s.update_pen();
    });
  }
  static int cb_setpenattr(VTermAttr a, VTermValue* v, void* user) noexcept {
    return guarded(user, [&](Impl& s) {
      s.set_pen(a, *v);
      s.update_pen();
    });
  }
  static int cb_settermprop(VTermProp prop, VTermValue* v, void* user) noexcept {
    return guarded(user, [&](Impl& s) {
      if (prop == VTERM_PROP_CURSORVISIBLE) s.cursor_visible = v->boolean != 0;
      if (prop == VTERM_PROP_ALTSCREEN) s.set_alt(v->boolean != 0);
    });
  }
  static int cb_resize(int rows, int cols, VTermPos* delta, void* user) noexcept {
    return guarded(user, [&](Impl& s) { s.resize(rows, cols, delta); });
  }
  static int cb_ignore_bell(void*) noexcept { return 1; }
  static int cb_ignore_lineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) noexcept { return 1; }
  static void cb_drop_output(const char*, std::size_t, void*) noexcept {}

  static constexpr VTermStateCallbacks callbacks = {
      .putglyph = cb_putglyph,
      .movecursor = cb_movecursor,
      .scrollrect = cb_scrollrect,
      .moverect = cb_moverect,
      .erase = cb_erase,
      .initpen = cb_initpen,
      .setpenattr = cb_setpenattr,
      .settermprop = cb_settermprop,
      .bell = cb_ignore_bell,
      .resize = cb_resize,
      .setlineinfo = cb_ignore_lineinfo,
  };
};

Screen::Screen(int rows, int cols)
    : impl_(std::make_unique<Impl>(clamp_rows(rows), clamp_cols(cols))) {
  Impl& s = *impl_;
  s.vt = vterm_new(s.rows, s.cols);
  if (s.vt == nullptr) throw std::bad_alloc();
  vterm_set_utf8(s.vt, 1);
  vterm_output_set_callback(s.vt, &Impl::cb_drop_output, nullptr);
  s.state = vterm_obtain_state(s.vt);
  vterm_state_set_callbacks(s.state, &Impl::callbacks, &s);
  vterm_state_reset(s.state, 1);
}

Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  ++impl_->feeds;
  impl_->input.feed(bytes, *impl_);
}

void Screen::resize(int rows, int cols) {
  rows = clamp_rows(rows);
  cols = clamp_cols(cols);
  if (rows == impl_->rows && cols == impl_->cols) return;
  vterm_set_size(impl_->vt, rows, cols);
}

int Screen::rows() const { return impl_->rows; }
int Screen::cols() const { return impl_->cols; }

Cursor Screen::cursor() const {
  const Impl& s = *impl_;
  VTermPos pos;
  vterm_state_get_cursorpos(s.state, &pos);
  // After a wide character in the last two columns libvterm leaves the cursor on the character;
  // a terminal shows it in the last column.
  if (s.last.valid && !s.moved && pos.row == s.last.row && pos.col == s.last.col &&
      s.last.col + s.last.width >= s.cols) {
    pos.col = s.cols - 1;
  }
  return Cursor{std::clamp(pos.row, 0, s.rows - 1), std::clamp(pos.col, 0, s.cols - 1), s.cursor_visible};
}

bool Screen::alt_screen() const { return impl_->on_alt; }

std::optional<int> Screen::wrap_pending_glyph() const {
  const Impl& s = *impl_;
  if (!s.tracker.modes().autowrap) return std::nullopt;
  if (!s.last.valid || s.moved || s.last.col + s.last.width < s.cols) return std::nullopt;
  VTermPos pos;
  vterm_state_get_cursorpos(s.state, &pos);
  if (pos.row != s.last.row || pos.col != s.last.col) return std::nullopt;
  return s.last.col;
}

const Line& Screen::line(int row) const {
  return impl_->lines()[static_cast<std::size_t>(std::clamp(row, 0, impl_->rows - 1))];
}

const Line& Screen::main_line(int row) const {
  return impl_->primary[static_cast<std::size_t>(std::clamp(row, 0, impl_->rows - 1))];
}

Pen Screen::pen() const { return impl_->full_pen(); }

TermModes Screen::modes() const { return impl_->tracker.modes(); }

std::string Screen::pending_input() const { return impl_->input.pending(); }

SavedCursor Screen::saved_cursor() const {
  SavedCursor c = impl_->saved;
  c.row = std::clamp(c.row, 0, impl_->rows - 1);
  c.col = std::clamp(c.col, 0, impl_->cols - 1);
  return c;
}

std::uint64_t Screen::feeds() const { return impl_->feeds; }

std::size_t Screen::scrollback_size() const { return impl_->scrollback.size(); }

std::string Screen::scrollback_text(std::size_t index) const { return impl_->scrollback.text(index); }

void Screen::release_scrollback() { impl_->scrollback.clear(); }

std::size_t Screen::memory_bytes() const {
  const Impl& s = *impl_;
  std::size_t n = sizeof(Impl) + s.scrollback.memory_bytes();
  for (const auto* buf : {&s.primary, &s.alternate}) {
    n += buf->capacity() * sizeof(Line);
    for (const Line& l : *buf) n += l.cells.capacity() * sizeof(Cell) + l.extras.capacity() * sizeof(CellExtra);
  }
  return n;
}

}  // namespace tolvane::term
