// JSON output with strings that are not valid UTF-8: they must be replaced, never thrown on.
#include "text/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvane::text {
namespace {

TEST(Json, DumpsReplaceInvalidUtf8InsteadOfThrowing) {
  const nlohmann::json j = {{"b", "bad\xFF"}, {"a", 1}};
  EXPECT_EQ(dump_compact(j), "{\"a\":1,\"b\":\"bad\xEF\xBF\xBD\"}");

  nlohmann::ordered_json o;
  o["z"] = "\xE4\xB8\xAD\xC0\x80";
  o["a"] = nlohmann::ordered_json::array({1, "x"});
  EXPECT_EQ(dump_compact(o), "{\"z\":\"\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD\",\"a\":[1,\"x\"]}");
  EXPECT_EQ(dump_pretty2(o),
            "{\n  \"z\": \"\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD\",\n  \"a\": [\n    1,\n    \"x\"\n  ]\n}");
}

TEST(Json, KeepsValidUnicodeUnescaped) {
  const nlohmann::json j = "\xE4\xB8\xAD\xF0\x9F\x98\x80\n";
  EXPECT_EQ(dump_compact(j), "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\\n\"");
}

}  // namespace
}  // namespace tolvane::text
