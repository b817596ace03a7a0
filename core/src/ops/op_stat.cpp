// "stat": the facts of one file or folder (following links) and whether the policy would let the
// assistant change it. Only facts are read, of the resolved path and refusing a link anywhere on
// it, so a link swapped in after the check fails the call instead of showing what lies outside.
#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "text/args.hpp"

namespace tolvane::ops {

using nlohmann::json;

Expected<json, OpError> fs_stat(const perms::PathPolicy& policy, const json& args) {
  auto path = perms::resolve_request_path(policy, text::arg_text(args, "path"));
  if (!path) return unexpected(std::move(path).error());
  if (auto readable = perms::check_read(policy, *path); !readable) return unexpected(std::move(readable).error());

  auto facts = perms::stat_no_links(*path);
  if (!facts) return unexpected(io_error_code(facts.error()));
  constexpr mode_t kAnyWriteBit = 0222;
  return json{{"path", path_text(*path)},
              {"kind", is_dir(*facts) ? "dir" : "file"},
              {"size", static_cast<std::uint64_t>(facts->st_size)},
              {"mtime", mtime_ms(*facts)},
              {"readonly", (facts->st_mode & kAnyWriteBit) == 0},
              {"write", perms::check_write(policy, *path).has_value()}};
}

const OpEntry op_stat_entry{"stat", &fs_stat, nullptr};

}  // namespace tolvane::ops
