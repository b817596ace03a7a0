// The owned parse of long texts: its string decoder held to the library's reader, byte for byte and
// refusal for refusal; whole texts with long strings anywhere read exactly as parse_json reads them;
// the limits on keys and values; and the memory a long text costs at its peak.
#include "text/json_owned.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "text/json.hpp"

namespace tolvane::text {
namespace {

using nlohmann::json;

// The library's reading of a string's contents, as parse_json gives it.
std::optional<std::string> library_string(std::string_view raw) {
  json v = parse_json("\"" + std::string(raw) + "\"");
  if (v.is_discarded()) return std::nullopt;
  return v.get<std::string>();
}

// A quote that no backslash escapes would end the string early: such bytes are not contents.
bool has_bare_quote(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == '"') {
      return true;
    }
  }
  return false;
}

TEST(DecodeJsonString, AgreesWithTheLibraryOnEveryKindOfContent) {
  const char* const cases[] = {
      "", "plain", "tab\\tnew\\nline\\r\\b\\f", "\\\"quoted\\\" \\\\ \\/",
      "\\u0041\\u00e9\\u4E2D\\uFFFF", "\\u0000 nul", "\\ud83d\\ude00", "\\uD83D\\uDE00 upper",
      // Lone or misordered surrogates, short or bad hex, unknown escapes.
      "\\ud800", "\\ud800x", "\\ud800\\u0041", "\\udc00", "\\ude00\\ud83d", "\\u12", "\\u12g4", "\\x41", "\\",
      "\\U0041", "end\\",
      // Raw control characters, DEL and bytes beyond ASCII, well formed or not.
      "a\x01" "b", "a\x1f", "a\x7f", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "\xC0\x80", "\xE0\x80\x80",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE4\xB8", "\xE4\\n", "\x80", "\xFF",
      "\xC3\xA9\\u00e9\xC3",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(decode_json_string(c), library_string(c));
  }
  // And on random contents built from the pieces that matter.
  const std::string pieces[] = {"a", "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d", "\\ude00", "\\u", "\xE4\xB8\xAD",
                                "\xE4", "\xB8", "\x01", "\x7f", "\\", "\xF0\x9F\x98\x80", "\\u0000"};
  std::mt19937 rng(28);
  for (int round = 0; round < 5000; ++round) {
    std::string raw;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) raw += pieces[rng() % std::size(pieces)];
    if (has_bare_quote(raw)) continue;
    ASSERT_EQ(decode_json_string(raw), library_string(raw)) << testing::PrintToString(raw);
  }
}

std::string long_text(std::size_t n, const std::string& piece) {
  std::string s;
  while (s.size() < n) s += piece;
  return s;
}

TEST(ParseJsonOwned, ReadsTextsWithLongStringsAsParseJsonDoes) {
  OwnedJsonLimits small;
  small.long_string_bytes = 16;  // every string past a word is a long one
  const std::string escaped = long_text(100, "ab\\n\\u4e2d\\\"\\\\");
  const std::string chinese = long_text(100, "\xE4\xB8\xAD\xE6\x96\x87");
  const std::string quote_at_edge = long_text(40, "x") + "\\\"";
  const std::string texts[] = {
      "\"" + escaped + "\"",
      "[\"" + escaped + "\",\"short\",\"" + chinese + "\"]",
      R"({"t":"call","id":7,"op":"write","args":{"path":"/p","content":")" + escaped + R"("}})",
      R"({"a":")" + chinese + R"(","b":[")" + escaped + R"(",{"c":")" + quote_at_edge + R"("}],"d":"x"})",
      R"({"k":"v","k":")" + chinese + R"("})",  // a repeated key: the last value wins, as in the library
      " \t[ \"" + escaped + "\" ,\n1 ]\r\n",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 80));
    const json want = parse_json(t);
    ASSERT_FALSE(want.is_discarded());
    EXPECT_EQ(parse_json_owned(t, small), want);
    EXPECT_EQ(parse_json_owned(t), want) << "with the default limits";
  }
}

TEST(ParseJsonOwned, RefusesWhatParseJsonRefusesAndWhatPassesItsLimits) {
  OwnedJsonLimits small;
  small.long_string_bytes = 16;
  small.max_values = 500;
  const std::string word = long_text(40, "w");
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"bad escape inside a long string", "[\"" + word + "\\q\"]"},
      {"lone surrogate inside a long string", "[\"" + word + "\\udc00\"]"},
      {"control byte inside a long string", "[\"" + word + "\x01\"]"},
      {"cut character inside a long string", "[\"" + word + "\xE4\"]"},
      {"unterminated long string", "[\"" + word},
      {"junk after a long string", "[\"" + word + "\"] x"},
      {"junk before a long string", "[x\"" + word + "\"]"},
      {"a long string as a key", "{\"" + word + "\":1}"},
      {"a long key with space before its colon", "{\"" + word + "\" \n:1}"},
      {"too many values", "[" + long_text(1200, "0,") + "0]"},
      {"nested too deep around a long string",
       std::string(kJsonMaxDepth + 1, '[') + "\"" + word + "\"" + std::string(kJsonMaxDepth + 1, ']')},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(parse_json_owned(c.text, small).is_discarded()) << c.name;
  }
  EXPECT_FALSE(parse_json_owned("[" + long_text(998, "0,") + "0]", small).is_discarded()) << "500 elements";
  EXPECT_TRUE(parse_json_owned("[" + long_text(1000, "0,") + "0]", small).is_discarded()) << "501 elements";
  EXPECT_FALSE(parse_json_owned("{\"" + long_text(15, "k") + "\":\"" + word + "\"}", small).is_discarded())
      << "a key just short of long";
  // Commas and brackets inside strings are not values.
  EXPECT_FALSE(parse_json_owned("[\"" + long_text(500, ",[{") + "\"]", small).is_discarded());
  // With the default limits: 100,000 elements pass, one more does not.
  EXPECT_FALSE(parse_json_owned("[" + long_text(2 * 99'999, "0,") + "0]").is_discarded());
  EXPECT_TRUE(parse_json_owned("[" + long_text(2 * 100'000, "0,") + "0]").is_discarded());
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM); 0 when it cannot be read.
std::size_t status_kib(const char* field) {
  std::ifstream st("/proc/self/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(st, line);) {
    if (line.rfind(want, 0) == 0) return std::stoul(line.substr(want.size()));
  }
  return 0;
}

// The peak of the parse itself: the kernel's high-water mark of resident memory, set back to what is
// resident now just before the parse.
TEST(ParseJsonOwned, TheLongestStringTakesOverTheTextsStorage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks and shadows every byte";
#endif
  std::string text = R"({"t":"call","op":"write","args":{"path":"/p","content":")" +
                     long_text(48u << 20, "line of text \\u4e2d\xE6\x96\x87\\n") + R"("}})";
  const std::size_t text_kib = text.size() / 1024;
  if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) GTEST_SKIP() << "no /proc/self/clear_refs";
  const std::size_t resident = status_kib("VmRSS");
  json v = parse_json_owned(std::move(text));
  const std::size_t peak = status_kib("VmHWM");
  ASSERT_FALSE(v.is_discarded());
  EXPECT_EQ(v["args"]["content"].get_ref<const std::string&>().substr(0, 20), "line of text \xE4\xB8\xAD\xE6\x96\x87\n");
  EXPECT_LT(peak - resident, text_kib / 8) << "peak " << peak << " KiB over " << resident << " KiB resident, text "
                                           << text_kib << " KiB";
}

}  // namespace
}  // namespace tolvane::text
