// The pure parts of terminals: picking queries out of output at every split, the text tail with
// its carries and its cap, named keys and typed text.
#include <gtest/gtest.h>

#include <random>

#include "term/input.hpp"
#include "term/keys.hpp"
#include "term/output_tail.hpp"
#include "term/query_scan.hpp"

namespace tolvane::term {
namespace {

struct Scanned {
  std::string text;
  std::vector<TermQuery> queries;
  std::string text_before_first_query;
};

// Runs `reads` through one scanner.
Scanned scan_all(const std::vector<std::string>& reads) {
  QueryScanner scanner;
  Scanned out;
  for (const std::string& r : reads) {
    for (const ScanPiece& p : scanner.scan(r)) {
      out.text += p.text;
      if (p.query != TermQuery::none) {
        if (out.queries.empty()) out.text_before_first_query = out.text;
        out.queries.push_back(p.query);
      }
    }
  }
  return out;
}

TEST(QueryScan, PicksTheTwoQueriesOnly) {
  struct Case {
    std::string bytes;
    std::string text;
    std::vector<TermQuery> queries;
  };
  const auto cpr = TermQuery::cursor_position, da = TermQuery::device_attributes;
  const std::vector<Case> cases = {
      {"ab\x1b[6ncd", "abcd", {cpr}},
      {"\x1b[c\x1b[0c", "", {da, da}},
      {"\x1b[>c\x1b[5n\x1b[6 n", "\x1b[>c\x1b[5n\x1b[6 n", {}},  // DA2, status report, not queries
      {"\x1b\x1b[6n", "\x1b", {cpr}},
      {"x\x1b[6n\x1b[6n", "x", {cpr, cpr}},
      {"\x1b[0", "", {}},  // held back, never shown when nothing follows
      {"\x1b[1m\x1b[0mz", "\x1b[1m\x1b[0mz", {}},
  };
  for (const Case& c : cases) {
    Scanned s = scan_all({c.bytes});
    EXPECT_EQ(s.text, c.text) << c.bytes;
    EXPECT_EQ(s.queries, c.queries) << c.bytes;
  }
}

TEST(QueryScan, EverySplitGivesTheSameTextAndQueries) {
  const std::string stream = "hello\x1b[6nwor\x1b[0cld\x1b[c\x1b[31mred\x1b[0m\x1b[6n!";
  const Scanned whole = scan_all({stream});
  ASSERT_EQ(whole.queries.size(), 4u);
  EXPECT_EQ(whole.text, "helloworld\x1b[31mred\x1b[0m!");
  EXPECT_EQ(whole.text_before_first_query, "hello") << "text before a query comes before it";
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); ++j) {
      Scanned s = scan_all({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      ASSERT_EQ(s.text, whole.text) << i << "," << j;
      ASSERT_EQ(s.queries, whole.queries) << i << "," << j;
    }
  }
}

TEST(QueryScan, HoldsAtMostThreeBytes) {
  QueryScanner scanner;
  for (const std::string tail : {"\x1b", "\x1b[", "\x1b[6", "\x1b[0"}) {
    std::string seen;
    for (const ScanPiece& p : scanner.scan("abc" + tail)) seen += p.text;
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(scanner.held(), tail);
    for (const ScanPiece& p : scanner.scan("")) seen += p.text;  // nothing completes it yet
    EXPECT_EQ(scanner.held(), tail);
    for (const ScanPiece& p : scanner.scan("x")) seen += p.text;
    EXPECT_EQ(seen, "abc" + tail + "x");
  }
  EXPECT_EQ(cursor_position_answer(0, 0), "\x1b[1;1R");
  EXPECT_EQ(cursor_position_answer(4, 119), "\x1b[5;120R");
}

std::string text_of_reads(const std::vector<std::string>& reads) {
  TextCarry carry;
  std::string out;
  for (const std::string& r : reads) out += carry.text_of(r);
  return out;
}

TEST(OutputTail, TextWithoutSequencesAtEverySplit) {
  const std::string stream =
      "\x1b[1;31m错误\x1b[0m: 文件\r\n\x1b]0;title \xe6\xa0\x87\x07ok\x1b[38;2;10;20;30mx\x1b[K\tend\r\n";
  const std::string expected = "错误: 文件\nokxend\n";
  EXPECT_EQ(text_of_reads({stream}), expected);
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(text_of_reads({stream.substr(0, i), stream.substr(i)}), expected) << "split at " << i;
  }
}

