// The screen model against tmux: the same bytes fed to a `Screen` and to a detached tmux pane of the
// same size must give the same text (wrapped rows joined), the same cursor and the same screen mode;
// a repaint picture replayed into a fresh screen, or into a tmux pane full of leftovers, must give
// back the same screen; and a picture taken anywhere in a stream, followed by the rest of it, must
// leave tmux showing and reporting what the whole stream does (modes, the main screen under the
// alternate one). tmux 3.3a is the reference.
#include "term/picture.hpp"
#include "term/screen.hpp"
#include "term/screen_text.hpp"
#include "tmux_oracle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tolvane::term {
namespace {

using testing::Tmux;
using testing::TmuxResult;

// tmux keeps DEC line-drawing cells as their ASCII letters and writes them between SO and SI in
// capture-pane -e; libvterm maps them to the box-drawing characters.
const std::map<char, std::string>& dec_graphics() {
  static const std::map<char, std::string> m = {
      {'j', "┘"}, {'k', "┐"}, {'l', "┌"}, {'m', "└"}, {'n', "┼"}, {'q', "─"},
      {'t', "├"}, {'u', "┤"}, {'v', "┴"}, {'w', "┬"}, {'x', "│"}, {'a', "▒"},
  };
  return m;
}

// tmux's capture-pane -e output with the line-drawing letters between SO and SI mapped to the
// characters libvterm gives them; with `keep_sgr` false the attribute sequences are dropped too.
std::string normalized(const std::string& styled, bool keep_sgr) {
  std::string out;
  bool shifted = false;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    const char c = styled[i];
    if (c == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < styled.size() && !(styled[j] >= 0x40 && styled[j] <= 0x7E)) ++j;
      if (keep_sgr) out.append(styled, i, j + 1 - i);
      i = j;
      continue;
    }
    if (c == '\x0e') { shifted = true; continue; }
    if (c == '\x0f') { shifted = false; continue; }
    auto it = dec_graphics().find(c);
    if (shifted && it != dec_graphics().end()) {
      out += it->second;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string plain(const std::string& styled) { return normalized(styled, false); }

// capture-pane -e output as the characters each with the attributes in force, so that two
// captures compare equal when they show the same, however tmux placed its SGR sequences (it
// carries attributes across lines and leaves a change before trimmed blanks at a line's end).
// Parameters come in groups of sub-parameters ("4:3"); tmux 3.3a writes any code above 9 that way,
// so overline (53) comes out as "5:3".
std::string styled_cells(const std::string& capture) {
  const std::string text = normalized(capture, true);
  std::map<std::string, std::string> state;  // slot -> code: "bold", "fg", "ul", ...
  auto apply = [&](const std::vector<std::vector<int>>& groups) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::vector<int>& g = groups[i];
      const int v = g[0];
      auto colour = [&](const char* slot) {
        std::vector<int> values(g.begin() + 1, g.end());  // colon form
        if (values.empty() && i + 2 < groups.size() && groups[i + 1][0] == 5) {
          values = {5, groups[i + 2][0]};
          i += 2;
        } else if (values.empty() && i + 4 < groups.size() && groups[i + 1][0] == 2) {
          values = {2, groups[i + 2][0], groups[i + 3][0], groups[i + 4][0]};
          i += 4;
        } else if (values.size() == 5 && values[0] == 2) {
          values.erase(values.begin() + 1);  // the colour space
        }
        std::string c = std::to_string(v);
        for (int x : values) c += ";" + std::to_string(x);
        state[slot] = c;
      };
      if (g.size() > 1 && v == 5 && g[1] == 3) state["over"] = "1";
      else if (g.size() > 1 && v == 4 && g[1] == 0) state.erase("under");
      else if (g.size() > 1 && v == 4) state["under"] = std::to_string(g[1]);
      else if (v == 0) state.clear();
      else if (v == 1) state["bold"] = "1";
      else if (v == 2) state["faint"] = "1";
      else if (v == 3) state["italic"] = "1";
      else if (v == 4) state["under"] = "1";
      else if (v == 5) state["blink"] = "1";
      else if (v == 7) state["rev"] = "1";
      else if (v == 8) state["conceal"] = "1";
      else if (v == 9) state["strike"] = "1";
      else if (v == 53) state["over"] = "1";
      else if (v == 22) state.erase("bold"), state.erase("faint");
      else if (v == 23) state.erase("italic");
      else if (v == 24) state.erase("under");
      else if (v == 25) state.erase("blink");
      else if (v == 27) state.erase("rev");
      else if (v == 28) state.erase("conceal");
      else if (v == 29) state.erase("strike");
      else if (v == 55) state.erase("over");
      else if (v == 39) state.erase("fg");
      else if (v == 49) state.erase("bg");
      else if (v == 59) state.erase("ul");
      else if (v == 38 || (v >= 30 && v <= 37) || (v >= 90 && v <= 97)) colour("fg");
      else if (v == 48 || (v >= 40 && v <= 47) || (v >= 100 && v <= 107)) colour("bg");
      else if (v == 58) colour("ul");
    }
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      std::vector<std::vector<int>> groups{{0}};
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) {
        if (text[j] == ';') {
          groups.push_back({0});
        } else if (text[j] == ':') {
          groups.back().push_back(0);
        } else if (text[j] >= '0' && text[j] <= '9') {
          groups.back().back() = groups.back().back() * 10 + (text[j] - '0');
        }
        ++j;
      }
      if (j < text.size() && text[j] == 'm') apply(groups);
      i = j;
      continue;
    }
    if (text[i] == '\n') {
      out += "\n";
      continue;
    }
    // One character (UTF-8 lead and continuation bytes together) and its attributes.
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    std::string attrs;
    for (const auto& [k, v] : state) attrs += k + "=" + v + ",";
    out += text.substr(i, j - i) + "{" + attrs + "}";
    i = j - 1;
  }
  // Blanks at a line's end: tmux shows them or not by whether they were written or erased, which
  // looks the same; drop them whatever their attributes.
  std::string trimmed_out;
  std::size_t line_start = 0;
  while (line_start <= out.size()) {
    std::size_t nl = out.find('\n', line_start);
    std::string line = out.substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
    while (!line.empty() && line.back() == '}') {
      const std::size_t open = line.rfind('{');
      if (open == 0 || open == std::string::npos || line[open - 1] != ' ') break;
      line.resize(open - 1);
    }
    trimmed_out += line;
    if (nl == std::string::npos) break;
    trimmed_out += "\n";
    line_start = nl + 1;
  }
  return trimmed_out;
}

