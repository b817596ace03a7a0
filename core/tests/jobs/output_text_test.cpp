// The cleaned text for reports and the terminal-style text for the live view, as one chunk of
// output after another reaches them: colours, carriage-return progress lines, standard error in
// red, and the bounds of new_output and the display log.
#include "jobs/output_text.hpp"

#include "text/decode.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::jobs {
namespace {

// What the pump does with one chunk, without the locks and the live frame; each stream has its
// own carry and text state, as in the pump.
struct Views {
  std::string carry[2];
  StreamTexts texts[2];
  TailBuffer new_output{kNewOutputMaxBytes}, display_log{kDisplayLogMaxBytes};
  bool truncated = false;
  std::vector<std::string> frames;

  // Whether every frame holds whole sequences: none ends inside one.
  bool frames_whole() const {
    for (const std::string& f : frames) {
      text::EscapeStripper s;
      std::string ignored;
      s.feed_utf8(ignored, f);
      if (s.in_sequence()) return false;
    }
    return true;
  }

  void feed(std::string_view chunk, bool is_stderr = false) {
    const std::string decoded = text::decode_stream_chunk(carry[is_stderr], chunk);
    if (decoded.empty()) return;
    std::string clean, display;
    append_chunk_texts(texts[is_stderr], decoded, is_stderr, clean, display);
    truncated |= append_new_output(new_output, clean);
    if (display.empty()) return;
    append_display_log(display_log, display);
    frames.push_back(std::move(display));
  }
  // Feeds `stream` in pieces ending at each of `cuts` (ascending), then the rest.
  void feed_cut(std::string_view stream, const std::vector<std::size_t>& cuts, bool is_stderr = false) {
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      feed(stream.substr(from, to - from), is_stderr);
      from = to;
    }
    feed(stream.substr(from), is_stderr);
  }
};

// Coloured output of every kind a program writes: SGR colours, an OSC title ended by BEL and a
// link ended by ST, a DCS, a two-byte ESC form, C1 controls in their UTF-8 form, CR LF and CR
// progress, and characters of every UTF-8 length, so that a cut falls inside each of them.
const std::string kColoured =
    "\x1b[1;32mok line 539\x1b[0m\r\n"
    "\x1b]0;构建 50%\x07\x1b]8;;http://例子/\x1b\\链接\x1b]8;;\x1b\\\n"
    "\x1bP+q544e\x1b\\\x1b" "7€ é 𐀀\x1b" "8\xC2\x9B" "1;31m红\xC2\x9B" "0m\xC2\x9D" "2;t\xC2\x9C"
    "10%\r\x1b[K100%\n";
const std::string kColouredClean = "ok line 539\n链接\n€ é 𐀀红10%100%\n";

TEST(OutputText, ColourOnlyOutputReachesOnlyTheDisplay) {
  Views v;
  v.feed("\x1b[31m\x1b[1m");
  EXPECT_EQ(v.new_output.view(), "");
  EXPECT_EQ(v.display_log.view(), "\x1b[31m\x1b[1m");
  v.feed("red\x1b[0m\n");
  EXPECT_EQ(v.new_output.view(), "red\n");
  EXPECT_EQ(v.display_log.view(), "\x1b[31m\x1b[1mred\x1b[0m\r\n");
}

TEST(OutputText, ProgressLinesRunTogetherInCleanTextAndStayInTheDisplay) {
  Views v;
  v.feed("10%\r20%\r\t100%\r\ndone\n");
  EXPECT_EQ(v.new_output.view(), "10%20%100%\ndone\n");
  EXPECT_EQ(v.display_log.view(), "10%\r20%\r\t100%\r\ndone\r\n");
}

