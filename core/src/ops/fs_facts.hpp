// Small helpers shared by the file operations: facts of a path as the operating system gives them,
// and their conversion into what the service reads.
//
// Reading facts never opens the file, so it cannot block on a FIFO or a device.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "rt/expected.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops {

// A path as UTF-8 text for an answer or a message; bytes that are not UTF-8 become U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return text::decode_lossy(p.native()); }

// The error of the last failed system call.
inline std::error_code last_error() { return {errno, std::system_category()}; }

// Facts of `p`, following symbolic links (`follow`) or of the entry itself.
inline Expected<struct stat, std::error_code> path_facts(const std::filesystem::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return unexpected(last_error());
  return st;
}

// Last modification in milliseconds since 1970, rounded down; 0 before 1970 or when it does not
// fit in 64 bits.
inline std::uint64_t mtime_ms(const struct stat& st) {
  const auto sec = st.st_mtim.tv_sec;
  const auto nsec = st.st_mtim.tv_nsec;
  if (sec < 0 || nsec < 0) return 0;
  const auto s = static_cast<std::uint64_t>(sec);
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max() / 1000 - 1;
  if (s > kMaxSeconds) return 0;
  return s * 1000 + static_cast<std::uint64_t>(nsec) / 1'000'000;
}

inline bool is_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }

}  // namespace tolvane::ops
