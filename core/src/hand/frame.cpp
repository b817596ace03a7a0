// Binary frames; see frame.hpp.
#include "hand/frame.hpp"

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace tolvane {

std::string binary_frame(FrameKind kind, std::uint32_t id, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  out.push_back(static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  out.append(payload);
  return out;
}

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

std::string term_exit_message(std::uint32_t sid, std::optional<std::int64_t> code) {
  nlohmann::json m = {{"t", "term_exit"}, {"sid", sid}, {"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}};
  return text::dump_compact(m);
}

}  // namespace tolvane
