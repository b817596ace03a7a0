// The binary messages of the tunnel: one kind byte, a 32-bit big-endian id, then the payload
// (every byte after the id, possibly none). Transfers, terminal and job output and terminal input
// share the format; building and reading it live here together, below every subsystem that sends
// one. Also the text message that ends a live view, which terminals and jobs both send.
//
// The parser never copies: the payload is a view into the message, valid as long as the message is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

enum class FrameKind : std::uint8_t { transfer_data = 1, live_output = 2, term_input = 3 };
inline constexpr std::size_t kFrameHeaderBytes = 5;

// The message for `payload` under `kind` and `id`.
std::string binary_frame(FrameKind kind, std::uint32_t id, std::string_view payload);

struct BinaryFrameView {
  // The kind byte as received; it may hold a value outside FrameKind's named ones, which callers
  // ignore.
  FrameKind kind = FrameKind::transfer_data;
  std::uint32_t id = 0;
  std::string_view payload;
};

// None for a message shorter than the five header bytes; any kind byte is accepted.
std::optional<BinaryFrameView> parse_binary_frame(std::string_view message);

// The term_exit message of a terminal or job `sid`: {"code": code or null, "sid": sid,
// "t": "term_exit"}, compact, keys in order.
std::string term_exit_message(std::uint32_t sid, std::optional<std::int64_t> code);

}  // namespace tolvane
