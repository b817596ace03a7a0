// The lenient argument readers: a wrong type is never refused, it reads as absent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/args.hpp"

namespace tolvane::text {
namespace {

using nlohmann::json;

TEST(Args, NonObjectArgumentsReadAsAbsent) {
  for (const json& args : {json::array({"path", 1}), json("path"), json(nullptr), json(7)}) {
    EXPECT_EQ(arg_value(args, "path"), nullptr) << args.dump();
    EXPECT_EQ(arg_text(args, "path"), "");
    EXPECT_FALSE(arg_flag(args, "all"));
    EXPECT_EQ(arg_count(args, "limit"), std::nullopt);
    EXPECT_EQ(arg_wait(args, "wait"), 0.0);
    EXPECT_EQ(arg_id(args, "sid"), 0u);
  }
}

TEST(Args, EachKindAcceptsOnlyItsType) {
  json args = json::parse(R"({
    "s": "a b", "e": "", "n": null, "t": true, "f": false, "ts": "true", "one": 1,
    "i": 5, "neg": -3, "frac": 2.5, "whole_float": 4.0, "big": 18446744073709551615,
    "huge": 1e30, "arr": [1], "obj": {"k": 1}, "id33": 4294967297
  })");
  // Text: only a JSON string.
  EXPECT_EQ(arg_text(args, "s"), "a b");
  EXPECT_EQ(arg_string(args, "e"), std::optional<std::string>(""));
  for (const char* k : {"n", "t", "i", "arr", "obj", "missing"}) {
    EXPECT_EQ(arg_string(args, k), std::nullopt) << k;
    EXPECT_EQ(arg_text(args, k), "") << k;
  }
  // Flag: only the literal true.
  EXPECT_TRUE(arg_flag(args, "t"));
  for (const char* k : {"f", "ts", "one", "n", "missing"}) EXPECT_FALSE(arg_flag(args, k)) << k;
  // Count: a non-negative integer only.
  EXPECT_EQ(arg_count(args, "i"), 5u);
  EXPECT_EQ(arg_count(args, "big"), 18446744073709551615ull);
  for (const char* k : {"neg", "frac", "whole_float", "huge", "s", "t", "n"}) {
    EXPECT_EQ(arg_count(args, k), std::nullopt) << k;
  }
  // Wait: any number as a double, else 0.
  EXPECT_EQ(arg_wait(args, "frac"), 2.5);
  EXPECT_EQ(arg_wait(args, "neg"), -3.0);
  EXPECT_EQ(arg_wait(args, "i"), 5.0);
  EXPECT_EQ(arg_wait(args, "s"), 0.0);
  EXPECT_EQ(arg_wait(args, "t"), 0.0);
  // Ids: non-negative integers modulo 2^32, anything else 0.
  EXPECT_EQ(arg_id(args, "i"), 5u);
  EXPECT_EQ(arg_id(args, "id33"), 1u);
  EXPECT_EQ(arg_id(args, "big"), 0xFFFFFFFFu);
  for (const char* k : {"neg", "frac", "huge", "s", "t"}) EXPECT_EQ(arg_id(args, k), 0u) << k;
}

// The service's messages carry their ids under the same rule (the router reads them with arg_id).
TEST(Args, IdsOfMessagesFollowTheWireRule) {
  struct Case { json id; std::uint32_t want; };
  const Case cases[] = {{7, 7}, {"7", 0}, {-1, 0}, {7.5, 0}, {4294967297ull, 1}, {nullptr, 0}, {true, 0}};
  for (const auto& c : cases) EXPECT_EQ(arg_id({{"id", c.id}}, "id"), c.want) << c.id.dump();
  EXPECT_EQ(arg_id(json::array(), "id"), 0u);
}

}  // namespace
}  // namespace tolvane::text
