// The screen model on its own: screen text and the current line, the scroll-back, resizes, the
// alternate screen, hostile streams with bounded memory, the lock under concurrent use, and the
// places where it knowingly differs from tmux.
#include "rt/pty.hpp"
#include "term/picture.hpp"
#include "term/screen.hpp"
#include "term/screen_model.hpp"
#include "term/screen_text.hpp"
#include "term/shell_command.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <poll.h>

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
