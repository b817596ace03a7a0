// "write": replaces a file with new text, or appends text to it.
//
// A replace never shows a half-written file: the text goes into a temporary file in the target's
// folder (perms::PendingFile, named ".{name}.tolvane-{ms}-{n}.tmp" and cut to fit a long name),
// which is synced to storage and only then renamed over the target; a failure removes the
// temporary and leaves the target as it was, and a killed process leaves the target whole (old or
// new) and at most its hidden temporary. A replaced file keeps its permission bits.
//
// Every step works below the target's folder opened without links (perms::make_folders), and only
// regular files are written: a FIFO, device or socket at the target is refused, never opened for
// writing, so the call cannot hang on it. Appending opens the target O_APPEND, creating it when
// missing, refusing a link.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "perms/safe_replace.hpp"
#include "text/args.hpp"

namespace tolvane::ops {
namespace {

using nlohmann::json;

constexpr mode_t kNewFolderMode = 0777;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 0777;

constexpr std::string_view kNoContent = "缺少 content";
constexpr std::string_view kTooLarge = "内容太大(最多 8MB);大文件请先写到工作区再用 computer_copy 复制过去";
constexpr std::string_view kIsFolder = " 是文件夹";

// The size of the written file as the file system reports it; 0 when it cannot tell.
std::uint64_t written_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Expected<std::uint64_t, std::error_code> append_to(int dir_fd, const std::string& name, std::string_view bytes) {
  auto file = perms::open_regular_file_at(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT, kNewFileMode);
  if (!file) return unexpected(file.error());
  if (std::error_code err = perms::write_all(file->get(), bytes)) return unexpected(err);
  return written_size(file->get());
}

// `old_bits`: the permission bits of the regular file being replaced, none for a new file.
Expected<std::uint64_t, std::error_code> replace(int dir_fd, const std::string& name, std::string_view bytes,
                                                 std::optional<mode_t> old_bits) {
  auto temp = perms::PendingFile::create(dir_fd, name, old_bits.value_or(kNewFileMode));
  if (!temp) return unexpected(temp.error());
  if (std::error_code err = temp->write_all(bytes)) return unexpected(err);
  // Creation applied the umask; the replaced file's bits are restored exactly. Best effort: a file
  // system without modes still takes the text.
  if (old_bits) (void)::fchmod(temp->fd(), *old_bits);
  if (std::error_code err = temp->commit(name, perms::Replace::allow)) return unexpected(err);
  return written_size(temp->fd());
}

}  // namespace

Expected<json, OpError> fs_write(const perms::PathPolicy& policy, const json& args) {
  auto path = perms::resolve_request_path(policy, text::arg_text(args, "path"));
  if (!path) return unexpected(std::move(path).error());
  if (auto writable = perms::check_write(policy, *path); !writable) return unexpected(writable.error());

  const json* content = text::arg_value(args, "content");
  if (content == nullptr || !content->is_string()) return unexpected(OpError::bad_request(std::string(kNoContent)));
  const auto& bytes = content->get_ref<const std::string&>();
  if (bytes.size() > kWriteMaxBytes) return unexpected(OpError::bad_request(std::string(kTooLarge)));

  // A missing target is the usual case and no error; anything else found there decides.
  std::optional<mode_t> old_bits;
  if (auto facts = perms::stat_no_links(*path)) {
    if (is_dir(*facts)) return unexpected(OpError::bad_request(path_text(*path) + std::string(kIsFolder)));
    if (!S_ISREG(facts->st_mode)) {
      return unexpected(io_error_code(make_error_code(perms::SafeOpenErrc::not_regular_file)));
    }
    old_bits = facts->st_mode & kPermissionBits;
  }
  // A resolved path that is not "/" (a folder, refused above) always ends in a name.
  const std::string name = path->filename().native();
  if (name.empty()) return unexpected(OpError::bad_request(path_text(*path) + std::string(kIsFolder)));

  auto dir = perms::make_folders(path->parent_path(), kNewFolderMode);
  if (!dir) return unexpected(io_error_code(dir.error()));
  auto size = text::arg_flag(args, "append") ? append_to(dir->get(), name, bytes) : replace(dir->get(), name, bytes, old_bits);
  if (!size) return unexpected(io_error_code(size.error()));
  return json{{"path", path_text(*path)}, {"size", *size}};
}

const OpEntry op_write_entry{"write", &fs_write, nullptr};

}  // namespace tolvane::ops
