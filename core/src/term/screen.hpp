// The terminal screen: libvterm's parser and state machine under a cell grid of our own.
//
// libvterm 0.1.4 interprets the byte stream (escape sequences, cursor, modes, character sets,
// scroll regions, pen); this file keeps what it draws through its state callbacks. Keeping the
// grid ourselves, instead of libvterm's screen layer, is what lets us know which rows wrapped into
// the next (0.1.4 has no such flag), keep the main screen while the alternate one is in use, keep
// the scroll-back compact, and render a repaint picture. What libvterm keeps where it cannot be
// read back (the modes) or does not keep at all (faint, conceal, overline, underline colour) is
// followed from the byte stream in front of it (vt_input.hpp).
//
// Invariants:
// - No I/O: bytes in, state out. The screen holds no descriptor, executor or JSON. libvterm's own
//   answers to terminal queries are dropped; whoever reads the pseudo-terminal answers the few
//   queries it must.
// - Not thread-safe: `ScreenModel` (screen_model.hpp) puts one lock around a `Screen`.
// - The callbacks from libvterm never throw (C frames lie between them and `feed`); an allocation
//   that fails inside one loses that change only.
// - Memory is bounded by the size (at most kMaxRows x kMaxCols cells per screen, and as many cell
//   extras, the alternate screen allocated only while in use) and by the scroll-back of
//   kScrollbackLines trimmed lines and its budget of colour runs and marks.
// - A row is marked wrapped when the text written on it continued on the next row through the
//   right margin. The mark moves with its row when rows scroll, and goes when the row, or the row
//   below it, is erased as a whole, or when the row's successor is replaced by a scroll or an
//   insertion at a region's edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::term {

// Bounds of a screen. Sizes outside them are clamped: the model defends its own memory, whatever
// its caller clamps to.
inline constexpr int kMinRows = 1;
inline constexpr int kMaxRows = 200;
inline constexpr int kMinCols = 2;  // a wide character needs two columns
inline constexpr int kMaxCols = 400;

// Lines kept above the main screen once they scroll off its top (never for the alternate screen).
// Each is kept compactly: its characters (at most 4 bytes a column), and its colour runs and
// combining marks within a budget shared by the whole scroll-back (scrollback.hpp).
inline constexpr std::size_t kScrollbackLines = 2000;

// Combining marks kept on one cell: as many as libvterm's own cells hold (a character and five
// marks). Further marks on the same cell are dropped, so a hostile stream of marks costs no memory.
inline constexpr int kMaxMarks = 5;

struct Color {
  enum class Kind : std::uint8_t { standard, indexed, rgb };
  Kind kind = Kind::standard;  // standard: the terminal's default foreground or background
  std::uint8_t r = 0;          // the palette index for `indexed`
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static Color indexed(std::uint8_t i) { return {Kind::indexed, i, 0, 0}; }
  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::rgb, r, g, b}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// Cell attributes (`Cell::attrs`, `Pen::attrs`).
namespace attr {
inline constexpr std::uint16_t bold = 1u << 0;
inline constexpr std::uint16_t italic = 1u << 1;
inline constexpr std::uint16_t blink = 1u << 2;
inline constexpr std::uint16_t reverse = 1u << 3;
inline constexpr std::uint16_t strike = 1u << 4;
inline constexpr int underline_shift = 5;  // 2 bits: 0 none, 1 single, 2 double, 3 curly
inline constexpr std::uint16_t underline_mask = 3u << underline_shift;
inline constexpr std::uint16_t protect = 1u << 7;  // DECSCA: selective erase leaves the cell
inline constexpr std::uint16_t faint = 1u << 8;
inline constexpr std::uint16_t conceal = 1u << 9;  // shown as blank, still part of the text
inline constexpr std::uint16_t overline = 1u << 10;
}  // namespace attr

// What the next character will be drawn with.
struct Pen {
  std::uint16_t attrs = 0;
  Color fg;
  Color bg;
  Color ul;  // underline colour; standard: that of the text
  friend bool operator==(const Pen&, const Pen&) = default;
};

// One character cell: 16 bytes. The few cells with combining marks or an underline colour keep
// them aside, in Line::extras.
struct Cell {
  // Cell::flags
  static constexpr std::uint8_t has_extra = 1u << 0;  // an entry in Line::extras

  char32_t ch = 0;         // 0: blank
  std::uint16_t attrs = 0;
  std::uint8_t width = 1;  // 1 or 2; 0 for the right half of a wide character
  std::uint8_t flags = 0;
  Color fg;
  Color bg;