// A sequence cut between two reads is removed whole from new_output, and reaches the display whole
// and in one frame, for every place of the cut and for one byte per read; the display is the
// stream with its bare line feeds made CR LF (standard error: coloured around each frame).
TEST(OutputText, EveryCutOfColouredOutputGivesTheTextOfTheWhole) {
  std::string display_whole;
  {
    Views v;
    v.feed(kColoured);
    ASSERT_EQ(v.new_output.view(), kColouredClean);
    display_whole = v.display_log.view();
    ASSERT_EQ(display_whole, display_text(kColoured, false));
  }
  for (std::size_t cut = 0; cut <= kColoured.size(); ++cut) {
    Views out;
    out.feed_cut(kColoured, {cut});
    ASSERT_EQ(out.new_output.view(), kColouredClean) << "cut at " << cut;
    ASSERT_EQ(out.display_log.view(), display_whole) << "cut at " << cut;
    ASSERT_TRUE(out.frames_whole()) << "cut at " << cut;

    Views err;
    err.feed_cut(kColoured, {cut}, true);
    ASSERT_EQ(err.new_output.view(), kColouredClean) << "cut at " << cut;
    // Each frame is red around whole sequences: without the colour codes, the stream as it was.
    std::string plain;
    for (std::string_view frame : err.frames) {
      ASSERT_TRUE(frame.starts_with("\x1b[31m") && frame.ends_with("\x1b[0m")) << "cut at " << cut;
      plain += frame.substr(5, frame.size() - 9);
    }
    ASSERT_EQ(plain, display_whole) << "cut at " << cut;
    ASSERT_TRUE(err.frames_whole()) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < kColoured.size(); ++i) every_byte.push_back(i);
  Views bytes;
  bytes.feed_cut(kColoured, every_byte);
  EXPECT_EQ(bytes.new_output.view(), kColouredClean);
  EXPECT_EQ(bytes.display_log.view(), display_whole);
  EXPECT_TRUE(bytes.frames_whole());
}

// What the reproduction showed: Python writing coloured lines in 4 KiB blocks, read in chunks that
// cut its sequences, gave new_output lines such as "[1;32mok line 539".
TEST(OutputText, ColouredLinesInBlocksLeaveNoFragments) {
  std::string stream, want;
  for (int i = 0; i < 2000; ++i) {
    stream += "\x1b[1;32mok line " + std::to_string(i) + "\x1b[0m\n";
    want += "ok line " + std::to_string(i) + "\n";
  }
  for (std::size_t block : {4096u, 4093u, 1000u, 7u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = block; at < stream.size(); at += block) cuts.push_back(at);
    Views v;
    v.feed_cut(stream, cuts);
    // The whole text is larger than new_output: compare what it kept.
    const std::string_view kept = v.new_output.view();
    ASSERT_EQ(kept, std::string_view(want).substr(want.size() - kept.size())) << block;
    EXPECT_EQ(v.display_log.view().find("\x1b[0m\x1b[1;32m"), std::string::npos);
  }
}

// A sequence longer than the display holds back goes out as it comes, and the stream is held in
// step again from its next sequence on, which the other stream's text then cannot split.
TEST(OutputText, ALongSequenceIsLetThroughAndTheNextOneHeldAgain) {
  const std::string image = "\x1b]1337;File=:" + std::string(kHeldSequenceMaxBytes + 100, 'p') + "\x07";
  Views v;
  v.feed(image.substr(0, 100));
  EXPECT_EQ(v.display_log.size(), 0u) << "held while it may still be short";
  v.feed(image.substr(100, kHeldSequenceMaxBytes));
  EXPECT_EQ(v.display_log.view(), image.substr(0, kHeldSequenceMaxBytes + 100)) << "past the bound: let through";
  v.feed(image.substr(kHeldSequenceMaxBytes + 100) + "text\x1b[3");
  EXPECT_EQ(v.display_log.view(), image + "text");
  v.feed("oops\n", true);
  v.feed("1mred\n");
  EXPECT_EQ(v.new_output.view(), "textoops\nred\n");
  EXPECT_EQ(v.display_log.view(), image + "text\x1b[31moops\r\n\x1b[0m\x1b[31mred\r\n");
}

