// The repaint picture (see picture.hpp). The renderer tracks the attributes the viewer has at each
// point, starting from a reset, and writes a change only where the next cell needs one.
#include "term/picture.hpp"

#include "term/cell_text.hpp"

#include <algorithm>
#include <string_view>

namespace tolvane::term {
namespace {

// Undoes modes a viewer may be left in by earlier output, so that the picture draws on a known
// terminal: the scroll region (DECSTBM, which also homes the cursor), insert and new-line modes,
// cursor keys, reverse video, origin mode, mouse and focus reports, bracketed paste, autowrap off,
// the application keypad, and a line-drawing or other character set in any of G0-G3 with any of
// them shifted in. The modes of the program are set again at the end (append_modes).
constexpr std::string_view kViewerReset =
    "\x1b[r\x1b[4;20l\x1b[?1;5;6;1000;1004;1005;1006;1015;2004l\x1b[?7h\x1b>\x1b(B\x1b)B\x1b*B\x1b+B\x0f";
constexpr std::string_view kClear = "\x1b[0m\x1b[H\x1b[2J";

// Erasing a run of blanks instead of writing them pays off from this many cells.
constexpr int kEraseRun = 4;

// Attributes visible on a blank cell besides its background.
constexpr std::uint16_t kVisibleOnBlank = attr::reverse | attr::underline_mask | attr::strike | attr::overline;

void append_int(std::string& out, int v) { out += std::to_string(v); }

// Parameters of one SGR sequence, sub-parameters counted: libvterm 0.1.4 overflows past 16 (and
// those in front of it, ours included, drop the rest), tmux refuses more than 24.
constexpr int kMaxSgrParams = 16;

// Writes SGR parameter groups, starting another sequence where one would grow too long.
class Sgr {
 public:
  explicit Sgr(std::string& out) : out_(out) { out_ += "\x1b["; }
  ~Sgr() { out_.push_back('m'); }
  Sgr(const Sgr&) = delete;
  Sgr& operator=(const Sgr&) = delete;

  // A group of `n` parameters, whole in one sequence.
  void group(std::string_view text, int n) {
    if (params_ + n > kMaxSgrParams) {
      out_ += "m\x1b[";
      params_ = 0;
    } else if (params_ > 0) {
      out_.push_back(';');
    }
    out_ += text;
    params_ += n;
  }
  void group(int code) { group(std::to_string(code), 1); }

