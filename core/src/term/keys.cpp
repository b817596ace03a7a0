// Named keys and typed text (see keys.hpp).
#include "term/keys.hpp"

#include <array>

namespace tolvane::term {
namespace {

constexpr std::array<NamedKey, 37> kKeys = {{
    {"enter", "\r"},        {"return", "\r"},       {"tab", "\t"},           {"esc", "\x1b"},
    {"escape", "\x1b"},     {"backspace", "\x7f"},  {"space", " "},          {"up", "\x1b[A"},
    {"down", "\x1b[B"},     {"right", "\x1b[C"},    {"left", "\x1b[D"},      {"home", "\x1b[H"},
    {"end", "\x1b[F"},      {"pageup", "\x1b[5~"},  {"page-up", "\x1b[5~"},  {"pagedown", "\x1b[6~"},
    {"page-down", "\x1b[6~"}, {"del", "\x1b[3~"},   {"delete", "\x1b[3~"},   {"f1", "\x1bOP"},
    {"f2", "\x1bOQ"},       {"f3", "\x1bOR"},       {"f4", "\x1bOS"},        {"f10", "\x1b[21~"},
    {"ctrl-a", "\x01"},     {"ctrl-c", "\x03"},     {"ctrl-d", "\x04"},      {"ctrl-e", "\x05"},
    {"ctrl-g", "\x07"},     {"ctrl-k", "\x0b"},     {"ctrl-l", "\x0c"},      {"ctrl-o", "\x0f"},
    {"ctrl-r", "\x12"},     {"ctrl-u", "\x15"},     {"ctrl-w", "\x17"},      {"ctrl-x", "\x18"},
    {"ctrl-z", "\x1a"},
}};

}  // namespace

std::span<const NamedKey> named_keys() { return kKeys; }

std::optional<std::string_view> key_bytes(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  for (const NamedKey& k : kKeys) {
    if (k.name == folded) return k.bytes;
  }
  return std::nullopt;
}

std::string typed_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\r');
      ++i;
    } else if (text[i] == '\n') {
      out.push_back('\r');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

bool ends_line_alone(char c) { return c == '\n' || c == '\r' || c == '\x0f' || c == '\0' || c == '\x04'; }

bool ends_line_after(char first, char second) {
  if (first == '\x1b') return second == 'a' || second == 'A' || second == 'x' || second == 'z';
  return first == '\x18' && second == '\x05';
}

}  // namespace

std::size_t line_end_at(std::string_view bytes, std::size_t i, char before) {
  const char c = bytes[i];
  if (ends_line_alone(c)) return 1;
  if (i + 1 < bytes.size() && ends_line_after(c, bytes[i + 1])) return 2;
  return ends_line_after(i == 0 ? before : bytes[i - 1], c) ? 1 : 0;
}

}  // namespace tolvane::term
