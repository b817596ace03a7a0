// "ls": one folder for the service, or the places it may start from.
//
// The listing never reveals anything the read check would refuse: a symbolic link whose target
// lies outside the allowed area is shown with its own facts, never its target's, and the parent
// folder is offered only when it may be read. At most kListMaxEntries entries are examined (the
// first ones in the operating system's order); the rest are only counted, so a folder with a
// million entries costs one directory read. Entries are examined with fstatat on the open folder
// and never opened themselves.
//
// The folder is opened through perms::open_folder after the read check, so a link swapped in for it
// (or for any folder above it) after the check makes the listing fail instead of showing what lies
// outside; the facts of a followed link's target are read the same way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "text/args.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kNotAFolder = " 是文件,不是文件夹(读内容用 read)";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  std::string raw;      // the name as stored on disk
  std::string name;     // as text
  std::string lower;    // sort key
  bool dir = false;
  bool link = false;
  std::optional<std::uint64_t> size;  // none for folders and unreadable entries
  std::uint64_t mtime = 0;
};

json virtual_roots(const perms::PathPolicy& policy) {
  json entries = json::array();
  for (const perms::PolicyRoot& root : policy.roots) {
    std::string text = root.canonical ? path_text(*root.canonical) : text::decode_lossy(root.path);
    entries.push_back({{"name", text},
                       {"path", text},
                       {"kind", "dir"},
                       {"root", true},
                       {"write", root.write},
                       {"missing", !root.present()}});
  }
  return {{"path", ""}, {"virtual", true}, {"write", false}, {"entries", std::move(entries)}, {"parent", nullptr}};
}

void take_facts(Entry& e, const struct stat& st) {
  e.dir = is_dir(st);
  e.size = e.dir ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
  e.mtime = mtime_ms(st);
}

// Fills the facts of one kept entry. A link is followed only when its resolved target may be read;
// the facts are then read from that resolved path, the very one that was checked.
void examine(Entry& e, int dir_fd, const fs::path& folder, const perms::PathPolicy& policy) {
  struct stat own {};
  if (::fstatat(dir_fd, e.raw.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    // Vanished or unreadable: nothing is known, and nothing is followed.
    return;
  }
  e.link = S_ISLNK(own.st_mode);
  if (!e.link) {
    take_facts(e, own);
    return;
  }
  take_facts(e, own);  // the link's own facts unless it may be followed
  auto target = perms::resolve_symlinks(folder / e.raw);
  if (!target || !perms::check_read(policy, *target)) return;
  if (auto followed = perms::stat_no_links(*target)) take_facts(e, *followed);
}

json entry_json(const Entry& e) {
  return {{"name", e.name},
          {"kind", e.dir ? "dir" : "file"},
          {"size", e.size ? json(*e.size) : json(nullptr)},
          {"mtime", e.mtime},
          {"link", e.link}};
}

}  // namespace

bool listing_order(bool a_dir, std::string_view a_lower, bool b_dir, std::string_view b_lower) {
  if (a_dir != b_dir) return a_dir;
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp), so UTF-8
  // sorts by code point and a prefix comes first.
  return a_lower < b_lower;
}

Expected<json, OpError> list_dir(const perms::PathPolicy& policy, const json& args) {
  const std::string request = text::trim_unicode(text::arg_text(args, "path"));
  const bool all = text::arg_flag(args, "all");

  fs::path folder;
  if (request.empty()) {
    if (!policy.full) return virtual_roots(policy);
    folder = policy.home;
  } else {
    auto resolved = perms::resolve_request_path(policy, request);
    if (!resolved) return unexpected(std::move(resolved).error());
    folder = std::move(*resolved);
  }
  auto readable = perms::check_read(policy, folder);
  if (!readable) return unexpected(std::move(readable).error());
  const bool writable_area = *readable;

  auto facts = perms::stat_no_links(folder);
  if (!facts) return unexpected(io_error_code(facts.error()));
  if (!is_dir(*facts)) return unexpected(bad_request_error(path_text(folder).append(kNotAFolder)));

  // O_DIRECTORY: should something else have taken the folder's place since, the open fails rather
  // than blocking on, say, a FIFO.
  auto opened = perms::open_folder(folder);
  if (!opened) return unexpected(io_error_code(opened.error()));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened->get()));
  if (!dir) return unexpected(io_error_code(last_error()));
  (void)opened->release();  // the DIR owns it now

  std::vector<Entry> kept;
  std::size_t total = 0;
  for (;;) {
    // A read error part-way ends the listing with what was read so far.
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) break;
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    if (!all && name.starts_with('.')) continue;
    ++total;
    if (kept.size() >= kListMaxEntries) continue;
    Entry e;
    e.raw = name;
    kept.push_back(std::move(e));
  }

  const int dir_fd = ::dirfd(dir.get());
  for (Entry& e : kept) {
    e.name = text::decode_lossy(e.raw);
    e.lower = text::lower_unicode(e.name);
    examine(e, dir_fd, folder, policy);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    return listing_order(a.dir, a.lower, b.dir, b.lower);
  });

  json entries = json::array();
  for (const Entry& e : kept) entries.push_back(entry_json(e));

  json parent = nullptr;
  if (!policy.full && perms::any_root_contains(policy.roots, folder)) {
    parent = "";  // back to the list of authorized folders
  } else {
    std::optional<fs::path> up;
    if (folder.has_relative_path()) up = folder.parent_path();
    if (auto p = perms::readable_or_none(up, policy)) parent = path_text(*p);
  }

  const bool write = writable_area && perms::check_write(policy, folder / "x").has_value();
  return json{{"path", path_text(folder)},
              {"write", write},
              {"entries", std::move(entries)},
              {"total", total},
              {"truncated", total > kListMaxEntries},
              {"parent", std::move(parent)}};
}

const OpEntry op_ls_entry{"ls", &list_dir, nullptr};

}  // namespace tolvane::ops
