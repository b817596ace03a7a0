// "read": a window of a text file as text, with the encoding found for it; a binary file is turned
// away with a note.
//
// The file is opened through perms::open_regular_file: no link anywhere on the checked path,
// non-blocking, regular files only, so a FIFO, device or socket in the file's place is refused at
// once instead of hanging the call, and a link swapped in after the check fails it. One allocation
// of at most kReadMaxBytes and one read of the window per call (and one of at most kLookBackBytes
// before it, when it may start inside a character); the binary test looks at the first 8000 bytes
// of the window only.
//
// Paging: `length` is the number of file bytes the text stands for, so offset + length is where the
// next window starts. A window cut inside a character leaves that character to the next one; the
// last window of a file counts every byte it read, so paging always reaches the end. A window that
// starts inside a UTF-8 character (an offset the caller chose) skips the rest of it only when the
// bytes before the offset prove the cut, so GB18030 text paged on its own boundaries, whose
// characters may begin with the same bytes, is never cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ops/file_ops.hpp"
#include "ops/fs_facts.hpp"
#include "ops/op_table.hpp"
#include "perms/safe_open.hpp"
#include "text/args.hpp"
#include "text/decode.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultLimit = 262144;
// A zero byte among this many first bytes of the window makes it binary; later ones do not.
constexpr std::size_t kBinaryProbeBytes = 8000;
// Bytes read from just before a window that starts with UTF-8 continuation bytes, to tell whether
// the offset cut a UTF-8 character: the cut character's first bytes and the text before them. A
// few characters of valid UTF-8 there is proof enough; GB18030 text, whose characters may begin
// with the same bytes as the rest of a UTF-8 character, practically never reads as UTF-8 for this
// long.
constexpr std::size_t kLookBackBytes = 32;

constexpr std::string_view kIsFolder = " 是文件夹(列目录用 ls)";
constexpr std::string_view kBinaryNote = "这是二进制文件,不能当文本读。要处理它请用 computer_copy 复制到工作区";

std::uint64_t effective_limit(const json& args) {
  const std::uint64_t limit = text::arg_count(args, "limit").value_or(kDefaultLimit);
  return std::clamp<std::uint64_t>(limit, 1, kReadMaxBytes);
}

// How many bytes at the start of the window finish a UTF-8 character that the offset cut; 0 when
// the bytes before the offset do not prove such a cut. `before` holds the kLookBackBytes bytes
// before the offset, or all of them from the start of the file (`from_file_start`). The proof: the
// last bytes of `before` and the window's leading continuation bytes form one valid character, and
// the bytes before that character are valid UTF-8 (from the start of the file, or from the first
// character boundary in `before`).
std::size_t utf8_rest_at_start(std::string_view before, bool from_file_start, std::string_view window) {
  auto continues = [](char c) { return text::is_utf8_continuation(static_cast<unsigned char>(c)); };
  std::size_t leading = 0;
  while (leading < 3 && leading < window.size() && continues(window[leading])) ++leading;
  const std::size_t back = text::incomplete_utf8_tail(before);  // the cut character's first bytes
  if (leading == 0 || back == 0) return 0;
  const auto lead = static_cast<unsigned char>(before[before.size() - back]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  const std::size_t rest = len - back;
  if (rest > leading) return 0;  // the window ends inside the character too
  std::string cut(before.substr(before.size() - back));
  cut.append(window.substr(0, rest));
  const text::Utf8Step st = text::decode_utf8_at(cut, 0);
  if (!st.ok || st.len != len) return 0;

  std::string_view earlier = before.substr(0, before.size() - back);
  for (int k = 0; !from_file_start && k < 3 && !earlier.empty() && continues(earlier.front()); ++k) {
    earlier.remove_prefix(1);
  }
  return text::is_valid_utf8(earlier) ? rest : 0;
}

// Decodes a window. `before` holds the bytes before it (see utf8_rest_at_start) when it starts
// with UTF-8 continuation bytes inside the file, else nothing. A window that starts inside a UTF-8
// character skips the rest of that character (counted as read) when utf8_rest_at_start proves the
// cut and what follows is UTF-8, whole or up to a character cut by the window's end. Otherwise the
// window is decoded as it stands.
text::DecodedOutput decode_window(std::string_view window, std::string_view before, bool from_file_start) {
  if (const std::size_t skip = utf8_rest_at_start(before, from_file_start, window)) {
    const std::string_view rest = window.substr(skip);
    const std::size_t valid = text::valid_utf8_prefix(rest);
    if (valid == rest.size() || valid + text::incomplete_utf8_tail(rest) == rest.size()) {
      return {std::string(rest.substr(0, valid)), text::kEncodingUtf8, skip + valid};
    }
  }
  text::DecodedOutput d = text::decode_output(window);
  // Nothing used although there were bytes: the window holds only the first bytes of one
  // character. Read leniently so that paging moves on.
  if (d.used == 0 && !window.empty()) {
    return {text::decode_lossy(window), text::kEncodingUtf8Lossy, window.size()};
  }
  return d;
}

Expected<std::size_t, std::error_code> read_once(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return unexpected(last_error());
  }
}

}  // namespace

