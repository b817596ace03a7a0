// Reading the binary messages of the tunnel: one kind byte, a 32-bit big-endian id, then the payload
// (every byte after the id, possibly none). Building them is `binary_frame` in hand/outbox.hpp.
//
// The parser never copies: the payload is a view into the message, valid as long as the message is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "hand/outbox.hpp"

namespace tolvane::transfer {

struct BinaryFrameView {
  // The kind byte as received; it may hold a value outside FrameKind's named ones, which callers
  // ignore.
  FrameKind kind = FrameKind::transfer_data;
  std::uint32_t id = 0;
  std::string_view payload;
};

// None for a message shorter than the five header bytes; any kind byte is accepted.
std::optional<BinaryFrameView> parse_binary_frame(std::string_view message);

}  // namespace tolvane::transfer