// Lines without trailing spaces, without the empty lines at the end; as screen_text writes them.
std::string trimmed(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  lines.push_back(cur);
  for (auto& l : lines) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

struct Stream {
  const char* name;
  std::string bytes;
  int rows = 8;
  int cols = 30;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string numbered_lines(int n, int width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = "line" + std::to_string(i) + ":";
    while (static_cast<int>(line.size()) < width) line.push_back(static_cast<char>('a' + (line.size() + i) % 26));
    out += line + "\r\n";
  }
  return out;
}

std::vector<Stream> streams() {
  std::vector<Stream> s;
  s.push_back({"plain text and line ends", "hello\r\nworld\r\n  indented\r\n"});
  s.push_back({"16 colours", "\x1b[31mred\x1b[42mgreen bg\x1b[0m normal\r\n\x1b[91mbright\x1b[104mbg\x1b[39;49m done"});
  s.push_back({"256 colours", "\x1b[38;5;196mfg196\x1b[48;5;21mbg21\x1b[38;5;250mgrey\x1b[0m"});
  s.push_back({"truecolour", "\x1b[38;2;10;20;30mtc\x1b[48;2;200;100;50mbg\x1b[0m end"});
  s.push_back({"attributes", "\x1b[1mbold\x1b[3mital\x1b[4munder\x1b[7mrev\x1b[9mstrike\x1b[0m \x1b[1;4;7mall\x1b[22;24;27m off"});
  s.push_back({"long wrapped lines", "$ " + repeat("0123456789", 9) + "\r\nnext\r\n" + repeat("abcdefghij", 7) + "\r\n"});
  s.push_back({"a line filling the row exactly", repeat("x", 30) + "\r\n" + repeat("y", 30) + "z"});
  s.push_back({"wrapping while scrolling", numbered_lines(6, 12) + repeat("W", 75) + "\r\n" + numbered_lines(3, 40)});
  s.push_back({"scrolling far past the screen", numbered_lines(200, 20)});
  s.push_back({"DECSTBM region scrolling", "top\r\n\x1b[3;6r\x1b[3;1H" + numbered_lines(9, 10) + "\x1b[r\x1b[8;1Hbottom"});
  s.push_back({"wrapped lines inside a scroll region",
               "header\x1b[2;6r\x1b[6;1H" + repeat("r", 70) + "\r\n" + repeat("s", 40) + "\x1b[r"});
  s.push_back({"reverse index at the region top", "\x1b[2;5r\x1b[2;1Ha\r\nb\r\nc\x1b[2;1H\x1bM\x1bMnew\x1b[r"});
  s.push_back({"scroll up and down (SU, SD)", numbered_lines(7, 8) + "\x1b[2S\x1b[1T"});
  s.push_back({"insert and delete lines", numbered_lines(7, 8) + "\x1b[3;1H\x1b[2L\x1b[5;1H\x1b[M\x1b[1;1H\x1b[3M"});
  s.push_back({"insert and delete characters", "abcdefghij\x1b[1;3H\x1b[2@XY\x1b[2;1H0123456789\x1b[2;2H\x1b[3P"});
  s.push_back({"insert mode", "abcdef\x1b[1;3H\x1b[4hXYZ\x1b[4l"});
  s.push_back({"erase with a background colour",
               "fill me up\r\n\x1b[44m\x1b[K\r\n\x1b[41mabc\x1b[2K\r\n\x1b[42m12345\x1b[1;3H\x1b[3X\x1b[0m\r\n\x1b[45m\x1b[J\x1b[0mafter"});
  s.push_back({"erase display above and below", numbered_lines(7, 10) + "\x1b[4;5H\x1b[1J\x1b[6;2H\x1b[0J"});
  s.push_back({"erase a wrapped row", repeat("w", 45) + "\x1b[1;1H\x1b[2K\x1b[3;1Hafter"});
  s.push_back({"alternate screen (1049) on", "main text\x1b[?1049h\x1b[2;3Hin alt\x1b[31m red"});
  s.push_back({"alternate screen (1049) on and off", "main text\x1b[?1049h\x1b[2;3Hin alt\x1b[?1049lback"});
  s.push_back({"alternate screen with a coloured pen", "\x1b[44mmain\x1b[?1049hx\x1b[0m"});
  s.push_back({"hidden cursor", "text\x1b[?25l"});
  s.push_back({"hidden then shown cursor", "text\x1b[?25l\x1b[?25h more"});
  s.push_back({"tabs", "a\tb\tc\r\n\t\tx\r\n" + repeat("z", 27) + "\tq\r\n1234567\t8"});
  s.push_back({"DEC line drawing", "\x1b(0lqqqk\r\nx   x\r\ntqqqu\r\nmqqqj\x1b(B plain"});
  s.push_back({"wide characters", "中文字符测试 mixed 文字\r\n" + repeat("宽", 20)});
  s.push_back({"a wide character that does not fit wraps early", repeat("a", 29) + "中b"});
  s.push_back({"combining marks", "e\xcc\x81 a\xcc\x80\xcc\x81 plain"});
  s.push_back({"cursor movement", "\x1b[5;10Hat 5,10\x1b[2Aup\x1b[3Cright\x1b[10Dleft\x1b[Edown\x1b[G\x1b[20G|"});
  s.push_back({"origin mode", "\x1b[3;6r\x1b[?6h\x1b[1;1Horigin\x1b[?6l\x1b[r"});
  s.push_back({"autowrap off", "\x1b[?7l" + repeat("n", 40) + "\x1b[?7h\r\n" + repeat("o", 35)});
  s.push_back({"carriage return overwrite", "progress 10%\rprogress 55%\rdone"});
  s.push_back({"backspace", "abc\b\bX"});
  s.push_back({"faint, conceal and overline",
               "\x1b[2mdim\x1b[22m \x1b[8mhidden\x1b[28m shown \x1b[53mover\x1b[55m \x1b[1;2mboth\x1b[22m end"});
  s.push_back({"underline colours", "\x1b[4;58;5;196mred\x1b[59m plain\x1b[24m \x1b[4:3;58:2::10:200:30mcurly\x1b[0m "
                                    "\x1b[58;2;1;2;3;4mrgb\x1b[0m \x1b[58:5:33mnot underlined\x1b[0m"});
  s.push_back({"an SGR of fourteen parameters", "\x1b[0;1;3;4;38;2;10;20;30;48;2;200;100;50mall\x1b[0m after"});
  s.push_back({"sixteen parameters, the last one kept", "\x1b[1;3;4;5;7;9;1;1;1;1;1;1;1;1;1;44mx\x1b[0m"});
  s.push_back({"colon-form colours with a colour space", "\x1b[38:2::10:20:30;48:2:0:40:50:60mcs\x1b[0m"});
  s.push_back({"coloured wide characters written over by halves",
               "\x1b[44m中文字\x1b[1;1Hx\x1b[2;1H\x1b[42m中文\x1b[2;2H\x1b[0m宽\x1b[3;1H\x1b[45m字\x1b[3;2H\x1b[46m文 end"});
  s.push_back({"a mark after a colour change", "\x1b[31ma\x1b[32m\xcc\x81" "b\x1b[0m \x1b[1;4;58;5;9mc\x1b[0m\xcc\x82" "d"});
  s.push_back({"five combining marks", "e\xcc\x81\xcc\x80\xcc\x82\xcc\x83\xcc\x84 x"});
  s.push_back({"a wide character after a tab at the edge", repeat("x", 33) + "\t中文end", 8, 40});
  s.push_back({"a wide character after a move to the last column",
               "\x1b[2;30H中x\x1b[5;1Hrow\x1b[30G文\x1b[30G\x1b[31m宽", 8, 30});
  // A row scrolled in below a wrapped row is empty: EL there leaves the mark be in tmux, ED not.
  s.push_back({"an empty row erased by EL under a wrapped row",
               "\x1b[?1049h\x1b[6;1H" + repeat("a", 12) + "b\x1b[8;1H\x1b[2T\x1b" "D\x1b[2Kg", 8, 12});
  s.push_back({"an empty row erased by ED under a wrapped row",
               "\x1b[?1049h\x1b[6;1H" + repeat("a", 12) + "b\x1b[8;1H\x1b[2T\x1b" "D\x1b[Jg", 8, 12});
  s.push_back({"a wide character after a tab at the bottom", "\x1b[8;1H" + repeat("y", 25) + "\t字" + "\t中", 8, 30});
  return s;
}

class OracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

void expect_same(const Screen& screen, const TmuxResult& t, const std::string& what) {
  EXPECT_EQ(screen_text(screen), trimmed(plain(t.text_joined))) << what;
  const Cursor c = screen.cursor();
  EXPECT_EQ(c.row, t.cursor_row) << what;
  EXPECT_EQ(c.col, std::min(t.cursor_col, screen.cols() - 1)) << what;
  EXPECT_EQ(screen.alt_screen(), t.alt_screen) << what;
  EXPECT_EQ(c.visible, t.cursor_visible) << what;
}

TEST_F(OracleTest, StreamsMatchTmux) {
  Tmux tmux;
  for (const Stream& st : streams()) {
    Screen screen(st.rows, st.cols);
    screen.feed(st.bytes);
    expect_same(screen, tmux.run(st.bytes, st.rows, st.cols), st.name);
  }
}

// The same streams fed one byte at a time: sequences cut anywhere must come out the same.
TEST_F(OracleTest, StreamsMatchFedByteByByte) {
  for (const Stream& st : streams()) {
    Screen whole(st.rows, st.cols);
    whole.feed(st.bytes);
    Screen bytewise(st.rows, st.cols);
    for (char c : st.bytes) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(screen_text(bytewise), screen_text(whole)) << st.name;
    EXPECT_EQ(screen_picture(bytewise), screen_picture(whole)) << st.name;
  }
}

// The picture, replayed into a fresh screen, gives back the same screen: text, wrapped rows, cursor,
// screen mode, modes, and (through a second picture) every cell's attributes and the main screen
// under the alternate one, which leaving the alternate screen shows on both.
TEST_F(OracleTest, PictureReplaysIntoAFreshScreen) {
  std::vector<Stream> cases = streams();
  cases.push_back({"new-line mode, which tmux does not know", "\x1b[20hnl\x1b[?5h\x1b[?1004h", 4, 10});
  cases.push_back({"a region and origin mode on the alternate screen",
                   "main\x1b[?1049h\x1b[2;4r\x1b[?6h\x1b[2;2Halt\x1b[4h\x1b)0\x0e", 6, 20});
  for (const Stream& st : cases) {
    Screen screen(st.rows, st.cols);
    screen.feed(st.bytes);
    const std::string pic = screen_picture(screen);
    Screen replay(st.rows, st.cols);
    replay.feed(pic);
    EXPECT_EQ(screen_text(replay), screen_text(screen)) << st.name;
    EXPECT_EQ(replay.cursor().row, screen.cursor().row) << st.name;
    EXPECT_EQ(replay.cursor().col, screen.cursor().col) << st.name;
    EXPECT_EQ(replay.cursor().visible, screen.cursor().visible) << st.name;
    EXPECT_EQ(replay.alt_screen(), screen.alt_screen()) << st.name;
    EXPECT_TRUE(replay.modes() == screen.modes()) << st.name;
    for (int r = 0; r < st.rows; ++r) EXPECT_EQ(replay.line(r).wrapped, screen.line(r).wrapped) << st.name << " row " << r;
    EXPECT_EQ(screen_picture(replay), pic) << st.name;
    if (screen.alt_screen()) {
      screen.feed("\x1b[?1049l");
      replay.feed("\x1b[?1049l");
      EXPECT_EQ(screen_picture(replay), screen_picture(screen)) << st.name << " (back on the main screen)";
    }
  }
}

// A picture taken while the last glyph has just filled its row leaves the viewer about to wrap:
// output after it starts the next row, as it does on the program's own terminal.
TEST_F(OracleTest, OutputAfterAPictureContinuesWhereTheScreenWould) {
  std::vector<Stream> cases = streams();
  cases.push_back({"a row filled to its edge", repeat(".", 10), 4, 10});
  cases.push_back({"rows filled past the bottom", repeat(".", 45), 4, 10});
  cases.push_back({"a wide character at the edge", repeat(".", 8) + "\xe4\xb8\xad", 4, 10});
  cases.push_back({"the edge in colour", "\x1b[31m" + repeat("x", 10) + "\x1b[0m", 4, 10});
  for (const Stream& st : cases) {
    const std::string more = "ZY\x1b[1mW";
    Screen screen(st.rows, st.cols);
    screen.feed(st.bytes);
    const std::string pic = screen_picture(screen);
    screen.feed(more);
    Screen replay(st.rows, st.cols);
    replay.feed(pic + more);
    EXPECT_EQ(screen_text(replay), screen_text(screen)) << st.name;
    EXPECT_EQ(replay.cursor().row, screen.cursor().row) << st.name;
    EXPECT_EQ(replay.cursor().col, screen.cursor().col) << st.name;
  }
}

// A picture taken while the output is in the middle of a sequence, a string or a character ends
// with its start, so that the rest of it, coming after the picture, does on the viewer what it does
// on the model. Cut at every byte: in the model, and in tmux.
TEST_F(OracleTest, PictureTakenInsideASequence) {
  const Stream st{"sequences of every kind",
                  "ab\x1b[1;31mred\x1b[0m \x1b]0;title\x07\xe4\xb8\xad\xe6\x96\x87\x1b[2;5Hx\x1b(0q\x1b(B"
                  "\x1bPq\x1b\\\xc3\xa9 \x1b[?2004h\x1b[4:3;58:5:9munder\x1b[0m end",
                  4, 20};
  Screen whole(st.rows, st.cols);
  whole.feed(st.bytes);
  Tmux tmux;
  const TmuxResult want = tmux.run(st.bytes, st.rows, st.cols, true);
  for (std::size_t cut = 1; cut < st.bytes.size(); ++cut) {
    Screen screen(st.rows, st.cols);
    screen.feed(st.bytes.substr(0, cut));
    const std::string pic = screen_picture(screen);
    Screen replay(st.rows, st.cols);
    replay.feed(pic + st.bytes.substr(cut));
    const std::string what = "picture after byte " + std::to_string(cut);
    EXPECT_EQ(screen_picture(replay), screen_picture(whole)) << what;
    if (cut % 3 != 0) continue;
    const TmuxResult got = tmux.run(pic + st.bytes.substr(cut), st.rows, st.cols, true);
    EXPECT_EQ(trimmed(plain(got.text_joined)), trimmed(plain(want.text_joined))) << what;
    EXPECT_EQ(styled_cells(got.styled), styled_cells(want.styled)) << what;
    EXPECT_EQ(got.cursor_row, want.cursor_row) << what;
    EXPECT_EQ(got.cursor_col, want.cursor_col) << what;
    EXPECT_EQ(got.paste_bracketed, want.paste_bracketed) << what;
  }
}

// Leftovers a viewer may hold before a repaint: colours, a scroll region, origin mode, insert mode,
// autowrap off, line drawing shifted in, the alternate screen, a hidden cursor.
std::string garbage(int rows, int cols) {
  std::string g = "\x1b[?1049h\x1b[41;33;1;4m";
  for (int r = 0; r < rows; ++r) g += repeat("#", cols) + "\r\n";
  g += "\x1b[2;4r\x1b[?6h\x1b[4h\x1b[?7l\x1b)0\x0e\x1b[?25l\x1b[7m";
  return g;
}

TEST_F(OracleTest, PictureRepaintsAPaneFullOfLeftovers) {
  Tmux tmux;
  for (const Stream& st : streams()) {
    Screen screen(st.rows, st.cols);
    screen.feed(st.bytes);
    const TmuxResult want = tmux.run(st.bytes, st.rows, st.cols);
    for (const std::string& before : {std::string(), garbage(st.rows, st.cols)}) {
      const TmuxResult got = tmux.run(before + screen_picture(screen), st.rows, st.cols);
      const std::string what = std::string(st.name) + (before.empty() ? "" : " (over leftovers)");
      EXPECT_EQ(styled_cells(got.styled), styled_cells(want.styled)) << what;
      EXPECT_EQ(trimmed(plain(got.text_joined)), trimmed(plain(want.text_joined))) << what;
      EXPECT_EQ(got.cursor_row, want.cursor_row) << what;
      EXPECT_EQ(std::min(got.cursor_col, st.cols - 1), std::min(want.cursor_col, st.cols - 1)) << what;
      EXPECT_EQ(got.alt_screen, want.alt_screen) << what;
      EXPECT_EQ(got.cursor_visible, want.cursor_visible) << what;
    }
  }
}

// Places where a picture may be taken: between two sequences or characters, never inside one (a
// picture shows the screen a whole sequence leaves, and output after it starts where it stopped).
std::vector<std::size_t> boundaries(const std::string& bytes) {
  std::vector<std::size_t> out;
  enum class St { ground, esc, csi, osc } st = St::ground;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (st == St::ground && (c & 0xC0) != 0x80) out.push_back(i);
    switch (st) {
      case St::ground: if (c == 0x1B) st = St::esc; break;
      case St::esc: st = c == '[' ? St::csi : c == ']' ? St::osc : (c >= 0x20 && c <= 0x2F) ? St::esc : St::ground; break;
      case St::csi: if (c >= 0x40 && c <= 0x7E) st = St::ground; break;
      case St::osc: if (c == 0x07) st = St::ground; break;
    }
  }
  out.push_back(bytes.size());
  return out;
}

