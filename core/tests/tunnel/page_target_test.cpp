// The notification fields and page targets a service may send: control characters left out and
// the length cut in characters, and the exact set of page targets, each form at and just past its
// bounds.
#include "tunnel/notify.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/args.hpp"
#include "text/utf8.hpp"

namespace tolvane::tunnel {
namespace {

using nlohmann::json;

// A notification field as the router reads it.
std::string json_str_field(const json& m, std::string_view key, std::size_t limit) {
  return text::clean_service_text(text::arg_text(m, key), limit);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PageTarget, AcceptsExactlyTheKnownForms) {
  const std::string hex36 = "0123456789abcdefABCDEF-0123456789abc";
  ASSERT_EQ(hex36.size(), 36u);
  struct Case {
    std::string target;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {":", true},
      {"hand", true},
      {"hand:", true},
      {"friends", true},
      {"balance", true},
      {"balance:", true},
      {"c:1", true},
      {"c:" + std::string(15, '9'), true},
      {"s:" + hex36, true},
      {"s:" + std::string(36, '-'), true},
      {"c:", false},
      {"c", false},
      {"c:" + std::string(16, '9'), false},
      {"c:12a", false},
      {"c:1:2", false},
      {"c: 1", false},
      {"C:1", false},
      {"Hand", false},
      {"hand:1", false},
      {"friends:x", false},
      {":x", false},
      {"s:" + hex36.substr(0, 35), false},
      {"s:" + hex36 + "0", false},
      {"s:" + hex36.substr(0, 35) + "g", false},
      {"s:" + hex36.substr(0, 35) + ":", false},
      {"x", false},
      {"x:1", false},
      {"c:\xEF\xBC\x91\xEF\xBC\x92", false},  // full-width digits
      {"c:\xD9\xA1", false},                  // an Arabic-Indic digit
      {"hand\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_page_target(c.target), c.valid) << testing::PrintToString(c.target);
}

TEST(PageTarget, FieldsLoseControlCharactersAndAreCutInCharacters) {
  const json m = {{"title", "a\nb\tc\r"},
                  {"long", std::string(100, 'x')},
                  {"lf_first", std::string(5, '\n') + std::string(79, 'y')},
                  {"c1", "a\xC2\x85" "b\x7F" "c\xC2\x9F" "d\xC2\xA0" "e"},
                  {"kept", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xE2\x80\xA8\xE2\x80\xA9"},
                  {"wide", repeat("\xE4\xB8\xAD", 90)},
                  {"number", 5},
                  {"flag", true},
                  {"none", nullptr},
                  {"list", json::array({"a"})}};
  EXPECT_EQ(json_str_field(m, "title", kNotifyTitleMaxChars), "abc");
  EXPECT_EQ(json_str_field(m, "long", kNotifyTitleMaxChars), std::string(80, 'x'));
  EXPECT_EQ(json_str_field(m, "long", kNotifyBodyMaxChars), std::string(100, 'x'));
  EXPECT_EQ(json_str_field(m, "lf_first", kNotifyTitleMaxChars), std::string(79, 'y'))
      << "removed characters do not count";
  EXPECT_EQ(json_str_field(m, "c1", 10), "abcd\xC2\xA0" "e") << "C1 and DEL go, NBSP stays";
  EXPECT_EQ(json_str_field(m, "kept", 10), m["kept"].get<std::string>()) << "emoji, joiner, separators stay";
  EXPECT_EQ(json_str_field(m, "wide", kNotifyLinkMaxChars), repeat("\xE4\xB8\xAD", 60)) << "characters, not bytes";
  EXPECT_EQ(json_str_field(m, "wide", kNotifyBodyMaxChars), repeat("\xE4\xB8\xAD", 90));
  for (const char* key : {"number", "flag", "none", "list", "absent"}) EXPECT_EQ(json_str_field(m, key, 80), "") << key;
  EXPECT_EQ(json_str_field(json::array({"title"}), "title", 80), "");
  EXPECT_EQ(json_str_field(json("title"), "title", 80), "");
  EXPECT_EQ(kNotifyTitleMaxChars, 80u);
  EXPECT_EQ(kNotifyBodyMaxChars, 200u);
  EXPECT_EQ(kNotifyLinkMaxChars, 60u);
}

// The link is cut to 60 characters before it is tested, so only what fits in 60 can be a target.
TEST(PageTarget, LinkIsCutBeforeItIsTested) {
  const json m = {{"link", "c:12" + std::string(66, '3')}, {"spaced", "c:1" + std::string(67, '\x01')}};
  const std::string cut = json_str_field(m, "link", kNotifyLinkMaxChars);
  EXPECT_EQ(cut.size(), 60u);
  EXPECT_FALSE(valid_page_target(cut));
  EXPECT_TRUE(valid_page_target(json_str_field(m, "spaced", kNotifyLinkMaxChars))) << "control characters never count";
}

}  // namespace
}  // namespace tolvane::tunnel
