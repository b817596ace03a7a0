// The screen model on its own: screen text and the current line, the scroll-back, resizes, the
// alternate screen, hostile streams with bounded memory, the lock under concurrent use, and the
// places where it knowingly differs from tmux.
#include "rt/pty.hpp"
#include "term/cell_text.hpp"
#include "term/picture.hpp"
#include "term/screen.hpp"
#include "term/screen_model.hpp"
#include "term/screen_text.hpp"
#include "term/scrollback.hpp"
#include "term/shell_command.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::term {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string text_of(const std::string& bytes, int rows = 6, int cols = 20) {
  Screen s(rows, cols);
  s.feed(bytes);
  return screen_text(s);
}

TEST(ScreenText, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"empty screen", "", ""},
      {"trailing blanks and empty rows go", "ab   \r\n\r\n", "ab"},
      {"blank rows between lines stay", "a\r\n\r\n\r\nb", "a\n\n\nb"},
      {"leading blanks stay", "   x", "   x"},
      {"a wrapped row runs on", repeat("0123456789", 3) + "\r\nnext", repeat("0123456789", 3) + "\nnext"},
      {"wide characters once", "中文 ok", "中文 ok"},
      {"combining marks with their character", "e\xcc\x81!", "e\xcc\x81!"},
      {"line drawing", "\x1b(0lqk\x1b(B", "┌─┐"},
      {"only the visible rows", repeat("old\r\n", 10) + "new", "old\nold\nold\nold\nold\nnew"},
      {"a prompt ending in a space loses it", "$ ", "$"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.bytes), c.want) << c.name;
}

// A control character in UTF-8 form (here CSI, U+009B) never reaches the text or the picture,
// where a viewer would obey it.
TEST(ScreenText, NoControlCharacterReachesACell) {
  for (const char* c1 : {"\xc2\x9b", "\xc2\x85", "\xc2\x90", "\xc2\x9d"}) {
    Screen s(3, 10);
    s.feed(std::string("a") + c1 + "[31mb");
    for (const std::string& out : {screen_text(s), screen_picture(s)}) {
      for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        EXPECT_FALSE(out[i] == '\xc2' && (static_cast<unsigned char>(out[i + 1]) & 0xE0) == 0x80) << c1;
      }
    }
  }
}

TEST(ScreenText, CurrentLineFollowsWrappedRows) {
  Screen s(6, 20);
  s.feed("old output\r\n$ echo " + repeat("x", 40));
  EXPECT_EQ(current_line(s), "$ echo " + repeat("x", 40));
  s.feed("\r\n  $ ls   ");
  EXPECT_EQ(current_line(s), "$ ls");
  // The cursor moved up onto a row of its own: that row only.
  s.feed("\x1b[1;1H");
  EXPECT_EQ(current_line(s), "old output");
}

TEST(Scrollback, KeepsTheLastLinesCompactly) {
  Screen s(32, 120);
  for (int i = 0; i < 5000; ++i) s.feed("line " + std::to_string(i) + "\r\n");
  ASSERT_EQ(s.scrollback_size(), kScrollbackLines);
  // 5000 lines and the cursor's empty row: the last 31 lines are on the screen.
  EXPECT_EQ(s.scrollback_text(kScrollbackLines - 1), "line 4968");
  EXPECT_EQ(s.scrollback_text(0), "line 2969");
  // Kept as text, not cells: far below 2000 rows of 120 cells (3.8 MB).
  EXPECT_LT(s.memory_bytes(), 512u * 1024);
  const std::size_t before = s.memory_bytes();
  s.release_scrollback();
  EXPECT_EQ(s.scrollback_size(), 0u);
  EXPECT_LT(s.memory_bytes(), before / 2);
}

TEST(Scrollback, WideCharactersComeBackInPlace) {
  Screen s(3, 10);
  s.feed("中x文\r\n2\r\n3\r\n4");
  ASSERT_EQ(s.scrollback_text(0), "中x文");
  s.resize(4, 10);  // one row comes back from the scroll-back
  EXPECT_EQ(screen_text(s), "中x文\n2\n3\n4");
  EXPECT_EQ(s.line(0).cells[0].width, 2);
  EXPECT_EQ(s.line(0).cells[1].width, 0);
  EXPECT_EQ(s.cursor().row, 3);
}

