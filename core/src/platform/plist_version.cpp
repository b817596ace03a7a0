// The property-list reader walks lines rather than parsing XML: the system files put one element
// per line, and a line-based walk never fails on anything it does not understand.
#include "platform/plist_version.hpp"

#include <sstream>

#include "text/utf8.hpp"

namespace tolvane::platform {
namespace {

std::string between(std::string_view line, std::string_view open, std::string_view close) {
  line.remove_prefix(open.size());
  auto end = line.find(close);
  return std::string(end == std::string_view::npos ? line : line.substr(0, end));
}

}  // namespace

std::string os_version_from_plist(const std::optional<std::string>& text) {
  static constexpr const char* kFallback = "Unknown Mac OS";
  if (!text) return kFallback;
  std::string_view all = *text;
  auto start = all.find("<dict>");
  if (start == std::string_view::npos) return kFallback;
  all.remove_prefix(start + 6);
  if (auto end = all.find("</dict>"); end != std::string_view::npos) all = all.substr(0, end);

  std::optional<std::string> name, version;
  bool user_visible_seen = false;
  std::string key;
  std::istringstream lines{std::string(all)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string line = text::trim_unicode(text::decode_lossy(raw));
    if (line.rfind("<key>", 0) == 0) {
      key = between(line, "<key>", "</key>");
    } else if (line.rfind("<string>", 0) == 0) {
      std::string value = between(line, "<string>", "</string>");
      if (key == "ProductName") {
        name = value;
      } else if (key == "ProductUserVisibleVersion") {
        version = value;
        user_visible_seen = true;
      } else if (key == "ProductVersion" && !user_visible_seen) {
        version = value;
      }
    }
  }
  if (name && version) return *name + " " + *version;
  if (name) return *name;
  if (version) return "Mac OS (Unknown) " + *version;
  return kFallback;
}

}  // namespace tolvane::platform