// Up to n of them, spread over the stream, the end included.
std::vector<std::size_t> cuts(const std::string& bytes, std::size_t n) {
  const std::vector<std::size_t> all = boundaries(bytes);
  std::vector<std::size_t> out;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t at = all[(all.size() - 1) * k / n];
    if (out.empty() || out.back() != at) out.push_back(at);
  }
  return out;
}

// tmux fed the picture taken at each cut and then the rest of the stream must show and report what
// tmux fed the whole stream does: text, attributes, cursor, screen, modes and bracketed paste.
void expect_picture_keeps_step(Tmux& tmux, const Stream& st, std::size_t n_cuts) {
  const TmuxResult want = tmux.run(st.bytes, st.rows, st.cols, true);
  for (std::size_t cut : cuts(st.bytes, n_cuts)) {
    Screen screen(st.rows, st.cols);
    screen.feed(st.bytes.substr(0, cut));
    const TmuxResult got = tmux.run(screen_picture(screen) + st.bytes.substr(cut), st.rows, st.cols, true);
    const std::string what = std::string(st.name) + ", picture after byte " + std::to_string(cut);
    EXPECT_EQ(trimmed(plain(got.text_joined)), trimmed(plain(want.text_joined))) << what;
    EXPECT_EQ(styled_cells(got.styled), styled_cells(want.styled)) << what;
    EXPECT_EQ(got.cursor_row, want.cursor_row) << what;
    EXPECT_EQ(got.cursor_col, want.cursor_col) << what;
    EXPECT_EQ(got.alt_screen, want.alt_screen) << what;
    EXPECT_EQ(got.cursor_visible, want.cursor_visible) << what;
    EXPECT_EQ(got.modes, want.modes) << what;
    EXPECT_EQ(got.paste_bracketed, want.paste_bracketed) << what;
  }
}