// Colours, attributes and marks of lines that scrolled off come back with them.
TEST(Scrollback, ColoursAndMarksComeBack) {
  Screen s(3, 12);
  s.feed("\x1b[31mcafe\xcc\x81 1\x1b[0m \x1b[1;44;4;58;5;9mX\x1b[0m\r\n\x1b[42m\x1b[K\x1b[0m\r\n3\r\n4\r\n5");
  ASSERT_EQ(s.scrollback_size(), 2u);
  EXPECT_EQ(s.scrollback_text(0), "cafe\xcc\x81 1 X");
  s.resize(5, 12);
  EXPECT_EQ(screen_text(s), "cafe\xcc\x81 1 X\n\n3\n4\n5");
  const Line& first = s.line(0);
  EXPECT_EQ(first.cells[3].fg, Color::indexed(1));
  EXPECT_EQ(first.cells[5].fg, Color::indexed(1));
  EXPECT_EQ(first.cells[6].fg, Color{});
  EXPECT_EQ(first.cells[7].attrs, attr::bold | (1u << attr::underline_shift));
  EXPECT_EQ(first.cells[7].bg, Color::indexed(4));
  ASSERT_NE(extra_at(first, 7), nullptr);
  EXPECT_EQ(extra_at(first, 7)->ul, Color::indexed(9));
  // A row erased in a colour keeps it, to its last column.
  EXPECT_EQ(s.line(1).cells[11].bg, Color::indexed(2));
}

// Runs and marks share one budget: past it the oldest lines lose theirs, never the newest.
TEST(Scrollback, ExtrasWithinTheirBudget) {
  Scrollback sb(50, 8 * 1024);
  Line line;
  line.cells.assign(40, Cell{});
  for (int col = 0; col < 40; ++col) {
    line.cells[static_cast<std::size_t>(col)].ch = U'a';
    line.cells[static_cast<std::size_t>(col)].fg = Color::indexed(static_cast<std::uint8_t>(16 + col));
  }
  for (int i = 0; i < 50; ++i) sb.push(line);
  // The budget, and each line's text and bookkeeping; the runs alone would take 50 x 40 x 18 bytes.
  EXPECT_LT(sb.memory_bytes(), 8u * 1024 + 50 * 180);
  Line back;
  ASSERT_TRUE(sb.pop(back, 40));
  EXPECT_EQ(back.cells[39].fg, Color::indexed(55));  // the newest kept its colours
  while (sb.size() > 1) ASSERT_TRUE(sb.pop(back, 40));
  ASSERT_TRUE(sb.pop(back, 40));
  EXPECT_EQ(back.cells[39].fg, Color{});  // the oldest lost them
  EXPECT_EQ(back.cells[39].ch, U'a');
}

TEST(Resize, RowsAndColumns) {
  Screen s(5, 20);
  s.feed("a\r\nb\r\nc\r\nd\r\ne");
  s.resize(3, 20);  // the cursor's row stays on screen; rows above go to the scroll-back
  EXPECT_EQ(screen_text(s), "c\nd\ne");
  EXPECT_EQ(s.cursor().row, 2);
  EXPECT_EQ(s.scrollback_size(), 2u);
  s.resize(5, 20);
  EXPECT_EQ(screen_text(s), "a\nb\nc\nd\ne");
  EXPECT_EQ(s.cursor().row, 4);

  Screen t(3, 10);
  t.feed("0123456中\r\nshort");
  t.resize(3, 8);  // the wide character cut at the new edge goes
  EXPECT_EQ(screen_text(t), "0123456\nshort");
  t.resize(3, 12);
  t.feed("\x1b[1;9Hwide");
  EXPECT_EQ(screen_text(t), "0123456 wide\nshort");

  // Blank rows below the cursor go first when shrinking.
  Screen u(6, 10);
  u.feed("top\r\nprompt");
  u.resize(2, 10);
  EXPECT_EQ(screen_text(u), "top\nprompt");
}

