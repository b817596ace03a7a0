#include "tunnel/page_target.hpp"

#include "text/utf8.hpp"

namespace tolvane::tunnel {

std::string json_str_field(const nlohmann::json& object, std::string_view key, std::size_t limit) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  // Parsed JSON strings are valid UTF-8, so the walk below sees whole characters.
  const std::string& s = it->get_ref<const std::string&>();
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < limit;) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    bool control = b < 0x20 || b == 0x7F ||
                   (b == 0xC2 && len == 2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F);
    if (!control) {
      out.append(s, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

bool valid_page_target(std::string_view target) {
  auto colon = target.find(':');
  std::string_view kind = target.substr(0, colon);
  std::string_view arg = colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1);
  auto all_of = [&](auto pred) {
    for (char c : arg)
      if (!pred(c)) return false;
    return true;
  };
  if (kind.empty() || kind == "hand" || kind == "friends" || kind == "balance") return arg.empty();
  if (kind == "c") return !arg.empty() && arg.size() <= 15 && all_of([](char c) { return c >= '0' && c <= '9'; });
  if (kind == "s") {
    return arg.size() == 36 && all_of([](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
  }
  return false;
}

}  // namespace tolvane::tunnel
