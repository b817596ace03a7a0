// The escape-sequence stripper: the sequences it removes, its output invariant on any input
// (checked on random input built from the bytes that matter), a stream cut at every position (and
// every pair of positions, and between every byte) stripping as it would whole, and sequences far
// longer than any terminal would send.
#include "text/escape_strip.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolvane::text {
namespace {

using namespace std::string_literals;

const std::string R(kReplacementChar);

// The output invariant: valid UTF-8 without ESC, C0 controls other than LF, DEL or C1 controls.
::testing::AssertionResult clean(const std::string& out) {
  if (!is_valid_utf8(out)) return ::testing::AssertionFailure() << "invalid UTF-8";
  for (std::size_t i = 0; i < out.size();) {
    const Utf8Step st = decode_utf8_at(out, i);
    const char32_t c = st.cp;
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) {
      return ::testing::AssertionFailure()
             << "control U+" << std::hex << static_cast<std::uint32_t>(c) << " at " << std::dec << i
             << " in " << testing::PrintToString(out);
    }
    i += st.len;
  }
  return ::testing::AssertionSuccess();
}

TEST(EscapeStrip, RemovesSequencesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 中文 €\n", "plain text 中文 €\n"},
      {"a\tb\rc\r\nd\x07\x08\x7F" "e\x00" "f"s, "abc\ndef"},
      // CSI, with private markers, intermediates and sub-parameters.
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[?25l\x1b[2J\x1b[1;1H\x1b[38:2::255:0:0mx\x1b[ q", "x"},
      {"10%\r\x1b[K20%\r\x1b[K100%\n", "10%20%100%\n"},
      // OSC ended by BEL, by ESC \ and by C1 ST; hyperlinks keep their visible text.
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b]2;t\xC2\x9C" "after", "after"},
      // DCS, SOS, PM, APC: only ST ends them, BEL does not.
      {"\x1bP1$r0m\x07still\x1b\\x", "x"},
      {"\x1bXsos\x1b\\a\x1b^pm\x1b\\b\x1b_apc\x1b\\c", "abc"},
      // Two-byte and intermediate ESC forms.
      {"\x1b" "7a\x1b" "8\x1b=\x1b>\x1b" "c\x1bMb", "ab"},
      {"\x1b(Ba\x1b)0\x1b#8b\x1b%Gc", "abc"},
      // C1 controls as characters: CSI, OSC, DCS introducers, ST, and the rest dropped.
      {"\xC2\x9B" "31mx\xC2\x9B" "0m", "x"},
      {"\xC2\x9D" "0;t\xC2\x9C" "x", "x"},
      {"\xC2\x90" "data\xC2\x9C" "x\xC2\x85y\xC2\x80z", "xyz"},
      // CAN and SUB cancel; an ESC inside a sequence starts a new one.
      {"\x1b[31\x18x", "x"},
      {"\x1b]0;t\x1ax", "x"},
      {"\x1b\x1b[31mx", "x"},
      {"\x1b]0;t\x1b[1mx", "x"},
      // Controls inside CSI act as on a terminal: a line feed stays, the sequence goes on.
      {"\x1b[3\n1mx", "\nx"},
      {"\x1b[3\r1mx", "x"},
      {"\x1b[3\x7f" "1mx", "x"},
      // A character that cannot be part of a sequence ends it and is text.
      {"\x1b[3中x", "中x"},
      {"\x1b中", "中"},
      {"\x1b(é", "é"},
      // Cut off by the end of the input: dropped.
      {"a\x1b", "a"},
      {"a\x1b[31", "a"},
      {"a\x1b]0;title", "a"},
      {"a\x1bPq#0;2;0;0;0", "a"},
      // Invalid UTF-8 becomes U+FFFD in text, disappears inside strings.
      {"a\xFF" "b\xE4\xB8" "c", "a" + R + "b" + R + "c"},
      {"\x1b]0;\xFF\xE4\x07x", "x"},
      {"\x1b[\xFFx", R + "x"},
      {"\xEF\xBF\xBD", R},  // a real U+FFFD is text
  };
  for (const auto& c : cases) {
    const std::string out = strip_escape_sequences(c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(clean(out));
  }
}

// Input built of pieces, so a test knows where sequences begin and end: every kind of sequence the
// stripper knows, and characters of every UTF-8 length.
struct Piece {
  std::string bytes;
  bool sequence;  // an escape sequence (else text, which comes out unchanged)
};

const std::vector<Piece> kPieces = {
    {"build ", false},         {"\x1b[1;32m", true},          {"ok 中文", false},
    {"\x1b[0m", true},         {"\n", false},                 {"\x1b]0;make: 50%\x07", true},
    {"50%", false},            {"\x1b[K", true},              {"\n", false},
    {"\x1b]8;;http://x/\x1b\\", true}, {"link", false},      {"\x1b]8;;\x1b\\", true},
    {"\x1bP+q544e\x1b\\", true}, {"€", false},                {"\xC2\x9B" "2J", true},
    {"end\n", false},          {"\x1b" "7", true},            {"é", false},
    {"\x1b(B", true},          {"𐀀", false},                  {"\xC2\x9D" "0;标题\xC2\x9C", true},
    {"末", false},             {"\x1b[38;5;208m", true},      {"\n", false},
};

struct Sample {
  std::string in, out;
  std::vector<std::pair<std::size_t, std::size_t>> sequences;  // [begin, end) of each
};

Sample coloured_sample() {
  Sample s;
  for (const auto& p : kPieces) {
    if (p.sequence) s.sequences.emplace_back(s.in.size(), s.in.size() + p.bytes.size());
    else s.out += p.bytes;
    s.in += p.bytes;
  }
  return s;
}

// Strips `in` as a stream delivered in the pieces that `cuts` (ascending) make.
std::string stripped_in_pieces(std::string_view in, const std::vector<std::size_t>& cuts, bool decoded = false) {
  EscapeStripper s;
  std::string out;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    decoded ? s.feed_utf8(out, in.substr(from, to - from)) : s.feed(out, in.substr(from, to - from));
    from = to;
  }
  decoded ? s.feed_utf8(out, in.substr(from)) : s.feed(out, in.substr(from));
  s.finish(out);
  return out;
}

TEST(EscapeStrip, AStreamCutAnywhereStripsAsWhole) {
  const Sample sample = coloured_sample();
  const std::string_view in = sample.in;
  ASSERT_EQ(strip_escape_sequences(in), sample.out);

  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    EscapeStripper s;
    std::string out;
    s.feed(out, in.substr(0, cut));
    // Between two characters, a sequence the cut falls in is known as open, with its start.
    if (cut == in.size() || !is_utf8_continuation(static_cast<unsigned char>(in[cut]))) {
      std::size_t inside = std::string::npos;
      for (const auto& [b, e] : sample.sequences) {
        if (cut > b && cut < e) inside = b;
      }
      EXPECT_EQ(s.in_sequence(), inside != std::string::npos) << cut;
      EXPECT_EQ(s.open_sequence_start(), inside) << cut;
    }
    s.feed(out, in.substr(cut));
    EXPECT_EQ(s.open_sequence_start(), std::string::npos) << cut;
    s.finish(out);
    ASSERT_EQ(out, sample.out) << "cut at " << cut;
    ASSERT_TRUE(clean(out));
  }
  for (std::size_t a = 0; a <= in.size(); ++a) {
    for (std::size_t b = a; b <= in.size(); ++b) {
      ASSERT_EQ(stripped_in_pieces(in, {a, b}), sample.out) << a << ", " << b;
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < in.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(stripped_in_pieces(in, every_byte), sample.out);

  // Decoded text comes in whole characters; cut there, the variant for it agrees.
  std::vector<std::size_t> every_char;
  for (std::size_t i = 1; i < in.size(); ++i) {
    if (!is_utf8_continuation(static_cast<unsigned char>(in[i]))) every_char.push_back(i);
  }
  EXPECT_EQ(stripped_in_pieces(in, every_char, true), sample.out);
  for (std::size_t cut : every_char) ASSERT_EQ(stripped_in_pieces(in, {cut}, true), sample.out) << cut;
}

TEST(EscapeStrip, AStreamOfRandomBytesInRandomPiecesStripsAsWhole) {
  const std::vector<std::string> alphabet = {
      "\x1b", "[", "]", "P", "\\", "(", " ", "0", ";", "m", "a", "\x07", "\x18", "\r", "\n",
      "\x7f", "\xC2\x9B", "\xC2\x9C", "\xC2\x9D", "\xC2\x85", "\xC2", "\xE4\xB8\xAD", "\xE4",
      "\xB8", "\xF0\x9F\x98\x80", "\xF0\x9F", "\xFF", "\xED\xA0\x80", "é"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) in += alphabet[rng() % alphabet.size()];
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < in.size(); ++i) {
      if (rng() % 4 == 0) cuts.push_back(i);
    }
    ASSERT_EQ(stripped_in_pieces(in, cuts), strip_escape_sequences(in)) << testing::PrintToString(in);
  }
}

TEST(EscapeStrip, ACharacterCutAtTheEndOfTheStreamIsInvalid) {
  EscapeStripper s;
  std::string out;
  s.feed(out, "a\xE4\xB8");
  EXPECT_EQ(out, "a") << "its first bytes wait for the rest";
  s.finish(out);
  EXPECT_EQ(out, "a" + R);
  // The stripper is fresh again: a new stream starts in text.
  s.feed(out, "\x1b[1");
  s.finish(out);
  s.feed(out, "mb");
  EXPECT_EQ(out, "a" + R + "mb");
  // The rest never comes: what follows decides, as it would in one piece.
  out.clear();
  s.feed(out, "\xF0\x9F");
  s.feed(out, "x");
  s.finish(out);
  EXPECT_EQ(out, R + "x");
}

TEST(EscapeStrip, OneCharacterAtATimeKeepsTheInvariant) {
  const std::string in = coloured_sample().in;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t len = decode_utf8_at(in, i).len;
    ASSERT_TRUE(clean(strip_escape_sequences(std::string_view(in).substr(i, len)))) << i;
    i += len;
  }
}

TEST(EscapeStrip, RandomInputKeepsTheInvariant) {
  // Bytes that start, continue and end sequences, controls, UTF-8 leads and continuations.
  const std::vector<std::string> alphabet = {
      "\x1b", "[", "]", "P", "X", "^", "_", "\\", "(", "#", " ", "0", "1", ";", "?", "m", "H",
      "a",    "\x07", "\x18", "\x1a", "\r", "\n", "\t", "\x00"s, "\x7f", "\xC2\x9B", "\xC2\x9C",
      "\xC2\x9D", "\xC2\x90", "\xC2\x85", "\xC2", "\x9B", "\xE4\xB8\xAD", "\xE4", "\xFF", "é"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 50000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) in += alphabet[rng() % alphabet.size()];
    const std::string out = strip_escape_sequences(in);
    ASSERT_TRUE(clean(out)) << testing::PrintToString(in);
    // Nothing is left to strip, and invalid bytes grow at most to one U+FFFD each.
    ASSERT_EQ(strip_escape_sequences(out), out) << testing::PrintToString(in);
    ASSERT_LE(out.size(), 3 * in.size());
  }
}