TEST(Resize, ClampedToBounds) {
  Screen s(0, 0);
  EXPECT_EQ(s.rows(), kMinRows);
  EXPECT_EQ(s.cols(), kMinCols);
  s.resize(100000, 100000);
  EXPECT_EQ(s.rows(), kMaxRows);
  EXPECT_EQ(s.cols(), kMaxCols);
  s.resize(-5, -5);
  EXPECT_EQ(s.rows(), kMinRows);
  s.feed("中文 in two columns");  // a wide character in a 2-column screen
  EXPECT_FALSE(screen_text(s).empty());
}

TEST(AltScreen, SnapshotsTheScreenInUseAndFreesIt) {
  ScreenModel m(5, 20);
  m.feed("shell prompt $ ");
  const std::size_t main_only = m.with([](const Screen& s) { return s.memory_bytes(); });
  m.feed("\x1b[?1049h\x1b[H\x1b[2Jvim here\x1b[3;4H");
  ScreenSnapshot snap = m.snapshot();
  EXPECT_TRUE(snap.alt_screen);
  EXPECT_EQ(snap.text, "vim here");
  EXPECT_EQ(snap.cursor.row, 2);
  EXPECT_EQ(snap.cursor.col, 3);
  EXPECT_GT(m.with([](const Screen& s) { return s.memory_bytes(); }), main_only);
  m.feed("\x1b[?1049l");
  snap = m.snapshot();
  EXPECT_FALSE(snap.alt_screen);
  EXPECT_EQ(snap.text, "shell prompt $");
  EXPECT_EQ(snap.cursor.col, 15);
  EXPECT_EQ(m.with([](const Screen& s) { return s.memory_bytes(); }), main_only);
}

// The attributes libvterm 0.1.4 does not keep: faint, conceal, overline and the underline colour,
// set, cleared, saved and restored with the rest of the pen.
TEST(Attributes, KeptBesideLibvterm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t attrs;  // of the cell of "x"
    Color ul;
  };
  const std::uint16_t underline = 1u << attr::underline_shift;
  const Case cases[] = {
      {"faint", "\x1b[2mx", attr::faint, {}},
      {"conceal", "\x1b[8mx", attr::conceal, {}},
      {"overline", "\x1b[53mx", attr::overline, {}},
      {"22 ends bold and faint", "\x1b[1;2;22mx", 0, {}},
      {"28 and 55 end theirs", "\x1b[2;8;53;28;55mx", attr::faint, {}},
      {"0 ends all", "\x1b[2;8;53;58;5;9;0mx", 0, {}},
      {"an empty SGR ends all", "\x1b[2;58;5;9m\x1b[mx", 0, {}},
      {"underline colour, indexed", "\x1b[4;58;5;196mx", underline, Color::indexed(196)},
      {"underline colour, rgb", "\x1b[58;2;1;2;3mx", 0, Color::rgb(1, 2, 3)},
      {"underline colour, colon form", "\x1b[58:2::4:5:6mx", 0, Color::rgb(4, 5, 6)},
      {"underline colour, colon form without a space", "\x1b[58:2:7:8:9mx", 0, Color::rgb(7, 8, 9)},
      {"59 ends it", "\x1b[58;5;9;59mx", 0, {}},
      // libvterm would take "5" for blink and "0" for a reset: it never sees the colour's values.
      {"the values are not attributes", "\x1b[1;58;2;0;5;0;3mx", attr::bold | attr::italic, Color::rgb(0, 5, 0)},
      {"nor after 38", "\x1b[38;5;2;53mx", attr::overline, {}},
      {"restored with the cursor", "\x1b[2;58;5;9m\x1b" "7\x1b[0m\x1b" "8x", attr::faint, Color::indexed(9)},
      {"restored leaving the alternate screen", "\x1b[8m\x1b[?1049h\x1b[0m\x1b[?1049lx", attr::conceal, {}},
      {"a full reset ends them", "\x1b[2;58;5;9m\x1b" "cx", 0, {}},
  };
  for (const Case& c : cases) {
    Screen s(3, 20);
    s.feed(c.bytes);
    const Line& l = s.line(0);
    int col = 0;
    while (l.cells[static_cast<std::size_t>(col)].ch != U'x') ++col;
    EXPECT_EQ(l.cells[static_cast<std::size_t>(col)].attrs, c.attrs) << c.name;
    const CellExtra* e = extra_at(l, col);
    EXPECT_EQ(e != nullptr ? e->ul : Color{}, c.ul) << c.name;
  }
}

