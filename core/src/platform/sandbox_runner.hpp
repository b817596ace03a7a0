// Confining commands and terminals on Linux with bubblewrap, by the same rules as the sandbox
// profile: the system read-only; the authorized folders readable, the writable ones writable; the
// temporary and cache folders writable; inside the home folder only its dot-entries, a few extra
// folders and the authorized folders visible; the credential paths and the agent's configuration
// folder hidden even where an earlier rule exposed them; devices and processes of the sandbox's own;
// the network shared.
//
// Invariants:
// - A path inside a hidden one is never exposed again; a folder that is writable through any rule
//   stays writable (read-only rules never narrow a writable one), as with the profile's rule order.
// - The sandbox runs in a process namespace of its own, and its first process stays in the group
//   of the launcher, so a SIGKILL to the launcher's group ends every process inside, also those
//   that left the group. For the same reason the argument list never asks bubblewrap for a new
//   session: its init would leave the group. A `run` job gets the same protection against
//   TIOCSTI from being spawned with `ChildSpec::new_session` (no controlling terminal); a terminal
//   keeps the pseudo-terminal that forkpty made its controlling one.
// - Capabilities are dropped inside (when the agent runs as root, bubblewrap would keep them).
// - A credential path is out of reach whether it exists or not. One that is missing where a command
//   could create it (a writable place) is made on the host first, empty, and hidden like the rest;
//   one that is missing where a command could only read is kept out of sight by replacing the
//   folder above it with an empty one that holds only that folder's present entries. Nothing is
//   made outside the home folder, and no link is followed to make anything.
// - Where it lies in a writable place, every folder above a hidden path is a mount point of its
//   own, so that a command cannot move it aside, hidden path and all, and put a new one with its
//   own "credentials" in its place for the host to find.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::platform {

// The program that confines commands here.
inline constexpr const char* kBwrapProgram = "/usr/bin/bwrap";

// Entries put back one by one into the hidden home folder and into narrowed folders, all together,
// at most; past this the rest stays hidden (the narrower outcome), and the argument list stays far
// below the system's limit (~2 MiB).
inline constexpr std::size_t kMaxExposedEntries = 4096;

// How long the probe may take before it counts as a failure (a hung bubblewrap confines nothing).
inline constexpr std::chrono::seconds kProbeLimit{10};

struct SandboxRoot {
  std::filesystem::path path;  // canonical
  bool write = false;
};

// What a protected path is when it exists: what it is made as when it is missing.
enum class EntryKind { folder, file };

struct ProtectedPath {
  ProtectedPath(std::filesystem::path p, EntryKind k = EntryKind::folder) : path(std::move(p)), kind(k) {}
  std::filesystem::path path;
  EntryKind kind;
};

// Makes the missing `relative` below the folder `base` on the host: its missing parents as folders
// (0700), then itself as a folder (0700) or an empty file (0600). Follows no link and never leaves
// `base`; something already in the way (a link included) is a failure. True when it made the
// entry. `base` is absolute and free of links, `relative` holds at least one name and no "." or "..".
using MakeMissing =
    std::function<bool(const std::filesystem::path& base, const std::filesystem::path& relative, EntryKind kind)>;

// The rules, as absolute paths; `build_sandbox_rules` (perms) fills them from the access policy.
struct SandboxRules {
  std::filesystem::path home;
  std::vector<SandboxRoot> roots;                      // present authorized folders, in order
  std::vector<std::filesystem::path> cache_folders;    // writable
  std::vector<std::filesystem::path> extra_readable;   // readable inside the home folder
  std::vector<ProtectedPath> protected_paths;          // hidden, present or not
  std::filesystem::path config_dir;                    // hidden; absolute, links resolved
  std::vector<std::filesystem::path> temp_folders = {"/tmp", "/var/tmp"};  // writable
  // Makes missing protected paths in writable places (inside the home folder only). Empty: nothing
  // is made, and the folder above such a path is narrowed instead (see the invariants).
  MakeMissing make_missing;
};

// bubblewrap's options (everything before "--") for these rules, starting in `cwd` (empty: the
// launcher's own). Reads the file system: which paths exist, their kinds, the folders' entries; and
// may create missing protected paths through `rules.make_missing`. Never fails; other paths that do
// not exist are left out.
std::vector<std::string> bwrap_options(const SandboxRules& rules, const std::string& cwd);

struct SandboxCommand {
  std::string program;            // kBwrapProgram
  std::vector<std::string> argv;  // argv[0], the options, "--", then the inner command
};

// The whole command that runs `inner_argv` (its program first, an absolute path) confined.
SandboxCommand sandbox_command(const SandboxRules& rules, const std::string& cwd,
                               const std::vector<std::string>& inner_argv);

// True when commands really run confined here: bubblewrap exists and runs a trivial command with
// the namespaces and mounts the rules need (user namespaces may be off, or a container may forbid
// them). Runs the probe once per process and keeps the answer; blocks for that first run (a few
// milliseconds, at most kProbeLimit), so call it first from start-up or the blocking pool.
bool sandbox_available();

// The probe itself, uncached, with another program path (tests).
bool probe_sandbox(const std::string& program);

}  // namespace tolvane::platform
