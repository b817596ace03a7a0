// "mkdir": a folder with every missing ancestor.
//
// Created through perms::make_folders: component by component from the root, each folder opened
// refusing links before the next is made inside it, so a link swapped in after the write check
// fails the call (ELOOP, answered as io) and never creates anything outside. Each new folder has
// mode 0777 before the umask. The target that already exists as a folder (or appears as one
// meanwhile, when two calls race) is success; anything else under the target's name answers
// `exists`. Folders created before a failure remain.
#include <sys/stat.h>

#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

using nlohmann::json;

constexpr mode_t kNewFolderMode = 0777;

}  // namespace

Expected<json, OpError> fs_mkdir(const perms::PathPolicy& policy, const json& args) {
  auto path = perms::resolve_request_path(policy, text::arg_text(args, "path"));
  if (!path) return unexpected(std::move(path).error());
  if (auto writable = perms::check_write(policy, *path); !writable) return unexpected(writable.error());
  if (auto made = perms::make_folders(*path, kNewFolderMode); !made) return unexpected(io_error_code(made.error()));
  return json{{"path", path_text(*path)}};
}

const OpEntry op_mkdir_entry{"mkdir", &fs_mkdir, nullptr};

}  // namespace tolvane::ops