// Concealed text is kept concealed in the picture; the screen text shows it, as tmux's
// capture-pane does.
TEST(Attributes, ConcealedTextInTextAndPicture) {
  Screen s(3, 30);
  s.feed("shown \x1b[8mhidden\x1b[28m \x1b[2mdim\x1b[0m");
  EXPECT_EQ(screen_text(s), "shown hidden dim");
  const std::string pic = screen_picture(s);
  EXPECT_NE(pic.find("\x1b[0;8mhidden"), std::string::npos);
  EXPECT_NE(pic.find("\x1b[0;2mdim"), std::string::npos);
}

// A cell keeps a character and five combining marks, as libvterm's own cells do.
TEST(ScreenText, FiveMarksACell) {
  const std::string marks = "\xcc\x81\xcc\x80\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86";
  EXPECT_EQ(text_of("e" + marks + "!"), "e" + marks.substr(0, 10) + "!");
}

// A wide character that does not fit after a tab, or after a move to the last column, wraps: the
// row runs on.
TEST(ScreenText, WideCharacterAfterAMoveToTheEdgeWraps) {
  EXPECT_EQ(text_of(repeat("x", 33) + "\t中文end", 6, 40), repeat("x", 33) + "中文end");
  // The blanks the cursor passed over are no part of the text (tmux's capture-pane -J alike).
  EXPECT_EQ(text_of("\x1b[1;20H中x", 6, 20), "中x");
  EXPECT_EQ(text_of("\x1b[6;20H\x1b[2S中x", 6, 20), "\n\n\n\n中x");
  // After a scroll up that leaves the cursor where it was, and an SGR libvterm takes no note of.
  EXPECT_EQ(text_of("a\x1b[4;20H\x1b[2S\x1b[58;5;1m中x", 6, 20), "\n\n\n中x");
  // A narrow character fits in the last column: nothing wraps.
  EXPECT_EQ(text_of("\x1b[1;20Hab", 6, 20), "                   ab");
  EXPECT_EQ(text_of("\x1b[1;20Ha\x1b[2;1Hb", 6, 20), "                   a\nb");
}