TEST(OutputTail, ASequenceCutByAChunkStaysHiddenHoweverLong) {
  // A window title and a link far longer than a chunk: none of it shows, whichever chunk ends it.
  const std::string title(100'000, 't');
  TextCarry carry;
  EXPECT_EQ(carry.text_of("a\x1b]0;" + title.substr(0, 50'000)), "a");
  EXPECT_EQ(carry.text_of(title.substr(50'000)), "");
  EXPECT_EQ(carry.text_of("rest\x07z"), "z") << "what follows the end is text again";
  EXPECT_EQ(carry.text_of("\x1b]8;;file:///" + title + "\x1b"), "");
  EXPECT_EQ(carry.text_of("\\link\x1b]8;;\x1b\\"), "link");
  // Bytes that form no character become U+FFFD; a cut character waits for the rest.
  EXPECT_EQ(carry.text_of("\xff\xe4\xb8"), "\xef\xbf\xbd");
  EXPECT_EQ(carry.text_of("\xad"), "中");
  EXPECT_EQ(carry.text_of("\xe4"), "");
  EXPECT_EQ(carry.text_of("x"), "\xef\xbf\xbdx") << "what follows decides, as in one piece";
}

TEST(OutputTail, KeepsTheLastBytesFromACharacterBoundary) {
  OutputTail tail;
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i) + "行\n";
    tail.append(piece);
    all += piece;
  }
  auto [text, truncated] = tail.take();
  EXPECT_TRUE(truncated);
  EXPECT_LE(text.size(), kOutputTailMaxBytes);
  EXPECT_GE(text.size(), kOutputTailMaxBytes - 2);
  EXPECT_EQ(text, all.substr(all.size() - text.size()));
  EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80) << "starts on a character";
  auto [again, again_truncated] = tail.take();
  EXPECT_EQ(again, "");
  EXPECT_FALSE(again_truncated);
}

TEST(Keys, NamesFoldAndText) {
  EXPECT_EQ(named_keys().size(), 37u);
  EXPECT_EQ(key_bytes("Page_Up"), "\x1b[5~");
  EXPECT_EQ(key_bytes("CTRL_C"), "\x03");
  EXPECT_EQ(key_bytes("PAGE-DOWN"), "\x1b[6~");
  for (const std::string name : {"f5", "f12", "ctrl-j", "", "enter ", "ctrl_", "ＥＮＴＥＲ"}) {
    EXPECT_FALSE(key_bytes(name)) << name;
  }
  EXPECT_EQ(typed_text("a\r\nb"), "a\rb");
  EXPECT_EQ(typed_text("a\nb\n"), "a\rb\r");
  EXPECT_EQ(typed_text("a\rb"), "a\rb");
  EXPECT_EQ(typed_text("\r\n\n\r"), "\r\r\r");

  SendRequest r;
  r.text = "ls\n";
  r.keys = {"up", "Enter"};
  r.enter = true;
  EXPECT_EQ(request_bytes(r).value(), "ls\r\x1b[A\r\r");
  r.keys = {"up", "F5"};
  EXPECT_EQ(request_bytes(r).error(), OpError::bad_request("不认识的按键:F5"));
  EXPECT_EQ(request_bytes(SendRequest{}).error(), OpError::bad_request("没有要输入的内容"));
}

// Where the input gate stops to check the line: every key that can make a program run it, alone or
// as the start of a sequence (whose second key may also come as the first byte of the next input).
TEST(Keys, LineEndsTheGateChecks) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::size_t at;
    char before;
    std::size_t length;
  };
  const Case cases[] = {
      {"ls\r", 2, 0, 1},
      {"ls\n", 2, 0, 1},
      {"ls\x0f", 2, 0, 1},
      {"ls\0"s, 2, 0, 1},       // the terminal's end of line in line mode
      {"ls\x04", 2, 0, 1},      // its end of file: hands over the line
      {"ls\x1b" "a", 2, 0, 2},  // accept-and-hold, checked before the escape
      {"ls\x1b" "A", 2, 0, 2},
      {"ls\x1bx", 2, 0, 2},    // a named widget
      {"ls\x1bz", 2, 0, 2},    // the last named widget again
      {"ls\x18\x05", 2, 0, 2},  // edit and execute
      {"a", 0, '\x1b', 1},      // the escape ended the previous input
      {"\x05", 0, '\x18', 1},
      {"ls", 1, 0, 0},
      {"ls\x1b" "b", 2, 0, 0},  // a word back
      {"ls\x1b[A", 2, 0, 0},    // an arrow key
      {"a", 0, 0, 0},
      {"a", 0, 'x', 0},
      {"\x05", 0, 0, 0},        // end of line in the editor
      {"\x1b", 0, 0, 0},        // a lone escape: its second key decides
      {"\x03\x15\x17\x7f\t", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_end_at(c.bytes, c.at, c.before), c.length)
        << ::testing::PrintToString(c.bytes) << " at " << c.at << " after " << int(c.before);
  }
}

}  // namespace
}  // namespace tolvane::term
