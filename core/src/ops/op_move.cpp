// "move": moves or renames a file or folder; into an existing folder it keeps its name.
//
// Both ends are worked on through their folders opened without links (perms::open_parent,
// perms::make_folders), so a link swapped into either path after the checks fails the call. With
// "overwrite" not true nothing is ever replaced, even a target that appears after the existence
// check: the rename itself refuses it (perms::Replace::refuse) and the answer is `exists`.
//
// Only when the rename fails because source and target lie on different volumes (EXDEV), and the
// source is a regular file, is it copied: into a temporary beside the target, synced, renamed to
// the target under the same replace rule, and only then is the source removed. A failed copy
// leaves the target untouched and the source in place; a failed removal leaves the item at both
// places. Folders are never copied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "perms/safe_replace.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using perms::Replace;

constexpr mode_t kNewFolderMode = 0777;
constexpr mode_t kPermissionBits = 0777;

constexpr std::string_view kMissing = " 不存在";
constexpr std::string_view kIntoItself = "不能把文件夹移到它自己里面";
constexpr std::string_view kExists = " 已经存在";

// Anything at `path`, a link included (one can only be there if it was swapped in).
bool something_at(const fs::path& path) {
  auto facts = perms::stat_no_links(path);
  return facts || facts.error() == std::errc::too_many_symbolic_link_levels;
}

// The copy across volumes: the regular file `from_name` in `from_dir` becomes `to_name` in
// `to_dir`, then the source is removed.
std::error_code copy_then_remove(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                                 Replace how) {
  auto source = perms::open_regular_file_at(from_dir, from_name, O_RDONLY);
  if (!source) return source.error();
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return last_error();
  const mode_t bits = st.st_mode & kPermissionBits;
  auto copy = perms::PendingFile::create(to_dir, to_name, bits);
  if (!copy) return copy.error();
  if (std::error_code err = copy->copy_from(source->get())) return err;
  (void)::fchmod(copy->fd(), bits);  // undoes the umask; best effort, as for a replaced file
  if (std::error_code err = copy->commit(to_name, how)) return err;
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code move_entry(const fs::path& from, const fs::path& to, bool from_is_file, Replace how) {
  auto to_dir = perms::make_folders(to.parent_path(), kNewFolderMode);
  if (!to_dir) return to_dir.error();
  auto source = perms::open_parent(from);
  if (!source) return source.error();
  const std::string to_name = to.filename().native();
  std::error_code err = perms::rename_entry(source->dir.get(), source->name, to_dir->get(), to_name, how);
  if (err == std::errc::cross_device_link && from_is_file) {
    err = copy_then_remove(source->dir.get(), source->name, to_dir->get(), to_name, how);
  }
  return err;
}

}  // namespace

Expected<json, OpError> fs_move(const perms::PathPolicy& policy, const json& args) {
  auto from = perms::resolve_request_path(policy, text::arg_text(args, "from"));
  if (!from) return unexpected(std::move(from).error());
  auto to = perms::resolve_request_path(policy, text::arg_text(args, "to"));
  if (!to) return unexpected(std::move(to).error());
  if (auto movable = perms::check_delete_move(policy, *from); !movable) return unexpected(movable.error());

  auto source = perms::stat_no_links(*from);
  if (!source) return unexpected(OpError::not_found(path_text(*from) + std::string(kMissing)));

  fs::path target = std::move(*to);
  if (auto facts = perms::stat_no_links(target); facts && is_dir(*facts) && from->has_filename()) {
    target /= from->filename();
  }
  if (auto writable = perms::check_write(policy, target); !writable) return unexpected(writable.error());
  if (perms::path_within(target, *from)) return unexpected(OpError::bad_request(std::string(kIntoItself)));

  const bool overwrite = text::arg_flag(args, "overwrite");
  const auto exists_error = [&] { return OpError::exists(path_text(target) + std::string(kExists)); };
  if (!overwrite && something_at(target)) return unexpected(exists_error());

  const Replace how = overwrite ? Replace::allow : Replace::refuse;
  if (std::error_code err = move_entry(*from, target, S_ISREG(source->st_mode), how)) {
    if (how == Replace::refuse && err == std::errc::file_exists) return unexpected(exists_error());
    return unexpected(io_error_code(err));
  }
  return json{{"from", path_text(*from)}, {"to", path_text(target)}};
}

const OpEntry op_move_entry{"move", &fs_move, nullptr};

}  // namespace tolvane::ops
