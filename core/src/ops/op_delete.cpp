// "delete": moves a file or folder to the user's Trash (platform/trash.hpp), from where the user
// can put it back. Nothing is ever destroyed: when the Trash refuses the item, the call fails and
// the item stays where it is.
//
// The checked path is opened once, as the folder that holds the item with no link on the way
// (perms::open_parent), and everything after goes through that descriptor: the item's facts and
// the Trash's rename. A folder on the path swapped for a link after the check fails the call here
// ("not found") instead of sending an outside item to the Trash under the checked path's name.
#include <fcntl.h>
#include <sys/stat.h>

#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "platform/trash.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

using nlohmann::json;

constexpr std::string_view kMissing = " 不存在";
constexpr std::string_view kTrashFailed = "没能移到废纸篓 / 回收站:";

}  // namespace

Expected<json, OpError> fs_delete(const perms::PathPolicy& policy, const json& args) {
  auto path = perms::resolve_request_path(policy, text::arg_text(args, "path"));
  if (!path) return unexpected(std::move(path).error());
  if (auto movable = perms::check_delete_move(policy, *path); !movable) return unexpected(movable.error());

  const auto missing = [&] { return OpError::not_found(path_text(*path) + std::string(kMissing)); };
  auto parent = perms::open_parent(*path);
  if (!parent) return unexpected(missing());
  // The checked path is canonical, so its last name is no link either; one there now was swapped in.
  struct stat item {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(item.st_mode)) {
    return unexpected(missing());
  }

  if (auto trashed = platform::move_to_trash(parent->dir.get(), parent->name, *path); !trashed) {
    return unexpected(OpError::io(std::string(kTrashFailed) + trashed.error()));
  }
  return json{{"path", path_text(*path)}, {"trashed", true}};
}

const OpEntry op_delete_entry{"delete", &fs_delete, nullptr};

}  // namespace tolvane::ops