  bool blank() const { return ch == 0 && width != 0; }
};

// What one cell of a line has beyond its Cell.
struct CellExtra {
  std::uint16_t col = 0;
  Color ul;                        // underline colour; standard: none
  char32_t marks[kMaxMarks] = {};  // combining marks, 0-terminated when shorter
};

struct Line {
  std::vector<Cell> cells;        // exactly cols() cells
  std::vector<CellExtra> extras;  // one per cell flagged has_extra, in no order; usually empty
  bool wrapped = false;      // the text continues on the next row
  // Columns in use: past the last cell anything was drawn in since the row was last emptied
  // (erasing does not count, as in tmux). Below cols() on a wrapped row only when a wide character
  // did not fit at the end and went to the next row: the blank it left is no part of the text.
  std::uint16_t used = 0;
};

struct Cursor {
  int row = 0;
  int col = 0;
  bool visible = true;
};

// Modes of the terminal that no cell shows: how later output lands and how keys and the mouse are
// reported. Defaults are a terminal's after a reset.
struct TermModes {
  int scroll_top = 0;         // first row of the scroll region
  int scroll_bottom = -1;     // one past its last row; -1: the screen's last row
  bool origin = false;        // DECOM: cursor positions count from the scroll region
  bool insert = false;        // IRM
  bool newline = false;       // LNM: a line feed returns the carriage too
  bool autowrap = true;       // DECAWM
  bool reverse = false;       // DECSCNM: the whole screen in reverse video
  bool cursor_keys = false;   // DECCKM: application cursor keys
  bool keypad = false;        // DECKPAM: application keypad
  bool bracketed_paste = false;
  bool focus_events = false;
  int mouse = 0;              // the mouse tracking set last (1000, 1002, 1003), 0 for none
  int mouse_encoding = 0;     // 1005, 1006 or 1015; 0 for the original one
  char charsets[4] = {'B', 'B', 'B', 'B'};  // G0..G3: 'B' ASCII, '0' DEC line drawing, 'A' British
  int gl = 0;                 // the set shifted in (SI 0, SO 1, LS2 2, LS3 3)
  friend bool operator==(const TermModes&, const TermModes&) = default;
};

// What a restore of the cursor (DECRC, or leaving the alternate screen) brings back.
struct SavedCursor {
  int row = 0;
  int col = 0;
  Pen pen;
};

class Screen {
 public:
  Screen(int rows, int cols);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Interprets output of the program in the terminal. Any bytes: invalid UTF-8 becomes U+FFFD, a
  // sequence cut between two calls continues in the next.
  void feed(std::string_view bytes);

  // New size, clamped to the bounds above. Rows that no longer fit above the cursor go to the
  // scroll-back; rows added at the top come back from it. Rows are cut or padded, not re-wrapped.
  void resize(int rows, int cols);

  int rows() const;
  int cols() const;

  // Of the screen in use (the alternate one while a full-screen program has switched to it).
  Cursor cursor() const;
  bool alt_screen() const;
  // When the last glyph filled the cursor's row to its edge and nothing has moved the cursor since,
  // the column that glyph starts at: the next glyph wraps to the next row instead of landing there.
  // Never while autowrap is off.
  std::optional<int> wrap_pending_glyph() const;
  // Visible row `row` (0 <= row < rows()) of the screen in use.
  const Line& line(int row) const;
  // Row `row` of the main screen, also while the alternate screen is in use: what leaving the
  // alternate screen shows again.
  const Line& main_line(int row) const;
  // The attributes the program set last, which the next character will carry.
  Pen pen() const;
  TermModes modes() const;
  // The cursor and pen saved last (DECSC, or the switch to the alternate screen), clamped to the
  // screen: where leaving the alternate screen puts the cursor back.
  SavedCursor saved_cursor() const;

  // The start of an escape sequence, string or UTF-8 character cut off by the end of the last
  // feed, for a viewer to continue it as the model will (VtInput::pending).
  std::string pending_input() const;

  // Number of non-empty `feed` calls so far.
  std::uint64_t feeds() const;

  // Lines kept in the scroll-back, and the text of one of them (0 the oldest): characters and
  // their combining marks, trailing blanks trimmed.
  std::size_t scrollback_size() const;
  std::string scrollback_text(std::size_t index) const;
  // Frees the scroll-back, for a terminal that has ended.
  void release_scrollback();

  // Approximate heap bytes held by the grid and the scroll-back (libvterm's own state aside).
  std::size_t memory_bytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::term