TEST_F(OracleTest, PictureLeavesTheViewerInTheProgramsModes) {
  const Stream cases[] = {
      {"a scroll region and lines past it", "head\r\n\x1b[3;6r\x1b[3;1H" + numbered_lines(9, 12) + "tail\r\nend"},
      {"autowrap off and a full row", "\x1b[?7l" + repeat("n", 30) + "more\r\nnext " + repeat("m", 35)},
      {"origin mode in a region",
       "\x1b[2;6r\x1b[?6h\x1b[1;1Htop\x1b[3;4Hmid\x1b[5;1H" + numbered_lines(4, 10) + "\x1b[1;1Hagain\x1b[9;9Hlow"},
      {"insert mode", "abcdef\x1b[1;3H\x1b[4hXY" "Z\r\nuvw\x1b[2;2HQ\x1b[4lR"},
      {"line drawing in G0", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B plain"},
      {"line drawing in G1, shifted in and out", "\x1b)0abc\x0elqk\x0f abc \x0ex\x0f y \x0eq"},
      {"cursor keys, keypad and bracketed paste", "\x1b[?1h\x1b=\x1b[?2004htext " "more\x1b[?1l words"},
      {"modes set and reset together", "\x1b[?1;2004;1002;1006htext\x1b[?7;1l" + repeat("w", 32) + "\x1b[4;20hX"},
      {"mouse reports", "\x1b[?1000h\x1b[?1006hclick\x1b[?1003h more"},
      {"a wrap pending at a region's bottom", "\x1b[2;5r\x1b[5;1H" + repeat("w", 30) + "next\r\nline\r\nlast"},
      {"a pen and a pending wrap", "\x1b[1;31m" + repeat("r", 30) + "\x1b[0mplain"},
      {"the cursor saved and restored", "\x1b[2;3H\x1b[32m\x1b" "7\x1b[0m\x1b[5;5Hx" "\x1b" "8restored"},
      {"a full reset", "\x1b[?1h\x1b[3;5r\x1b(0qq\x1b" "cafter reset"},
  };
  Tmux tmux;
  for (const Stream& st : cases) expect_picture_keeps_step(tmux, st, 6);
}

// A picture taken while a full-screen program uses the alternate screen keeps the main screen under
// it: when the program switches back, the viewer shows the shell's screen, cursor and pen again.
TEST_F(OracleTest, PictureOnTheAlternateScreenKeepsTheMainScreen) {
  const std::string shell = "$ ls\r\n\x1b[34mdir\x1b[0m  file.txt  " + repeat("long", 12) + "\r\n$ vim file.txt";
  std::string vim = "\x1b[?1049h\x1b[22;0;0t\x1b[?1h\x1b=\x1b[H\x1b[2J";
  for (int r = 2; r <= 9; ++r) vim += "\x1b[" + std::to_string(r) + ";1H\x1b[34m~\x1b[0m";
  vim += "\x1b[10;1H\x1b[7m\"file.txt\" 1L\x1b[0m\x1b[1;1Hline one\x1b[1;5H";
  const std::string quit = "\x1b[?1l\x1b>\x1b[?1049l\x1b[23;0;0t\r\n$ echo after\r\nafter\r\n$ ";
  const Stream cases[] = {
      {"a shell, vim, and back", shell + vim + quit, 10, 40},
      {"the pen saved with the cursor", "\x1b[32muser$ \x1b[?1049h\x1b[0m\x1b[Happ\x1b[1;31m red" "\x1b[?1049ltyped", 6, 30},
      {"a scrolled main screen under a region", numbered_lines(14, 20) + "$ top" "\x1b[?1049h\x1b[2;5r\x1b[5;1H" +
                                                   numbered_lines(6, 8) + "\x1b[r\x1b[?1049l\r\n$ ", 8, 30},
      {"leaving twice", "before\x1b[?1049hin\x1b[?1049lout\x1b[?1049hagain\x1b[3;3Hx\x1b[?1049l!", 6, 30},
  };
  Tmux tmux;
  for (const Stream& st : cases) expect_picture_keeps_step(tmux, st, 8);
}

// Lines that scroll off into the scroll-back come back with their combining marks and colours when
// the screen grows again, as in tmux.
TEST_F(OracleTest, ScrollBackKeepsMarksAndColoursThroughAResize) {
  std::string lines;
  for (int i = 1; i <= 19; ++i) {
    lines += "\x1b[31mcafe\xcc\x81 " + std::to_string(i) + "\x1b[0m";
    if (i % 3 == 0) lines += " \x1b[44;4;58;5;208mblue\x1b[0m 中\xcc\x81文 caf\xc3\xa9";
    if (i % 5 == 0) lines += "\x1b[42m\x1b[K";
    lines += "\r\n";
  }
  Tmux tmux;
  Screen screen(20, 40);
  screen.feed(lines);
  screen.resize(6, 40);
  const TmuxResult small = tmux.run_steps({{lines, 6, 40}}, 20, 40);
  EXPECT_EQ(screen_text(screen), trimmed(plain(small.text_joined)));
  ASSERT_EQ(screen.scrollback_size(), 14u);
  EXPECT_EQ(screen.scrollback_text(0), "cafe\xcc\x81 1");

  screen.resize(20, 40);
  const TmuxResult back = tmux.run_steps({{lines, 6, 40}, {"", 20, 40}}, 20, 40);
  EXPECT_EQ(screen_text(screen), trimmed(plain(back.text_joined)));
  EXPECT_EQ(screen.cursor().row, back.cursor_row);
  const TmuxResult shown = tmux.run(screen_picture(screen), 20, 40);
  EXPECT_EQ(styled_cells(shown.styled), styled_cells(back.styled));
}

}  // namespace
}  // namespace tolvane::term

