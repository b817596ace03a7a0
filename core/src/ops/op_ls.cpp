// "ls" (placeholder until the body lands).
#include "ops/file_ops.hpp"
#include "ops/op_table.hpp"

namespace tolvane::ops {

Expected<nlohmann::json, OpError> list_dir(const perms::PathPolicy&, const nlohmann::json&) {
  return unexpected(OpError::io("not yet"));
}

const OpEntry op_ls_entry{"ls", &list_dir, nullptr};

}  // namespace tolvane::ops