// The scans that skip plain text several bytes at a time must stop at a byte that matters
// wherever it falls in a word; the variant for decoded text must give the same output.
TEST(EscapeStrip, EveryByteThatMattersIsSeenAtEveryOffset) {
  struct Case {
    std::string piece;
    std::string kept;  // what the piece becomes
    bool valid;        // valid UTF-8, so also fed to the variant for decoded text
  };
  const std::vector<Case> cases = {
      {"\x01", "", true},          {"\x7f", "", true},          {"\r", "", true},
      {"\t", "", true},            {"\n", "\n", true},          {"\x1b[1;31m", "", true},
      {"\xC2\x85", "", true},      {"\xC2\x9B" "2J", "", true}, {"\xC2\xA0", "\xC2\xA0", true},
      {"中", "中", true},           {"é", "é", true},             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xE0\x80", R + R, false}, {"\xED\xA0\x80", R + R + R, false}, {"\xFF", R, false}};
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string in = std::string(at, 'a') + c.piece + std::string(40 - at, 'b');
      const std::string want = std::string(at, 'a') + c.kept + std::string(40 - at, 'b');
      EXPECT_EQ(strip_escape_sequences(in), want) << testing::PrintToString(in);
      if (!c.valid) continue;
      std::string out = "kept>";
      append_stripped_utf8(out, in);
      EXPECT_EQ(out, "kept>" + want) << testing::PrintToString(in);
    }
  }
}

