// The profile's inputs, as absolute paths for the Linux runner, and the maker of the protected
// paths that are missing where a confined command could create them.
#include "perms/sandbox_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "perms/safe_open.hpp"
#include "perms/sandbox_lists.hpp"

namespace tolvane::perms {

namespace {

// Private to the user, as ssh and gpg make their folders and the shells their histories.
constexpr mode_t kMadeFolderMode = 0700;
constexpr mode_t kMadeFileMode = 0600;

platform::EntryKind kind_of(std::string_view entry) {
  const bool file = std::find(kProtectedFiles.begin(), kProtectedFiles.end(), entry) != kProtectedFiles.end();
  return file ? platform::EntryKind::file : platform::EntryKind::folder;
}

}  // namespace

bool make_missing_protected(const std::filesystem::path& base, const std::filesystem::path& relative,
                            platform::EntryKind kind) {
  const std::string name = relative.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  auto dir = open_folder(base);
  if (!dir) return false;
  UniqueFd where = std::move(*dir);
  if (relative.has_parent_path()) {
    auto parent = make_folders_at(where.get(), relative.parent_path(), kMadeFolderMode);
    if (!parent) return false;
    where = std::move(*parent);
  }
  if (kind == platform::EntryKind::folder) return ::mkdirat(where.get(), name.c_str(), kMadeFolderMode) == 0;
  // O_EXCL: a link planted under the name fails here instead of being followed.
  return open_no_links_at(where.get(), name, O_WRONLY | O_CREAT | O_EXCL, kMadeFileMode).has_value();
}

platform::SandboxRules build_sandbox_rules(const PathPolicy& policy, const std::filesystem::path& config_dir) {
  platform::SandboxRules r;
  r.home = policy.home;
  for (const auto& root : policy.roots) {
    if (root.present()) r.roots.push_back({*root.canonical, root.write});
  }
  for (auto entry : kCacheFolders) r.cache_folders.push_back(policy.home / entry);
  for (auto entry : kExtraReadable) r.extra_readable.push_back(policy.home / entry);
  for (auto entry : kProtectedPaths) r.protected_paths.emplace_back(policy.home / entry, kind_of(entry));
  r.config_dir = protected_config_dir(config_dir);
  r.make_missing = make_missing_protected;
  return r;
}

}  // namespace tolvane::perms
