// "mkdir" (placeholder until the body lands).
#include "ops/file_ops.hpp"
#include "ops/op_table.hpp"

namespace tolvane::ops {

Expected<nlohmann::json, OpError> fs_mkdir(const perms::PathPolicy&, const nlohmann::json&) {
  return unexpected(OpError::io("not yet"));
}

const OpEntry op_mkdir_entry{"mkdir", &fs_mkdir, nullptr};

}  // namespace tolvane::ops
