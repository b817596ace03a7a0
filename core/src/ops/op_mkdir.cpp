// "mkdir": a folder with every missing ancestor.
//
// Created component by component from the deepest existing ancestor down, each with mode 0777
// before the umask. The target that already exists as a folder (or appears as one meanwhile, when
// two calls race) is success; anything else under the target's name answers `exists`, never the
// "Not a directory" a library would report there. Folders created before a failure remain.
#include <sys/stat.h>

#include <vector>

#include "ops/args.hpp"
#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"

namespace tolvane::ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr mode_t kNewFolderMode = 0777;

// The folder itself: an existing folder is fine, anything else in its place is EEXIST.
std::error_code exists_as_folder(const fs::path& p) {
  auto facts = path_facts(p, true);
  if (!facts) return facts.error();
  return is_dir(*facts) ? std::error_code{} : std::make_error_code(std::errc::file_exists);
}

std::error_code make_folders(const fs::path& target) {
  // Walk up to the deepest ancestor that exists; an ancestor that is not a folder gives its own
  // error (ENOTDIR) when the first missing folder is made below it.
  std::vector<fs::path> missing;
  fs::path p = target;
  for (;;) {
    auto facts = path_facts(p, true);
    if (facts) {
      if (!is_dir(*facts) && missing.empty()) return std::make_error_code(std::errc::file_exists);
      break;
    }
    if (facts.error() != std::errc::no_such_file_or_directory) return facts.error();
    missing.push_back(p);
    fs::path up = p.parent_path();
    if (up == p || up.empty()) break;
    p = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kNewFolderMode) == 0) continue;
    std::error_code err = last_error();
    if (err != std::errc::file_exists) return err;
    if (std::error_code again = exists_as_folder(*it)) return again;
  }
  return {};
}

}  // namespace

Expected<json, OpError> fs_mkdir(const perms::PathPolicy& policy, const json& args) {
  auto path = perms::resolve_request_path(policy, arg_text(args, "path"));
  if (!path) return unexpected(std::move(path).error());
  if (auto writable = perms::check_write(policy, *path); !writable) return unexpected(writable.error());
  if (std::error_code err = make_folders(*path)) return unexpected(io_error_code(err));
  return json{{"path", path_text(*path)}};
}

const OpEntry op_mkdir_entry{"mkdir", &fs_mkdir, nullptr};

}  // namespace tolvane::ops
