// The sandbox's rules for the Linux runner, taken from the same inputs as the sandbox profile: the
// access policy's home folder and present roots, the fixed path lists, and the configuration
// folder as the access checks protect it.
#pragma once

#include <filesystem>

#include "perms/path_policy.hpp"
#include "platform/sandbox_runner.hpp"

namespace tolvane::perms {

// Never fails; folders that do not exist are left to the runner, which skips them. Protected paths
// carry their kind from kProtectedFiles, and the runner makes missing ones with
// make_missing_protected.
platform::SandboxRules build_sandbox_rules(const PathPolicy& policy, const std::filesystem::path& config_dir);

// The runner's maker of missing protected paths (platform::MakeMissing): opens `base` and every
// folder below it without following a link (a link anywhere fails), makes the missing parents of
// `relative` with mode 0700, then `relative` itself exclusively: a folder with mode 0700 or an
// empty file with mode 0600, as the tools that own such paths make them (modes before the umask).
// Nothing is made outside `base`. False when anything is in the way or fails; parents made before
// a failure remain.
bool make_missing_protected(const std::filesystem::path& base, const std::filesystem::path& relative,
                            platform::EntryKind kind);

}  // namespace tolvane::perms
