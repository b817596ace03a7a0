// The host operations granted to the settings page, and the scripts the shell puts into its pages.
//
// The grants were resolved when this table was written: one capability for the window "main" and
// local pages, expanded into one grant per host operation, stored under keys in byte order. At run
// time the shell only looks keys up; nothing is added or removed. A key names the facility and the
// operation as "facility|operation" ("dialog|open"); the "|" keeps the shell's own operations apart
// from the application's commands, whose names never hold one.
//
// All of it is immutable program data, read from any thread without a lock.
#pragma once

#include <span>
#include <string_view>

namespace tolvane::manifest {

// Which pages a grant applies to: those served on the shell's local scheme, or remote ones.
enum class GrantContext { local, remote };

// Scope data an operation reads (allowed and denied values); no grant of this program has any.
struct ScopeEntry {
  std::string_view key;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

// One grant of one host operation. A window pattern without "*" matches that label only.
struct CommandGrant {
  GrantContext context = GrantContext::local;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  const ScopeEntry* scope = nullptr;
};

struct GrantEntry {
  std::string_view key;
  std::span<const CommandGrant> grants;
};

// Tables sorted by key in byte order.
struct GrantTables {
  std::span<const GrantEntry> allowed;
  std::span<const GrantEntry> denied;
  std::span<const ScopeEntry> command_scopes;  // scopes of single operations
  std::span<const ScopeEntry> global_scopes;   // scopes for all operations of a facility
};

GrantTables grant_tables();

// The grants stored under `key` in `table` (exact, case-sensitive); empty when there are none.
std::span<const CommandGrant> find_grants(std::span<const GrantEntry> table, std::string_view key);

// The scripts the shell puts into every page, in this order, because the global host bridge is on:
// the core bridge object, then the members that start at login, the dialogs and the opener add to it.
struct HostBridgeScript {
  std::string_view name;
};

std::span<const HostBridgeScript> host_bridge_scripts();

}  // namespace tolvane::manifest
