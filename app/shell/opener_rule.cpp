#include "shell/opener_rule.hpp"

#include <string>

namespace tolvane::shell {

std::string opener_scheme(std::string_view uri) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = uri[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return {};
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme.push_back(c);
  }
  return scheme;
}

bool goes_to_system_opener(const LinkActivation& a) {
  if (!a.link_clicked || a.button != 1 || a.alt || a.meta) return false;
  if (!a.new_window && !a.ctrl && !a.shift) return false;
  const std::string scheme = opener_scheme(a.uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace tolvane::shell
