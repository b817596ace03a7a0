// libFuzzer target for the escape-sequence stripper: any input must give valid UTF-8 with no
// control character other than line feed, that stripping again leaves unchanged, at most three
// bytes out per byte in; and the same input fed as a stream in three pieces (cut where its first
// bytes say) must give the same text.
#include "text/escape_strip.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

using namespace tolvane::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = strip_escape_sequences(in);
  if (!is_valid_utf8(out)) __builtin_trap();
  for (std::size_t i = 0; i < out.size();) {
    const Utf8Step st = decode_utf8_at(out, i);
    if ((st.cp < 0x20 && st.cp != '\n') || (st.cp >= 0x7F && st.cp <= 0x9F)) __builtin_trap();
    i += st.len;
  }
  if (strip_escape_sequences(out) != out) __builtin_trap();
  if (out.size() > 3 * size) __builtin_trap();

  if (size >= 2) {
    std::size_t a = data[0] % (size + 1), b = data[1] % (size + 1);
    if (a > b) std::swap(a, b);
    EscapeStripper stream;
    std::string pieces;
    stream.feed(pieces, in.substr(0, a));
    stream.feed(pieces, in.substr(a, b - a));
    stream.feed(pieces, in.substr(b));
    stream.finish(pieces);
    if (pieces != out) __builtin_trap();
  }
  return 0;
}
