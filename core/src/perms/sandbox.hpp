// The sandbox profile for commands and terminals in the authorized-folders mode.
//
// The profile is text in the macOS sandbox profile language, built anew for every start from a
// PathPolicy and the configuration folder, so a change of the authorized folders applies to the
// next command or terminal. Later rules take precedence: writing is limited to devices, temporary
// and cache folders and the writable authorized folders; inside the home folder only the folder
// entry itself, its dot-entries, a few library folders and the authorized folders can be read;
// credentials and shell histories are closed even inside an authorized folder; the agent's own
// configuration folder can be neither read (metadata included) nor written. On Linux the same
// rules are applied through bubblewrap by the command runner.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "hand/config.hpp"
#include "perms/path_policy.hpp"

namespace tolvane::perms {

// The program that applies the profile; its absence switches the sandbox off.
#if defined(__APPLE__)
inline constexpr const char* kSandboxProgram = "/usr/bin/sandbox-exec";
#else
inline constexpr const char* kSandboxProgram = "/usr/bin/bwrap";
#endif

// True when the sandbox setting is on, the mode is not the whole computer, the sandbox program
// exists and, on Linux, the start-up probe found that it really confines commands here (bubblewrap
// needs user namespaces, which a system or container may forbid). Never blocks: until the probe
// has answered it says false (and starts the probe if nobody has), so the answer may change once;
// never use it to decide whether a command or terminal starts confined.
bool sandbox_in_force(const HandConfig& config);
// The same rule for a command or terminal about to start, and for anything that needs the one
// answer this machine gives: waits for the probe's answer when it is not known yet, so a start
// that comes early is not left unconfined by mistake. Blocks (at most the probe's limit, once per
// process): call it from the blocking pool.
bool sandbox_in_force_for_start(const HandConfig& config);
bool sandbox_in_force_for_start(const Hand& hand);
// The rule without the probe, with another program path (for tests).
bool sandbox_in_force(const HandConfig& config, const std::filesystem::path& program);

// Starts the probe on the blocking pool, once per process; later calls do nothing. Called at
// start-up so that the answer is there before the first command.
void start_sandbox_probe();

// The profile text; never fails. The configuration folder is protected as protected_config_dir
// gives it (absolute, links resolved), the same folder that the access checks protect.
std::string build_sandbox_profile(const PathPolicy& policy, const std::filesystem::path& config_dir);

// A path as a profile string literal: invalid UTF-8 replaced, backslashes doubled, double quotes
// escaped, wrapped in double quotes.
std::string sandbox_quote(const std::filesystem::path& path);

// A text with each of \.^$|?*+()[]{} preceded by a backslash, for a profile regex.
std::string sandbox_regex_escape(std::string_view text);

}  // namespace tolvane::perms