 private:
  std::string& out_;
  int params_ = 0;
};

// 30-37 / 90-97 (or 40-47 / 100-107) for the 16 colours; else 38 (48) with palette 5 or 2; the
// underline colour 58 in colon form, which a viewer that does not know it skips whole.
void append_color(Sgr& sgr, const Color& c, int base) {
  switch (c.kind) {
    case Color::Kind::standard:
      return;
    case Color::Kind::indexed:
      if (base != 58 && c.r < 8) {
        sgr.group(base - 8 + c.r);
      } else if (base != 58 && c.r < 16) {
        sgr.group(base + 52 + c.r - 8);
      } else {
        const char sep = base == 58 ? ':' : ';';
        sgr.group(std::to_string(base) + sep + '5' + sep + std::to_string(c.r), 3);
      }
      return;
    case Color::Kind::rgb: {
      const char sep = base == 58 ? ':' : ';';
      std::string g = std::to_string(base) + sep + '2' + sep + (base == 58 ? ":" : "") + std::to_string(c.r) + sep +
                      std::to_string(c.g) + sep + std::to_string(c.b);
      sgr.group(g, base == 58 ? 6 : 5);
      return;
    }
  }
}

// SGR that takes the viewer from reset attributes to `p`.
void append_sgr(std::string& out, const Pen& p) {
  Sgr sgr(out);
  sgr.group(0);
  if (p.attrs & attr::bold) sgr.group(1);
  if (p.attrs & attr::faint) sgr.group(2);
  if (p.attrs & attr::italic) sgr.group(3);
  switch ((p.attrs & attr::underline_mask) >> attr::underline_shift) {
    case 1: sgr.group(4); break;
    case 2: sgr.group("4:2", 2); break;
    case 3: sgr.group("4:3", 2); break;
    default: break;
  }
  if (p.attrs & attr::blink) sgr.group(5);
  if (p.attrs & attr::reverse) sgr.group(7);
  if (p.attrs & attr::conceal) sgr.group(8);
  if (p.attrs & attr::strike) sgr.group(9);
  if (p.attrs & attr::overline) sgr.group(53);
  append_color(sgr, p.fg, 38);
  append_color(sgr, p.bg, 48);
  append_color(sgr, p.ul, 58);
}

void append_cup(std::string& out, int row, int col) {
  out += "\x1b[";
  append_int(out, row + 1);
  out.push_back(';');
  append_int(out, col + 1);
  out.push_back('H');
}

Pen pen_of(const Line& line, int col) {
  const Cell& c = line.cells[static_cast<std::size_t>(col)];
  const CellExtra* e = extra_at(line, col);
  return Pen{static_cast<std::uint16_t>(c.attrs & ~attr::protect), c.fg, c.bg, e != nullptr ? e->ul : Color{}};
}

// A blank that erasing reproduces: nothing but a background.
bool erasable(const Cell& c) { return c.blank() && (c.attrs & kVisibleOnBlank) == 0; }

// The scroll region as a viewer takes it: rows [top, bottom), within the screen.
struct Region {
  int top = 0;
  int bottom = 0;
};

Region region_of(const TermModes& m, int rows) {
  Region r{std::clamp(m.scroll_top, 0, rows - 1), m.scroll_bottom < 0 ? rows : std::min(m.scroll_bottom, rows)};
  if (r.bottom <= r.top) r = Region{0, rows};
  return r;
}

// The row of a cursor sequence: in origin mode it counts from the region's top.
int cup_row(const TermModes& m, const Region& r, int row) { return m.origin ? std::max(row - r.top, 0) : row; }

// The scroll region and origin mode, before the cursor goes to its place: both move the cursor.
void append_region(std::string& out, const TermModes& m, const Region& r, int rows) {
  if (r.top != 0 || r.bottom != rows) {
    out += "\x1b[";
    append_int(out, r.top + 1);
    out.push_back(';');
    append_int(out, r.bottom);
    out.push_back('r');
  }
  if (m.origin) out += "\x1b[?6h";
}

// The other modes the viewer reset, once the cells and the cursor are in place: insert mode and
// the character sets would change what the picture itself writes.
void append_modes(std::string& out, const TermModes& m) {
  auto dec = [&](int mode) {
    out += "\x1b[?";
    append_int(out, mode);
    out.push_back('h');
  };
  if (m.insert) out += "\x1b[4h";
  if (m.newline) out += "\x1b[20h";
  if (!m.autowrap) out += "\x1b[?7l";
  if (m.reverse) dec(5);
  if (m.cursor_keys) dec(1);
  if (m.keypad) out += "\x1b=";
  if (m.bracketed_paste) dec(2004);
  if (m.mouse != 0) dec(m.mouse);
  if (m.mouse_encoding != 0) dec(m.mouse_encoding);
  if (m.focus_events) dec(1004);
  for (int g = 0; g < 4; ++g) {
    if (m.charsets[g] == 'B') continue;
    out.push_back('\x1b');
    out.push_back(static_cast<char>('(' + g));
    out.push_back(m.charsets[g]);
  }
  switch (m.gl) {
    case 1: out.push_back('\x0e'); break;
    case 2: out += "\x1bn"; break;
    case 3: out += "\x1bo"; break;
    default: break;
  }
}

class Renderer {
 public:
  // Renders the screen in use, or the main screen while the alternate one is in use.
  Renderer(std::string& out, const Screen& s, bool main) : out_(out), s_(s), cols_(s.cols()), main_(main) {}

  void rows() {
    const int n = s_.rows();
    bool runs_on = false;  // the previous row was written through its edge and wraps by itself
    for (int row = 0; row < n; ++row) {
      if (row > 0 && !runs_on) out_ += "\r\n";
      runs_on = this->row(row, row + 1 < n ? &line(row + 1) : nullptr);
    }
  }

  // Marks, before any row is drawn, the wrapped rows whose end is not in use (a wide character
  // that did not fit went to the next row, or the row was erased after it filled up): a blank in
  // the last column leaves a wrap pending, erasing the row empties it and keeps the wrap pending,
  // and a blank written then wraps into the next row. Erasing a row takes the mark from the row
  // above, so this runs from the bottom up; the rows are drawn over it afterwards.
  void set_pen(const Pen& p) {
    if (p == pen_) return;
    append_sgr(out_, p);
    pen_ = p;
  }

  // The cursor and pen a restore brings back, saved on the viewer as well (DECSC): the cursor is
  // left there.
  void save_cursor(const SavedCursor& saved) {
    set_pen(saved.pen);
    append_cup(out_, saved.row, saved.col);
    out_ += "\x1b" "7";
  }

  void mark_short_runs() {
    bool any = false;
    for (int r = s_.rows() - 2; r >= 0; --r) {
      const Line& l = line(r);
      if (!l.wrapped || in_use(l) == cols_) continue;
      set_pen(Pen{});
      append_cup(out_, r, cols_ - 1);
      out_ += " \x1b[2K ";
      any = true;
    }
    if (any) out_ += "\x1b[H";
  }

 private:
  const Line& line(int row) const { return main_ ? s_.main_line(row) : s_.line(row); }

  // A wrapped row's cells up to its end in use; the blanks after it are no part of its text.
  int in_use(const Line& line) const {
    int end = cols_;
    while (end > line.used && line.cells[static_cast<std::size_t>(end - 1)].blank()) --end;
    return end;
  }

