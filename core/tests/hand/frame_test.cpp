// Parsing binary frames: the five-byte header, big-endian ids, empty payloads, every prefix length.
#include <gtest/gtest.h>

#include <string>

#include "hand/frame.hpp"

namespace tolvane {
namespace {

TEST(ParseBinaryFrame, ShorterThanHeaderIsNone) {
  const std::string frame = binary_frame(FrameKind::transfer_data, 7, "abc");
  for (std::size_t n = 0; n < kFrameHeaderBytes; ++n) {
    EXPECT_FALSE(parse_binary_frame(std::string_view(frame).substr(0, n))) << n << " bytes";
  }
}

TEST(ParseBinaryFrame, EveryPrefixFromTheHeaderOnKeepsKindAndId) {
  const std::string frame = binary_frame(FrameKind::term_input, 0x01020304u, "payload");
  for (std::size_t n = kFrameHeaderBytes; n <= frame.size(); ++n) {
    auto f = parse_binary_frame(std::string_view(frame).substr(0, n));
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(f->kind, FrameKind::term_input);
    EXPECT_EQ(f->id, 0x01020304u);
    EXPECT_EQ(f->payload, std::string_view("payload").substr(0, n - kFrameHeaderBytes));
  }
}

TEST(ParseBinaryFrame, IdIsBigEndianAndPayloadIsRawBytes) {
  struct Case {
    std::string bytes;
    std::uint8_t kind;
    std::uint32_t id;
    std::string payload;
  };
  const Case cases[] = {
      {std::string("\x01\x00\x00\x00\x00", 5), 1, 0, ""},
      {std::string("\x03\x00\x00\x01\x00", 5), 3, 256, ""},
      {std::string("\x02\xff\xff\xff\xff\x00\xff", 7), 2, 0xFFFFFFFFu, std::string("\x00\xff", 2)},
      {std::string("\x09\x80\x00\x00\x01z", 6), 9, 0x80000001u, "z"},  // unknown kinds are kept
  };
  for (const auto& c : cases) {
    auto f = parse_binary_frame(c.bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<std::uint8_t>(f->kind), c.kind);
    EXPECT_EQ(f->id, c.id);
    EXPECT_EQ(f->payload, c.payload);
  }
}

TEST(ParseBinaryFrame, RoundTripsWithTheBuilder) {
  std::string payload(70000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  const std::string frame = binary_frame(FrameKind::live_output, 123456789u, payload);
  ASSERT_EQ(frame.size(), payload.size() + kFrameHeaderBytes);
  auto f = parse_binary_frame(frame);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FrameKind::live_output);
  EXPECT_EQ(f->id, 123456789u);
  EXPECT_EQ(f->payload, payload);
}

}  // namespace
}  // namespace tolvane
