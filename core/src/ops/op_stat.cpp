// "stat" (placeholder until the body lands).
#include "ops/file_ops.hpp"
#include "ops/op_table.hpp"

namespace tolvane::ops {

Expected<nlohmann::json, OpError> fs_stat(const perms::PathPolicy&, const nlohmann::json&) {
  return unexpected(OpError::io("not yet"));
}

const OpEntry op_stat_entry{"stat", &fs_stat, nullptr};

}  // namespace tolvane::ops