// What the screen hands libvterm 0.1.4 and what it keeps of the modes.
TEST(ScreenInput, ParametersAndModes) {
  // Sixteen parameters reach libvterm, the last one included; past them, parameters are dropped up
  // to the final byte (libvterm overflows its array at the seventeenth).
  Screen a(3, 20);
  a.feed("\x1b[" + repeat("1;", 15) + "44mx\x1b[0m\x1b[" + repeat("1;", 16) + "45my");
  EXPECT_EQ(a.line(0).cells[0].bg, Color::indexed(4));
  EXPECT_EQ(a.line(0).cells[1].bg, Color{});
  EXPECT_EQ(a.line(0).cells[1].attrs, attr::bold);
  // A parameter of a thousand digits is not held back, and the sequence still acts.
  Screen b(3, 20);
  b.feed("\x1b[" + repeat("0", 1000) + "1;31mx");
  EXPECT_EQ(b.line(0).cells[0].fg, Color::indexed(1));
  EXPECT_EQ(b.line(0).cells[0].attrs, attr::bold);
  // A colon-form colour with a colour space.
  Screen c(3, 20);
  c.feed("\x1b[38:2::10:20:30;48:2:0:40:50:60mx");
  EXPECT_EQ(c.line(0).cells[0].fg, Color::rgb(10, 20, 30));
  EXPECT_EQ(c.line(0).cells[0].bg, Color::rgb(40, 50, 60));
  // A control inside a sequence acts where it stands.
  Screen d(3, 20);
  d.feed("\x1b[3\n1mx");
  EXPECT_EQ(d.line(1).cells[0].fg, Color::indexed(1));

  struct Case {
    const char* name;
    std::string bytes;
    bool (*check)(const TermModes&);
  };
  const Case cases[] = {
      {"defaults", "", [](const TermModes& m) { return m == TermModes{}; }},
      {"several modes in one sequence", "\x1b[?1;2004;1002;1006h\x1b[4;20h",
       [](const TermModes& m) {
         return m.cursor_keys && m.bracketed_paste && m.mouse == 1002 && m.mouse_encoding == 1006 && m.insert && m.newline;
       }},
      {"reset together", "\x1b[?1;7;2004h\x1b[?7;1l", [](const TermModes& m) { return !m.cursor_keys && !m.autowrap && m.bracketed_paste; }},
      {"keypad", "\x1b=", [](const TermModes& m) { return m.keypad; }},
      {"mouse off", "\x1b[?1003h\x1b[?1000l", [](const TermModes& m) { return m.mouse == 0; }},
      {"a region", "\x1b[2;5r", [](const TermModes& m) { return m.scroll_top == 1 && m.scroll_bottom == 5; }},
      {"one row is a region for libvterm", "\x1b[3;3r", [](const TermModes& m) { return m.scroll_top == 2 && m.scroll_bottom == 3; }},
      {"the whole screen", "\x1b[2;5r\x1b[1;8r", [](const TermModes& m) { return m.scroll_top == 0 && m.scroll_bottom == -1; }},
      {"upside down is no region", "\x1b[2;5r\x1b[5;2r", [](const TermModes& m) { return m.scroll_top == 0 && m.scroll_bottom == -1; }},
      {"past the bottom", "\x1b[3;99r", [](const TermModes& m) { return m.scroll_top == 2 && m.scroll_bottom == 8; }},
      {"character sets", "\x1b(0\x1b)A\x1b*0\x1b(Z\x0e",
       [](const TermModes& m) { return m.charsets[0] == '0' && m.charsets[1] == 'A' && m.charsets[2] == '0' && m.gl == 1; }},
      {"shifted to G3", "\x1b+0\x1bo", [](const TermModes& m) { return m.gl == 3 && m.charsets[3] == '0'; }},
      {"a full reset", "\x1b[?1;6h\x1b[3;5r\x1b(0\x0e\x1b=\x1b[?1002h\x1b" "c", [](const TermModes& m) { return m == TermModes{}; }},
  };
  for (const Case& k : cases) {
    Screen s(8, 20);
    s.feed(k.bytes);
    EXPECT_TRUE(k.check(s.modes())) << k.name;
    // Cut anywhere, the same.
    Screen bytewise(8, 20);
    for (char ch : k.bytes) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_TRUE(bytewise.modes() == s.modes()) << k.name;
  }
}

// A cursor movement that leaves the cursor where it was still ends a pending wrap.
TEST(Picture, MoveOntoThePendingWrapEndsIt) {
  for (const char* move : {"\x1b[1;10H", "\x1b[10G", "\x1b[0C", "\x1b[A"}) {
    Screen s(3, 10);
    s.feed(repeat("w", 10));
    ASSERT_TRUE(s.wrap_pending_glyph().has_value());
    s.feed(move);
    EXPECT_FALSE(s.wrap_pending_glyph().has_value()) << move;
    s.feed("x");
    EXPECT_EQ(screen_text(s), repeat("w", 9) + "x") << move;
  }
}

