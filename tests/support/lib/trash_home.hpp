// The Trash of a test process, and a reader of what lies in a Trash folder.
//
// The Trash facility reads HOME and XDG_DATA_HOME once per process, at its first use, and puts
// items from the home folder's volume into $XDG_DATA_HOME/Trash: tests that trash anything first
// pin both to a temporary folder of the process, so that nothing ever lands in the real home's
// Trash. The folder lies under the system's temporary folder, on the same volume as the tests' own
// temporary folders, so their items go to this Trash.
#pragma once

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trash.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

namespace tolvane::testing {

// The Trash folder of this process ("files" and "info" inside once used). The first call fixes it;
// HOME and XDG_DATA_HOME are left as they were for everything else.
inline const std::filesystem::path& pinned_trash_dir() {
  static TempDir home;  // removed when the process ends
  static const std::filesystem::path dir = [] {
    EnvGuard home_var("HOME", home.path().string());
    EnvGuard data_var("XDG_DATA_HOME", (home / "data").string());
    return platform::home_trash_dir();
  }();
  return dir;
}

// One item of a Trash folder, as its info file describes it.
struct TrashedItem {
  std::string stored;         // its name in files/ (the info file's name without ".trashinfo")
  std::string path;           // Path, percent-decoded: the original path, or relative to the top folder
  std::string deletion_date;  // DeletionDate as written
  std::string problem;        // empty when the info file is well-formed; else what is wrong with it
};

// %XX decoded; none when a "%" is not followed by two hexadecimal digits.
inline std::optional<std::string> percent_decode(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]);
    const int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Parses one info file's text as the Trash's key file: the "[Trash Info]" group first, then
// Path (percent-encoded, so holding only printable ASCII) and DeletionDate (YYYY-MM-DDThh:mm:ss).
inline TrashedItem parse_trash_info(std::string stored, const std::string& text) {
  TrashedItem item{std::move(stored), {}, {}, {}};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "[Trash Info]") item.problem = "no [Trash Info] header";
  bool have_path = false;
  while (item.problem.empty() && std::getline(in, line)) {
    if (line.starts_with("Path=")) {
      const std::string raw = line.substr(5);
      for (const char c : raw) {
        if (c <= ' ' || c >= 0x7F) item.problem = "Path holds a byte that is not escaped";
      }
      auto decoded = percent_decode(raw);
      if (!decoded) item.problem = "Path holds a broken escape";
      if (decoded) item.path = *decoded;
      have_path = true;
    } else if (line.starts_with("DeletionDate=")) {
      item.deletion_date = line.substr(13);
      const std::string& d = item.deletion_date;
      const std::string shape = "dddd-dd-ddTdd:dd:dd";
      bool ok = d.size() == shape.size();
      for (std::size_t i = 0; ok && i < d.size(); ++i) {
        ok = shape[i] == 'd' ? (d[i] >= '0' && d[i] <= '9') : d[i] == shape[i];
      }
      if (!ok) item.problem = "DeletionDate is not YYYY-MM-DDThh:mm:ss: " + d;
    } else if (!line.empty()) {
      item.problem = "unexpected line: " + line;
    }
  }
  if (item.problem.empty() && (!have_path || item.deletion_date.empty())) item.problem = "Path or DeletionDate missing";
  return item;
}

// Every item of the Trash folder `trash` that has an info file.
inline std::vector<TrashedItem> trashed_items(const std::filesystem::path& trash) {
  std::vector<TrashedItem> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(trash / "info", ec)) {
    const std::string name = e.path().filename().native();
    if (!name.ends_with(".trashinfo")) continue;
    out.push_back(parse_trash_info(name.substr(0, name.size() - 10), read_file(e.path())));
  }
  return out;
}

}  // namespace tolvane::testing