TEST(EscapeStrip, DecodedTextVariantAgreesOnRandomText) {
  const std::vector<std::string> alphabet = {
      "\x1b", "[", "]", "P", "\\", "(", " ", "0", ";", "m", "a", "\x07", "\x18", "\r", "\n", "\t",
      "\x7f", "\xC2\x9B", "\xC2\x9C", "\xC2\x9D", "\xC2\x85", "\xC2\xA0", "\xE4\xB8\xAD", "é", "plain text "};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 64);
    for (int k = 0; k < n; ++k) in += alphabet[rng() % alphabet.size()];
    std::string out;
    append_stripped_utf8(out, in);
    ASSERT_EQ(out, strip_escape_sequences(in)) << testing::PrintToString(in);
  }
}

TEST(EscapeStrip, HugeSequencesCostOnePassAndNoMemory) {
  constexpr std::size_t kHuge = std::size_t{16} << 20;  // 16 MiB, far past any real sequence
  std::string osc = "before\x1b]0;" + std::string(kHuge, 'x');
  EXPECT_EQ(strip_escape_sequences(osc), "before");
  std::string dcs = "\x1bP" + std::string(kHuge, ';') + "\x1b\\after";
  EXPECT_EQ(strip_escape_sequences(dcs), "after");
  std::string csi = "\x1b[" + std::string(kHuge, '1') + "mafter";
  EXPECT_EQ(strip_escape_sequences(csi), "after");
  std::string escs(kHuge, '\x1b');
  EXPECT_EQ(strip_escape_sequences(escs + "[mok"), "ok");
  const std::string text(kHuge, 'a');
  EXPECT_EQ(strip_escape_sequences(text), text);
}

}  // namespace
}  // namespace tolvane::text