TEST(OutputText, DisplayTextEndsLinesWithCrLfAndColoursStandardError) {
  struct Case {
    std::string in;
    bool is_stderr;
    std::string out;
  };
  const Case cases[] = {
      {"", false, ""},
      {"", true, ""},  // nothing to colour: no codes either
      {"a\nb", false, "a\r\nb"},
      {"a\r\nb\n\n", false, "a\r\nb\r\n\r\n"},
      {"\n\r\n\r\r\n", false, "\r\n\r\n\r\r\n"},
      {"oops\n", true, "\x1b[31moops\r\n\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.in, c.is_stderr), c.out) << testing::PrintToString(c.in);
  }
  Views v;
  v.feed("out\n");
  v.feed("err\n", true);
  EXPECT_EQ(v.display_log.view(), "out\r\n\x1b[31merr\r\n\x1b[0m");
  EXPECT_EQ(v.new_output.view(), "out\nerr\n");
}

TEST(OutputText, NewOutputKeepsItsLast48KiBFromACharacterBoundary) {
  TailBuffer new_output(kNewOutputMaxBytes);
  EXPECT_FALSE(append_new_output(new_output, std::string(49151, 'a')));
  EXPECT_FALSE(append_new_output(new_output, "b"));  // exactly at the bound
  EXPECT_EQ(new_output.size(), 49152u);
  // One more three-byte character: the cut falls on a character boundary here.
  EXPECT_TRUE(append_new_output(new_output, "中"));
  EXPECT_EQ(new_output.size(), 49152u);
  EXPECT_EQ(new_output.view().substr(new_output.size() - 4), "b中");

  // Characters only: the cut would fall inside one and moves forward past it.
  std::string han;
  for (int i = 0; i < 20000; ++i) han += "中";
  for (std::string_view add : {"x", "xy", "中"}) {
    TailBuffer buf(kNewOutputMaxBytes);
    buf.append(han);
    EXPECT_TRUE(append_new_output(buf, add));
    EXPECT_LE(buf.size(), 49152u);
    EXPECT_GE(buf.size(), 49152u - 3);
    EXPECT_TRUE(text::is_valid_utf8(buf.view()));
    EXPECT_EQ(buf.view().substr(buf.size() - add.size()), add);
  }
  // A single append far larger than the bound keeps only its end.
  TailBuffer one(kNewOutputMaxBytes);
  EXPECT_TRUE(append_new_output(one, "中" + han));
  EXPECT_EQ(one.view(), han.substr(han.size() - 49152));
}

TEST(OutputText, HundredKilobytesOfOutputSetTheTruncatedFlag) {
  Views v;
  std::string line = "compiling 模块 \x1b[32mok\x1b[0m\n";
  std::size_t fed = 0;
  while (fed < 100'000) {
    v.feed(line);
    fed += line.size();
  }
  EXPECT_TRUE(v.truncated);
  const std::string_view kept = v.new_output.view();
  EXPECT_LE(kept.size(), kNewOutputMaxBytes);
  EXPECT_TRUE(text::is_valid_utf8(kept));
  EXPECT_EQ(kept.find('\x1b'), std::string::npos);
  const std::string last = "compiling 模块 ok\n";
  EXPECT_EQ(kept.substr(kept.size() - last.size()), last);
}

TEST(OutputText, DisplayLogKeepsItsLast256KiB) {
  TailBuffer log(kDisplayLogMaxBytes);
  const std::string chunk(100'000, 'x');
  append_display_log(log, chunk);
  append_display_log(log, chunk);
  EXPECT_EQ(log.size(), 200'000u);
  append_display_log(log, chunk + "tail");
  EXPECT_EQ(log.size(), kDisplayLogMaxBytes);
  EXPECT_EQ(log.view().substr(log.size() - 5), "xtail");
  append_display_log(log, std::string(300'000, 'y'));
  EXPECT_EQ(log.view(), std::string(kDisplayLogMaxBytes, 'y'));
  log.append("footer");
  EXPECT_EQ(log.size(), kDisplayLogMaxBytes + 6) << "the footer is not cut";
}

TEST(OutputText, TailBufferMatchesAPlainCutAtEveryStep) {
  // Small bound, appends of every size around it: the kept bytes are always the last `max` of all
  // bytes appended, and the storage stays bounded however long it runs.
  constexpr std::size_t kMax = 10;
  TailBuffer buf(kMax);
  std::string all;
  unsigned seed = 7;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1103515245 + 12345;
    const std::size_t n = (seed >> 16) % (2 * kMax + 2);
    std::string add;
    for (std::size_t k = 0; k < n; ++k) add += static_cast<char>('a' + (i + k) % 26);
    const std::size_t before = buf.size();
    const std::size_t dropped = buf.append_keep_last(add);
    all += add;
    const std::string expect = all.substr(all.size() - std::min(all.size(), kMax));
    ASSERT_EQ(buf.view(), expect) << i;
    ASSERT_EQ(dropped, before + add.size() - buf.size());
    if (i % 97 == 0) {
      ASSERT_EQ(buf.take(), expect);
      ASSERT_TRUE(buf.empty());
      all.clear();
    }
  }
}

}  // namespace
}  // namespace tolvane::jobs