namespace tolvane::term {
namespace {

// Random streams over the operations a shell or a full-screen program uses. The generator keeps
// out of the known differences (KnownDifferences in screen_test.cpp) and only those: it follows the
// stream in a screen of its own to never move the cursor relative to a pending wrap, never let
// autowrap scroll a row in while a background colour is set, never write over or erase half of a
// wide character (a move that would land on a right half lands on its left
// half, text after a tab that did starts one column back), switch screens only when that changes
// the screen, and use IL, DL, ICH, DCH and vertical relative moves only where a scroll region does
// not make libvterm 0.1.4 and tmux part ways. Wide streams move the cursor to any column, tab, and
// erase like narrow ones; only ICH and DCH, which push wide characters across the edge, stay out.
class StreamGen {
 public:
  explicit StreamGen(std::uint32_t seed, bool wide) : rng_(seed), wide_(wide) {}

  std::string make(int ops, int rows, int cols) {
    Screen shadow(rows, cols);
    shadow_ = &shadow;
    rows_ = rows;
    cols_ = cols;
    std::string out;
    for (int i = 0; i < ops; ++i) {
      std::string b;
      op(b);
      shadow.feed(b);
      out += b;
    }
    shadow_ = nullptr;
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Of the stream so far, 0-based.
  const Cell& cell(int row, int col) const { return shadow_->line(row).cells[static_cast<std::size_t>(col)]; }
  Cursor cur() const { return shadow_->cursor(); }
  bool right_half(int row, int col) const { return cell(row, col).width == 0; }
  bool pending() const { return shadow_->wrap_pending_glyph().has_value(); }

  // On the scroll region's bottom row with a background colour set, text stays on the row: a row
  // that autowrap scrolls in takes that colour in xterm and the model, the default one in tmux.
  void text(std::string& out) {
    const TermModes m = shadow_->modes();
    const int bottom = m.scroll_bottom < 0 ? rows_ : m.scroll_bottom;
    const bool stay = shadow_->pen().bg != Color{} && cur().row == bottom - 1;
    if (stay && pending()) {
      out += "\r";
      return;
    }
    if (!pending() && right_half(cur().row, cur().col)) out += "\b";
    int room = cols_ - cur().col;
    const int n = pick(1, 45);
    for (int i = 0; i < n; ++i) {
      if (wide_ && pick(0, 4) == 0) {
        static const char* const kWide[] = {"中", "文", "字", "宽", "한", "あ"};
        if (stay && room < 2) break;
        out += kWide[pick(0, 5)];
        room -= 2;
      } else {
        if (stay && room < 1) break;
        out.push_back(static_cast<char>(pick(0, 6) == 0 ? ' ' : 'a' + pick(0, 25)));
        room -= 1;
      }
    }
  }

  void csi(std::string& out, const std::string& body) { out += "\x1b[" + body; }

  // Attributes and colours in forms that tmux writes back the same way (no 256-colour index below
  // 16), underline colours and styles included.
  void sgr(std::string& out) {
    static const char* const kCodes[] = {"0",  "1",  "2",  "3",  "4",  "5",   "7",   "8",   "9",   "22",
                                         "23", "24", "25", "27", "28", "29",  "31",  "32",  "36",  "39",
                                         "41", "44", "47", "49", "53", "55",  "59",  "91",  "96",  "101",
                                         "106", "1;4", "0;7", "4:3", "2;53"};
    switch (pick(0, 5)) {
      case 0: csi(out, "38;5;" + std::to_string(pick(16, 255)) + "m"); break;
      case 1: csi(out, "48;2;" + std::to_string(pick(0, 255)) + ";" + std::to_string(pick(0, 255)) + ";9m"); break;
      case 2: csi(out, "58;5;" + std::to_string(pick(16, 255)) + "m"); break;
      case 3: csi(out, "58:2::" + std::to_string(pick(0, 255)) + ":7:" + std::to_string(pick(0, 255)) + "m"); break;
      default: csi(out, std::string(kCodes[pick(0, static_cast<int>(std::size(kCodes)) - 1)]) + "m"); break;
    }
  }

  // A column (1-based) on `row` (1-based) to move to: any, but the left half of a wide character
  // rather than its right half.
  int column(int row, int col) const { return right_half(row - 1, col - 1) ? col - 1 : col; }

  int cup(std::string& out, int row) {
    const int col = column(row, pick(1, cols_));
    csi(out, std::to_string(row) + ";" + std::to_string(col) + "H");
    return col;
  }

  // Whether erasing columns [from, to) of the cursor's row splits no wide character.
  bool whole(int from, int to) const {
    const int row = cur().row;
    return (from >= cols_ || !right_half(row, from)) && (to >= cols_ || !right_half(row, to));
  }

  void op(std::string& out) {
    int k = pick(0, 24);
    if (pending() && k >= 5) {  // only what ends or keeps a pending wrap the same way everywhere
      out += pick(0, 1) ? "\r\n" : "\r";
      return;
    }
    if (wide_ && (k == 9 || k == 10)) k += 2;
    const Cursor c = cur();
    switch (k) {
      case 0: case 1: case 2: text(out); break;
      case 3: out += "\r\n"; break;
      case 4: cup(out, pick(1, rows_)); break;
      case 5: {
        const int mode = pick(0, 2);
        const bool ok = mode == 2 || (mode == 0 ? whole(c.col, cols_) : whole(0, c.col + 1));
        csi(out, std::to_string(ok ? mode : 2) + "K");
        break;
      }
      case 6: out += "\r"; break;
      case 7: {
        const int mode = pick(0, 2);
        const bool ok = mode == 2 || (mode == 0 ? whole(c.col, cols_) : whole(0, c.col + 1));
        csi(out, std::to_string(ok ? mode : 2) + "J");
        break;
      }
      case 8: {
        const int n = pick(1, 5);
        if (whole(c.col, std::min(c.col + n, cols_))) {
          csi(out, std::to_string(n) + "X");
        } else {
          out += "\r";
        }
        break;
      }
      case 9: case 10: case 11: case 12: {  // from a row inside the scroll region
        const int col = cup(out, pick(top_, bottom_ == 0 ? rows_ : bottom_));
        // tmux 3.3a leaves a cell behind when it inserts more than half of what is left.
        const int n = k < 11 ? pick(1, std::max(1, std::min(5, (cols_ - col + 1) / 2))) : pick(1, 3);
        csi(out, std::to_string(n) + "@PLM"[k - 9]);
        break;
      }
      case 13: case 14:
        cup(out, pick(1, rows_));
        csi(out, std::to_string(pick(1, 3)) + (k == 13 ? "S" : "T"));
        break;
      case 15:
        if (pick(0, 2) == 0) {
          top_ = 1;
          bottom_ = 0;
          csi(out, "r");
        } else {
          top_ = pick(1, rows_ - 1);
          bottom_ = pick(top_ + 1, rows_);
          csi(out, std::to_string(top_) + ";" + std::to_string(bottom_) + "r");
        }
        break;
      case 16: out += "\x1bM"; break;
      case 17: sgr(out); break;
      case 18: out += "\t"; break;
      case 19:  // only real switches: tmux ignores a switch to the screen already in use
        csi(out, shadow_->alt_screen() ? "?1049l" : "?1049h");
        break;
      case 20: {
        const char dir = top_ == 1 && bottom_ == 0 ? "ABCD"[pick(0, 3)] : "CD"[pick(0, 1)];
        int n = pick(1, 4);
        if (dir == 'C' || dir == 'D') {
          int to = std::clamp(c.col + (dir == 'C' ? n : -n), 0, cols_ - 1);
          if (right_half(c.row, to)) --to;
          if (to == c.col) {
            out += "\r";
            break;
          }
          n = std::abs(to - c.col);
          csi(out, std::to_string(n) + (to > c.col ? "C" : "D"));
        } else {
          csi(out, std::to_string(n) + dir);
        }
        break;
      }
      case 21: out += "\n"; break;
      case 22: out += "\x1b" "D"; break;
      case 23: out += "\x1b" "E"; break;
      case 24: csi(out, std::to_string(column(c.row + 1, pick(1, cols_))) + "G"); break;
    }
  }

  std::mt19937 rng_;
  bool wide_;
  Screen* shadow_ = nullptr;
  int rows_ = 0;
  int cols_ = 0;
  int top_ = 1;     // the scroll region, 1-based; bottom_ 0 for the screen's bottom
  int bottom_ = 0;
};

// A random stream of its seed: small screens of varied sizes, every third with wide characters.
struct RandomCase {
  int rows;
  int cols;
  std::string bytes;
};

RandomCase random_case(std::uint32_t seed) {
  const int rows = 5 + static_cast<int>(seed % 5);
  const int cols = 12 + static_cast<int>(seed % 13);
  return {rows, cols, StreamGen(seed, seed % 3 == 0).make(40, rows, cols)};
}

// Keeps a failing stream in TOLVANE_ORACLE_DUMP, when set, for the tool test at the end.
void dump(std::uint32_t seed, const RandomCase& c) {
  if (const char* dir = std::getenv("TOLVANE_ORACLE_DUMP")) {
    tolvane::testing::write_file(std::string(dir) + "/seed" + std::to_string(seed) + "_" + std::to_string(c.rows) + "x" +
                                     std::to_string(c.cols) + ".bin",
                                 c.bytes);
  }
}

// The seeds to run: 1 to `last`, or TOLVANE_ORACLE_SEEDS ("first-last") for a longer search.
std::pair<std::uint32_t, std::uint32_t> seeds(std::uint32_t last) {
  unsigned first = 1;
  unsigned end = last;
  if (const char* env = std::getenv("TOLVANE_ORACLE_SEEDS")) std::sscanf(env, "%u-%u", &first, &end);
  return {first, end};
}

TEST_F(OracleTest, RandomStreamsMatchTmux) {
  Tmux tmux;
  int failures = 0;
  const auto [first, last] = seeds(150);
  for (std::uint32_t seed = first; seed <= last && failures < 5; ++seed) {
    const auto [rows, cols, bytes] = random_case(seed);
    Screen screen(rows, cols);
    screen.feed(bytes);
    const TmuxResult t = tmux.run(bytes, rows, cols);
    const std::string what = "seed " + std::to_string(seed);
    const bool same = screen_text(screen) == trimmed(plain(t.text_joined)) &&
                      screen.cursor().row == t.cursor_row &&
                      screen.cursor().col == std::min(t.cursor_col, cols - 1) && screen.alt_screen() == t.alt_screen;
    if (!same) {
      ++failures;
      dump(seed, RandomCase{rows, cols, bytes});
      expect_same(screen, t, what);
    }
  }
  EXPECT_EQ(failures, 0);
}

// Pictures of random screens, replayed into a fresh screen, and a few into tmux over leftovers.
TEST_F(OracleTest, PicturesOfRandomScreensReplay) {
  Tmux tmux;
  const auto [first, last] = seeds(300);
  for (std::uint32_t seed = first; seed <= last; ++seed) {
    const auto [rows, cols, bytes] = random_case(seed);
    Screen screen(rows, cols);
    screen.feed(bytes);
    const std::string pic = screen_picture(screen);
    Screen replay(rows, cols);
    replay.feed(garbage(rows, cols) + pic);
    const std::string what = "seed " + std::to_string(seed);
    ASSERT_EQ(screen_picture(replay), pic) << what;
    ASSERT_EQ(screen_text(replay), screen_text(screen)) << what;
    if (seed % 15 == 0) {
      const TmuxResult want = tmux.run(bytes, rows, cols);
      const TmuxResult got = tmux.run(garbage(rows, cols) + pic, rows, cols);
      const bool same = styled_cells(got.styled) == styled_cells(want.styled) &&
                        trimmed(plain(got.text_joined)) == trimmed(plain(want.text_joined));
      if (!same) dump(seed, RandomCase{rows, cols, bytes});
      EXPECT_EQ(styled_cells(got.styled), styled_cells(want.styled)) << what;
      EXPECT_EQ(trimmed(plain(got.text_joined)), trimmed(plain(want.text_joined))) << what;
    }
  }
}

}  // namespace
}  // namespace tolvane::term

namespace tolvane::term {
namespace {

// Not a test: a tool for a random stream that failed. Run with --gtest_also_run_disabled_tests and
// TOLVANE_ORACLE_SEED=<seed>, or TOLVANE_ORACLE_STREAM=<file the random test dumped> with
// TOLVANE_ORACLE_SIZE=<rows>x<cols>; prints the first place where the model and tmux part ways in
// text and cursor or, through a picture, in attributes.
TEST_F(OracleTest, DISABLED_FirstDifferenceOfAStream) {
  std::string bytes;
  int rows = 0;
  int cols = 0;
  if (const char* seed = std::getenv("TOLVANE_ORACLE_SEED")) {
    const RandomCase c = random_case(static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)));
    bytes = c.bytes;
    rows = c.rows;
    cols = c.cols;
  } else {
    const char* file = std::getenv("TOLVANE_ORACLE_STREAM");
    const char* size = std::getenv("TOLVANE_ORACLE_SIZE");
    if (file == nullptr || size == nullptr || std::sscanf(size, "%dx%d", &rows, &cols) != 2) GTEST_SKIP();
    bytes = tolvane::testing::read_file(file);
  }
  Tmux tmux;
  std::size_t prev = 0;
  for (std::size_t cut : boundaries(bytes)) {
    if (cut == 0) continue;
    Screen screen(rows, cols);
    screen.feed(bytes.substr(0, cut));
    const TmuxResult t = tmux.run(bytes.substr(0, cut), rows, cols);
    const bool same = screen_text(screen) == trimmed(plain(t.text_joined)) && screen.cursor().row == t.cursor_row &&
                      screen.cursor().col == std::min(t.cursor_col, cols - 1) &&
                      styled_cells(tmux.run(screen_picture(screen), rows, cols).styled) == styled_cells(t.styled);
    if (!same) {
      std::string piece = bytes.substr(prev, cut - prev);
      for (char& ch : piece) {
        if (ch == '\x1b') ch = '~';
      }
      ADD_FAILURE() << "after byte " << cut << ", the piece [" << piece << "]\nmodel:\n" << screen_text(screen)
                    << "\ntmux:\n" << trimmed(plain(t.text_joined)) << "\ncursor " << screen.cursor().row << ","
                    << screen.cursor().col << " against " << t.cursor_row << "," << t.cursor_col
                    << "\nstream so far:\n" << bytes.substr(0, cut);
      return;
    }
    prev = cut;
  }
}

}  // namespace
}  // namespace tolvane::term