Expected<json, OpError> fs_read(const perms::PathPolicy& policy, const json& args) {
  auto path = perms::resolve_request_path(policy, text::arg_text(args, "path"));
  if (!path) return unexpected(std::move(path).error());
  if (auto readable = perms::check_read(policy, *path); !readable) return unexpected(std::move(readable).error());

  auto facts = perms::stat_no_links(*path);
  if (!facts) return unexpected(io_error_code(facts.error()));
  if (is_dir(*facts)) return unexpected(OpError::bad_request(path_text(*path) + std::string(kIsFolder)));
  if (!S_ISREG(facts->st_mode)) return unexpected(io_error_code(make_error_code(perms::SafeOpenErrc::not_regular_file)));

  auto file = perms::open_regular_file(*path, O_RDONLY);
  if (!file) return unexpected(io_error_code(file.error()));
  // The size of the file actually opened (the one checked above may have been replaced since).
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return unexpected(io_error_code(last_error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = std::min(text::arg_count(args, "offset").value_or(0), size);
  const auto n = static_cast<std::size_t>(std::min(size - offset, effective_limit(args)));

  std::string window(n, '\0');
  auto got = read_once(file->get(), window.data(), n, offset);
  if (!got) return unexpected(io_error_code(got.error()));
  window.resize(*got);
  // A window inside the file that starts with UTF-8 continuation bytes may have cut a character:
  // the bytes before it, read through the same descriptor, tell.
  std::string before;
  if (offset > 0 && !window.empty() && text::is_utf8_continuation(static_cast<unsigned char>(window[0]))) {
    const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kLookBackBytes));
    before.resize(back);
    auto got_before = read_once(file->get(), before.data(), back, offset - back);
    if (!got_before) return unexpected(io_error_code(got_before.error()));
    // Fewer bytes: the file shrank meanwhile, and what came back is not what precedes the window.
    if (*got_before != back) before.clear();
  }
  file->reset();

  const std::size_t m = window.size();
  if (std::memchr(window.data(), 0, std::min(m, kBinaryProbeBytes)) != nullptr) {
    return json{{"path", path_text(*path)}, {"size", size}, {"binary", true}, {"content", nullptr},
                {"note", kBinaryNote}};
  }
  text::DecodedOutput decoded = decode_window(window, before, offset <= kLookBackBytes);
  // The last window counts every byte read, also a cut character at the very end of the file.
  const std::uint64_t length = offset + m >= size ? m : decoded.used;
  return json{{"path", path_text(*path)},
              {"size", size},
              {"offset", offset},
              {"length", length},
              {"truncated", offset + length < size},
              {"encoding", decoded.encoding},
              {"content", std::move(decoded.text)}};
}

const OpEntry op_read_entry{"read", &fs_read, nullptr};

}  // namespace tolvane::ops