TEST(Picture, EmptyScreenAndCursor) {
  Screen s(5, 20);
  EXPECT_EQ(screen_picture(s),
            "\x1b[r\x1b[4;20l\x1b[?1;5;6;1000;1004;1005;1006;1015;2004l\x1b[?7h\x1b>"
            "\x1b(B\x1b)B\x1b*B\x1b+B\x0f\x1b[?1049l"
            "\x1b[0m\x1b[H\x1b[2J"
            "\x1b[?25h\x1b[0m\x1b[H\x1b[J\r\n\r\n\r\n\r\n"
            "\x1b[1;1H\x1b" "7"  // the saved cursor
            "\x1b[1;1H\x1b[0m"
            "\x1b[1;1H");
  s.feed("\x1b[6;1H\x1b[?25l");  // row 5 (0-based 4 after the clamp), column 0
  s.feed("\x1b[5;1H");
  const std::string pic = screen_picture(s);
  EXPECT_NE(pic.find("\x1b[?25l"), std::string::npos);
  EXPECT_EQ(pic.substr(pic.size() - 6), "\x1b[5;1H");
}

// A pen with every attribute and three colours takes more than the 16 parameters libvterm (and
// any viewer built on it) reads from one sequence: the picture splits it.
TEST(Picture, LongPensSplitAcrossSequences) {
  Screen s(3, 20);
  s.feed("\x1b[1;2;3;4:3;5;7;8;9;53m\x1b[38;2;1;2;3;48;2;4;5;6m\x1b[58:2::7:8:9mx");
  const std::string pic = screen_picture(s);
  for (std::size_t at = pic.find("\x1b["); at != std::string::npos; at = pic.find("\x1b[", at + 1)) {
    const std::size_t end = pic.find_first_of("@ABCDEFGHJKLMPSTXdfhlmnr", at + 2);
    const std::string body = pic.substr(at + 2, end - at - 2);
    EXPECT_LE(std::count(body.begin(), body.end(), ';') + std::count(body.begin(), body.end(), ':'), 15) << body;
  }
  Screen replay(3, 20);
  replay.feed(pic);
  const Cell& want = s.line(0).cells[0];
  const Cell& got = replay.line(0).cells[0];
  EXPECT_EQ(got.attrs, want.attrs);
  EXPECT_EQ(got.fg, Color::rgb(1, 2, 3));
  EXPECT_EQ(got.bg, Color::rgb(4, 5, 6));
  ASSERT_NE(extra_at(replay.line(0), 0), nullptr);
  EXPECT_EQ(extra_at(replay.line(0), 0)->ul, Color::rgb(7, 8, 9));
}

TEST(Picture, ErasedRunsStartFromAReset) {
  Screen s(3, 30);
  // Bold reverse text, then blanks with a blue background to the end of the row.
  s.feed("\x1b[1;7mhot\x1b[27;44m\x1b[K");
  const std::string pic = screen_picture(s);
  const auto erase = pic.find("\x1b[K", pic.find("hot"));
  ASSERT_NE(erase, std::string::npos);
  // The SGR right before the erase resets and sets only the background.
  EXPECT_EQ(pic.substr(0, erase).substr(pic.substr(0, erase).rfind("\x1b[")), "\x1b[0;44m");
}

