// Facts about this computer and process that differ between macOS and Linux. One header, one
// implementation file per system (system_info_linux.cpp here); callers never test the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {

#if defined(__APPLE__)
inline constexpr bool kPathsIgnoreCase = true;  // default APFS/HFS+ volumes ignore letter case
inline constexpr const char* kOsName = "macos";
#else
inline constexpr bool kPathsIgnoreCase = false;  // Linux file systems compare names exactly
inline constexpr const char* kOsName = "linux";
#endif

// The processor name sent to the service: "x86_64" or "aarch64".
const char* arch_name();

// HOME when set and not empty, else the user database's home folder of the real user.
std::optional<std::filesystem::path> home_dir();

// Login name of the effective user; "unknown" when the entry or its name is missing or not UTF-8.
std::string user_name();

// The computer name the user sees (macOS: the system's computer name; Linux: PRETTY_HOSTNAME of
// /etc/machine-info). None when missing, empty or not valid UTF-8.
std::optional<std::string> computer_name();

// The host name (gethostname into 255 bytes); none on failure or when not valid UTF-8.
std::optional<std::string> host_name();

// Absolute path of the running executable, resolved; empty when it cannot be read.
std::filesystem::path own_executable();

// The operating system's product name and version as shown to the service.
std::string os_version();

// The shell of commands and terminals: SHELL when set, valid UTF-8, not empty and naming an existing
// file (links followed); otherwise fallback_shell().
std::string user_shell();

// The shell used when SHELL is unusable (macOS: /bin/zsh; Linux: the user database's shell, else /bin/sh).
std::string fallback_shell();

// Flushes a file to the storage device as fully as the system allows; false on failure.
bool full_sync(int fd);

// Fills `n` bytes from the system's cryptographic random source; false on failure.
bool random_bytes(void* out, std::size_t n);

}  // namespace tolvane::platform
