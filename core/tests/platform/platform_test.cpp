// The platform layer: the system-version property list reader on sample texts, and the Linux facts.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/plist_version.hpp"
#include "platform/system_info.hpp"

namespace tolvane::platform {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

TEST(PlistVersion, Table) {
  struct Case { const char* name; std::optional<std::string> text; const char* want; };
  const Case cases[] = {
      {"no file", std::nullopt, "Unknown Mac OS"},
      {"name and user-visible version",
       plist("\t<key>ProductName</key>\n\t<string>macOS</string>\n\t<key>ProductUserVisibleVersion</key>\n\t<string>14.5</string>\n"),
       "macOS 14.5"},
      {"version only",
       plist("  <key>ProductVersion</key>\n  <string>14.5</string>\n"), "Mac OS (Unknown) 14.5"},
      {"name only", plist("<key>ProductName</key>\n<string>macOS</string>\n"), "macOS"},
      {"ProductVersion after the user-visible one does not replace it",
       plist("<key>ProductName</key>\n<string>macOS</string>\n<key>ProductUserVisibleVersion</key>\n<string>10.16</string>\n"
             "<key>ProductVersion</key>\n<string>11.0</string>\n"),
       "macOS 10.16"},
      {"user-visible version after ProductVersion replaces it",
       plist("<key>ProductVersion</key>\n<string>11.0</string>\n<key>ProductUserVisibleVersion</key>\n<string>10.16</string>\n"),
       "Mac OS (Unknown) 10.16"},
      {"no dict", std::string("<plist><key>ProductName</key>\n<string>macOS</string></plist>"), "Unknown Mac OS"},
      {"only the first dict counts",
       std::string("<dict>\n<key>Other</key>\n<string>x</string>\n</dict>\n<dict>\n<key>ProductName</key>\n<string>macOS</string>\n</dict>"),
       "Unknown Mac OS"},
      {"neither", plist("<key>ProductBuildVersion</key>\n<string>23F79</string>\n"), "Unknown Mac OS"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from_plist(c.text), c.want) << c.name;
}

TEST(SystemInfo, LinuxFacts) {
  EXPECT_STREQ(kOsName, "linux");
  EXPECT_FALSE(kPathsIgnoreCase);
  auto exe = own_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_NE(exe.filename().string().find("test_platform"), std::string::npos);
  EXPECT_FALSE(os_version().empty());
  EXPECT_FALSE(user_name().empty());
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace tolvane::platform