// Streams that crash or bloat a bare libvterm 0.1.4, and sizes far past the normal: memory stays
// bounded by the screen size and the scroll-back, whatever comes in.
TEST(Hostile, StreamsKeepMemoryBounded) {
  const std::string marks = repeat("\xcc\x81", 8000);
  std::mt19937 rng(7);
  std::string noise;
  const char alphabet[] = "\x1b[]P;:0123456789?>!$ ()#%*+mHJKr@PLMSTXhlcq\x07\x18\x1a\x9b\xc2\xcc\x81\xe4\xb8\xad\r\n\t\b";
  for (int i = 0; i < 1 << 16; ++i) noise.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
  struct Case {
    const char* name;
    std::string chunk;
    int times;
  };
  const Case cases[] = {
      {"a CSI sequence with thousands of parameters", "\x1b[" + repeat("1;", 5000) + "m", 200},
      {"sub-parameters past libvterm's array", "\x1b[" + repeat("1:", 100) + "m", 200},
      {"a mark storm on one glyph", "a" + marks, 1},
      {"marks on one glyph across reads", marks, 500},
      {"marks hidden between colour changes", repeat("\xcc\x81\x1b[1m", 2000), 100},
      {"unterminated OSC", "\x1b]0;" + repeat("x", 16000), 300},
      {"unterminated DCS", "\x1bP" + repeat("x", 16000), 300},
      {"huge counts", "\x1b[2147483647@\x1b[2147483647P\x1b[2147483647X\x1b[99999999999L\x1b[99999999999S", 100},
      {"invalid UTF-8", repeat("\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 2000), 20},
      {"sixteen screen switches a sequence",
       "\x1b[?" + repeat("1049;", 15) + "1049h\x1b[?" + repeat("1049;", 15) + "1049l\x1b[?1;2004;" + repeat("6;", 13) + "7l", 500},
      {"underline colours in every form", repeat("\x1b[58;2;1;2;3m\x1b[58:2::1:2:3mx\x1b[58;5m\x1b[58:5m\x1b[58;2;1m", 50), 200},
      {"a parameter of thousands of digits", "\x1b[" + repeat("9", 20000) + ";" + repeat("9", 20000) + "m", 20},
      {"random escape soup", noise, 20},
  };
  for (const auto& c : cases) {
    ScreenModel m(32, 120);
    for (int i = 0; i < c.times; ++i) m.feed(c.chunk);
    m.feed("\x18\x1b\\\x1b[0m\r\nalive");
    const auto snap = m.snapshot();
    EXPECT_NE(snap.text.find("alive"), std::string::npos) << c.name;
    EXPECT_LT(m.with([](const Screen& s) { return s.memory_bytes(); }), 2u * 1024 * 1024) << c.name;
  }
}

// Lines in a new colour every column, past the scroll-back: colour runs stay within their budget,
// the newest lines keep theirs.
TEST(Hostile, ColourfulLinesKeepTheScrollBackBounded) {
  ScreenModel m(24, 400);
  std::string line;
  for (int col = 0; col < 400; ++col) line += "\x1b[38;5;" + std::to_string(16 + col % 200) + "m" + "\xcc\x81x\xcc\x81";
  for (int i = 0; i < 3000; ++i) m.feed(line + "\r\n");
  const std::size_t bytes = m.with([](const Screen& s) { return s.memory_bytes(); });
  // 400 columns of cells, the scroll-back's text and the budget of its runs and marks.
  EXPECT_LT(bytes, 24u * 400 * sizeof(Cell) + 24u * 400 * sizeof(CellExtra) + kScrollbackLines * (4 * 400 + 64) +
                       kScrollbackExtraBytes + 256 * 1024);
  m.resize(25, 400);  // the newest line of the scroll-back comes back in its colours
  const Line top = m.with([](const Screen& s) { return s.line(0); });
  EXPECT_EQ(top.cells[1].fg, Color::indexed(17));
  EXPECT_NE(extra_at(top, 1), nullptr);
}

// The scroll-back is full after 2000 lines; 100,000 lines show it stays so (the benchmark runs
// a million and more).
TEST(Hostile, ResizeStormAndLinesPastTheScrollBack) {
  ScreenModel m(32, 120);
  for (int i = 0; i < 100; ++i) {
    m.resize(i % 2 ? 200 : 5, i % 2 ? 400 : 20);
    m.feed("\x1b[31m" + repeat("中文 text ", 30) + "\r\n");
  }
  std::string lines;  // a few long rows among short ones
  for (int i = 0; i < 1000; ++i) lines += "row " + std::to_string(i) + (i % 100 == 0 ? repeat("y", 390) : "") + "\r\n";
  for (int i = 0; i < 100; ++i) m.feed(lines);
  const std::size_t bytes = m.with([](const Screen& s) { return s.memory_bytes(); });
  // 400 columns: at most 1.3 MB of cells for the screen and 4 bytes a column in the scroll-back.
  EXPECT_LT(bytes, 1300u * 1024 + kScrollbackLines * (4 * kMaxCols + 64)) << bytes;
  EXPECT_EQ(m.with([](const Screen& s) { return s.scrollback_size(); }), kScrollbackLines);
}

TEST(ScreenModel, ConcurrentFeedsAndReadings) {
  ScreenModel m(24, 80);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k) {
    readers.emplace_back([&, k] {
      while (!stop) {
        if (k == 0) (void)m.snapshot();
        if (k == 1) (void)m.picture();
        if (k == 2) {
          (void)m.current_line();
          m.resize(24 + static_cast<int>(m.cursor().row % 3), 80);
        }
      }
    });
  }
  std::uint64_t seq = 0;
  for (int i = 0; i < 3000; ++i) seq = m.feed("\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(seq, 3000u);
  EXPECT_NE(m.snapshot().text.find("line 2999"), std::string::npos);
}

// Where the model knowingly differs from tmux (the random oracle test keeps out of these).
TEST(KnownDifferences, XtermRatherThanTmux) {
  // Writing over the right half of a wide character blanks its left half, as xterm does; tmux
  // keeps the character and shows both.
  EXPECT_EQ(text_of("中文\x1b[1;2Hx"), " x文");
  // Erasing one half of a wide character erases both.
  EXPECT_EQ(text_of("中文\x1b[1;1H\x1b[1K"), "  文");
  // Invalid UTF-8 shows as U+FFFD; tmux drops it.
  EXPECT_EQ(text_of("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A cursor move from a pending wrap starts from the last column; tmux starts one past it.
  EXPECT_EQ(text_of(repeat("p", 20) + "\x1b[1Dq"), repeat("p", 18) + "qp");
  // A row that autowrap scrolls in takes the background colour set, as xterm's does (and a line
  // feed's, in tmux too); tmux clears it with the default background.
  Screen s(4, 10);
  s.feed("\x1b[44m\x1b[4;1H0123456789x");
  EXPECT_EQ(s.line(3).cells[5].bg, Color::indexed(4));
}

TEST(KnownDifferences, LibvtermGaps) {
  // libvterm 0.1.4 lets CUU leave the scroll region through its top margin.
  Screen s(6, 20);
  s.feed("\x1b[3;5r\x1b[4;1H\x1b[5A");
  EXPECT_EQ(s.cursor().row, 0);  // xterm and tmux stop at row 2
  // ICH outside the scroll region does nothing.
  EXPECT_EQ(text_of("\x1b[2;3rabc\x1b[1;1H\x1b[5;1H\x1b[6;1Hxyz\x1b[6;1H\x1b[2@"), "abc\n\n\n\n\nxyz");
  // Mode 47 (the old alternate screen) is not known.
  Screen t(4, 10);
  t.feed("\x1b[?47h");
  EXPECT_FALSE(t.alt_screen());
  // A soft reset (DECSTR) does nothing, as in tmux 3.3a.
  Screen u(4, 10);
  u.feed("\x1b[4h\x1b[?6h\x1b[!p");
  EXPECT_TRUE(u.modes().insert);
  EXPECT_TRUE(u.modes().origin);
  // ESC X, ESC ^ and ESC _ open no string: what follows them is shown (tmux swallows it).
  EXPECT_EQ(text_of("\x1bXab\x1b\\c"), "abc");
  // A seventeenth parameter and those after it are dropped (tmux acts on them).
  Screen v(4, 10);
  v.feed("\x1b[" + repeat("0;", 16) + "7mx");
  EXPECT_EQ(v.line(0).cells[0].attrs, 0);
}

// The terminal's program sees the variables a terminal sets, and the agent's LANG when it has one.
TEST(ShellCommand, EnvironmentOfATerminal) {
  for (const char* lang : {static_cast<const char*>(nullptr), "C.UTF-8"}) {
    tolvane::testing::EnvGuard g("LANG", lang);
    const auto cmd = terminal_command({"/bin/sh", "-c", "echo \"[$TERM][$COLORTERM][$TOLVANE_HAND][$LANG]\""}, "/", {5, 40});
    auto pty = rt::spawn_pty(cmd);
    ASSERT_TRUE(pty.has_value()) << pty.error().message();
    std::string out;
    char buf[512];
    for (;;) {
      pollfd p{pty->master.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      auto n = rt::pty_read(pty->master.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    const std::string want = std::string("[xterm-256color][truecolor][1][") + (lang ? lang : "en_US.UTF-8") + "]";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tolvane::term