  // Writes one row from column 0; true when it leaves the viewer about to wrap into the next row,
  // which happens as soon as the next row's first cell is written. A row that runs on is written
  // cell by cell, an erased cell not being in use for a viewer like tmux and a written one being.
  bool row(int r, const Line* next) {
    const Line& line = this->line(r);
    const bool print_first = print_next_first_;
    print_next_first_ = false;
    bool runs_on = false;
    int end = cols_;
    if (line.wrapped && next != nullptr) {
      runs_on = true;
      end = in_use(line);
      // Erasing the next row from its first column would take the mark from this one.
      print_next_first_ = true;
    } else {
      // Where writing stops: the rest of the row is the erased default.
      while (end > 0 && erasable(line.cells[static_cast<std::size_t>(end - 1)]) &&
             line.cells[static_cast<std::size_t>(end - 1)].bg == Color{}) {
        --end;
      }
    }
    if (print_first) end = std::max(end, 1);  // the viewer wraps only when a cell is written
    int col = 0;
    while (col < end) {
      const Cell& c = line.cells[static_cast<std::size_t>(col)];
      if (!runs_on && erasable(c) && !(col == 0 && print_first)) {
        int run = col + 1;
        while (run < end && erasable(line.cells[static_cast<std::size_t>(run)]) &&
               line.cells[static_cast<std::size_t>(run)].bg == c.bg) {
          ++run;
        }
        const bool to_edge = run == cols_;
        if (to_edge || (run - col >= kEraseRun && run < cols_)) {
          erase_run(c.bg, col, run, to_edge);
          col = run;
          continue;
        }
      }
      set_pen(pen_of(line, col));
      if (c.width == 0 || (c.width == 2 && col + 1 >= cols_)) {
        // A right half whose left half was lost, or a wide character that cannot be shown at
        // the edge: a blank keeps the columns in step.
        out_.push_back(' ');
      } else {
        append_cell(out_, line, col);
        if (c.width == 2) ++col;
      }
      ++col;
    }
    return runs_on && end == cols_;
  }

  void erase_run(const Color& bg, int from, int to, bool to_edge) {
    Pen p;
    p.bg = bg;
    append_sgr(out_, p);  // always from a reset: nothing but the background reaches erased cells
    pen_ = p;
    if (to_edge) {
      out_ += "\x1b[K";
      return;
    }
    out_ += "\x1b[";
    append_int(out_, to - from);
    out_ += "X\x1b[";
    append_int(out_, to - from);
    out_.push_back('C');
  }

 public:
  // Writes the glyph at (r, col) again, where it is, `cup_r` being the row to address it by: a
  // viewer that draws the last column is left about to wrap, as the program's terminal is.
  void redraw_glyph(int r, int cup_r, int col) {
    const Line& line = this->line(r);
    const Cell& c = line.cells[static_cast<std::size_t>(col)];
    append_cup(out_, cup_r, col);
    set_pen(pen_of(line, col));
    if (c.width == 0 || (c.width == 2 && col + 1 >= cols_)) {
      out_.push_back(' ');
    } else {
      append_cell(out_, line, col);
    }
  }

 private:
  std::string& out_;
  const Screen& s_;
  const int cols_;
  const bool main_;
  Pen pen_;  // the viewer's attributes right now
  bool print_next_first_ = false;  // the row before runs on into this one
};

}  // namespace

std::string screen_picture(const Screen& screen) {
  std::string out;
  const std::size_t grids = screen.alt_screen() ? 2 : 1;
  out.reserve(grids * static_cast<std::size_t>(screen.rows()) * static_cast<std::size_t>(screen.cols() + 8) + 160);
  out += kViewerReset;
  out += "\x1b[?1049l";
  out += kClear;

  const Cursor cur = screen.cursor();
  out += cur.visible ? "\x1b[?25h" : "\x1b[?25l";
  out += "\x1b[0m\x1b[H\x1b[J";
  if (screen.alt_screen()) {
    // The main screen first, with the cursor and pen that leaving the alternate screen brings
    // back, so that the program's own switch back restores on the viewer what it restores here.
    Renderer main(out, screen, true);
    main.mark_short_runs();
    main.rows();
    main.save_cursor(screen.saved_cursor());
    out += "\x1b[?1049h\x1b[0m\x1b[H\x1b[J";
  }
  Renderer r(out, screen, false);
  r.mark_short_runs();
  r.rows();
  if (!screen.alt_screen()) r.save_cursor(screen.saved_cursor());

  const TermModes modes = screen.modes();
  const Region region = region_of(modes, screen.rows());
  append_region(out, modes, region, screen.rows());
  if (const std::optional<int> glyph = screen.wrap_pending_glyph()) {
    // A cursor move would drop the pending wrap, and the next output would land on the last
    // column instead of starting the next row: end on the glyph itself. Neither the modes nor
    // SGR move the cursor.
    r.redraw_glyph(cur.row, cup_row(modes, region, cur.row), *glyph);
    append_modes(out, modes);
    append_sgr(out, screen.pen());
  } else {
    const int row = cup_row(modes, region, cur.row);
    append_cup(out, row, cur.col);
    append_modes(out, modes);
    append_sgr(out, screen.pen());
    append_cup(out, row, cur.col);
  }
  // A sequence the program's output is in the middle of goes on in the output after the picture.
  out += screen.pending_input();
  return out;
}

}  // namespace tolvane::term
