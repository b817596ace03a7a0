// Binary frame parsing; see frame.hpp.
#include "transfer/frame.hpp"

namespace tolvane::transfer {

std::optional<BinaryFrameView> parse_binary_frame(std::string_view message) {
  if (message.size() < kFrameHeaderBytes) return std::nullopt;
  BinaryFrameView out;
  out.kind = static_cast<FrameKind>(static_cast<std::uint8_t>(message[0]));
  std::uint32_t id = 0;
  for (std::size_t i = 1; i < kFrameHeaderBytes; ++i) {
    id = (id << 8) | static_cast<std::uint8_t>(message[i]);
  }
  out.id = id;
  out.payload = message.substr(kFrameHeaderBytes);
  return out;
}

}  // namespace tolvane::transfer
