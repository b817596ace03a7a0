// The escape-sequence stripper: a state machine after the DEC/ANSI parser model (ground, escape,
// escape intermediate, CSI, and the string states), reduced to what removal needs. It keeps no
// parameters or string contents, only the state (and up to three bytes of a character cut by a
// chunk's end), so its memory does not grow with the input.
#include "text/escape_strip.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::text {
namespace {

constexpr char32_t kBel = 0x07, kLf = 0x0A, kCan = 0x18, kSub = 0x1A, kEsc = 0x1B, kDel = 0x7F;

// Bytes that ground copies through in bulk: printable ASCII and line feed.
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x7F; ++b) t[b] = true;
  t[0x0A] = true;
  return t;
}
constexpr std::array<bool, 256> kPlain = plain_bytes();

// Bytes that can end or change a string state: BEL, CAN, SUB, ESC, and 0xC2, the first byte of
// every C1 character. Everything else inside a string is skipped without decoding; 0xC2 is never
// a continuation byte, so skipping bytes cannot split or merge a character differently from
// decoding them.
constexpr std::array<bool, 256> string_stop_bytes() {
  std::array<bool, 256> t{};
  t[0x07] = t[0x18] = t[0x1A] = t[0x1B] = t[0xC2] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStop = string_stop_bytes();

}  // namespace

// One pass over one chunk, on the stream's state. Returns, from run(), how many bytes at the end
// of the chunk are the first bytes of a character cut off by it, left for the next chunk (0 when
// cut characters are not to be kept: the end of the stream).
class EscapeStripper::Run {
 public:
  using State = EscapeStripper::Mode;

  Run(EscapeStripper& s, std::string_view in, std::string& out, bool valid_input, bool keep_cut)
      : in_(in),
        valid_input_(valid_input),
        keep_cut_(keep_cut),
        state_(s.mode_),
        open_start_(s.open_start_),
        out_(out) {
    out_.reserve(out_.size() + in.size());
  }

  std::size_t run() {
    while (i_ < in_.size()) {
      if (state_ == State::ground) {
        copy_plain();
      } else if (state_ == State::osc || state_ == State::string) {
        skip_string();
      }
      if (i_ >= in_.size()) break;
      const std::size_t start = i_;
      const auto b = static_cast<unsigned char>(in_[i_]);
      const Utf8Step st = b < 0x80 ? Utf8Step{b, 1, true} : decode_utf8_at(in_, i_);
      // Only a cut-off character can run to the very end as an invalid subpart; whether it is one
      // is decided once the next chunk has brought its other bytes.
      if (!st.ok && keep_cut_ && i_ + st.len == in_.size() && incomplete_utf8_tail(in_.substr(i_)) == st.len) {
        return st.len;
      }
      i_ += st.len;
      step(st.ok ? st.cp : 0xFFFD, start, st.ok);
    }
    return 0;
  }

 private:
  // Copies the run of text that ground keeps as it is: printable ASCII, line feeds, and valid
  // characters above the C1 range (the text of most languages), in one append. Eight ASCII bytes
  // are checked at once, and the two- and three-byte characters of most scripts are checked
  // here rather than by the general decoder; both give the decoder's verdict.
  void copy_plain() {
    std::size_t j = i_;
    const std::size_t n = in_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    while (j < n) {
#if defined(__SSE2__)
      if (valid_input_ && j + 16 <= n) {
        const std::size_t plain = plain_utf8_run16(p + j);
        j += plain;
        if (plain == 16) continue;
      } else
#endif
      if (j + 8 <= n) {
        // Straight to the first byte among the next eight that may not be plain text.
        const std::size_t plain = valid_input_ ? plain_utf8_run8(p + j) : printable_ascii_run8(p + j);
        j += plain;
        if (plain == 8) continue;
      }
      const unsigned char b = p[j];
      if (kPlain[b]) {
        ++j;
        continue;
      }
      if (b < 0x80) break;
      // In valid text every byte from 0x80 up but 0xC2 belongs to a character above U+009F (a
      // word scan may have stopped inside one).
      if (valid_input_ && b != 0xC2) {
        ++j;
        continue;
      }
      if (const std::size_t len = kept_char_len(p + j, n - j)) {
        j += len;
        continue;
      }
      const Utf8Step st = decode_utf8_at(in_, j);
      if (!st.ok || st.cp < 0xA0) break;
      j += st.len;
    }
    out_.append(in_.substr(i_, j - i_));
    i_ = j;
  }

  // How many of the 8 bytes at p, from the first, are 0x20-0x7E (8 when all are).
  static std::size_t printable_ascii_run8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // A byte below 0x20, or at 0x7F and above, sets its high bit in one of these. Borrows and
    // carries run only upwards from such a byte, so the lowest bit set marks the first of them.
    const std::uint64_t below = (w - kOnes * 0x20) & ~w;
    const std::uint64_t above = w + kOnes * 0x01;  // 0x7F -> 0x80; bytes >= 0x80 keep their bit
    const std::uint64_t hit = (below | above | w) & kHigh;
    if (hit == 0) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(hit)) / 8;
    return 0;  // the bytes one at a time
  }

  // For valid UTF-8: how many of the 8 bytes at p, from the first, need no look (8 when none
  // does). Only C0 controls but line feed, DEL and 0xC2 (the lead byte of the C1 controls) stop
  // it; every other byte belongs to printable ASCII or to a character above U+009F.
  static std::size_t plain_utf8_run8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kLow7 = kOnes * 0x7F, kHigh = kOnes * 0x80;
    // Per byte and exact (no carry crosses a byte): the high bit of each byte that is zero.
    const auto zero_bytes = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x) & kHigh; };
    const std::uint64_t controls = ~(((w & kLow7) + kOnes * 0x60) | w) & kHigh;  // bytes below 0x20
    const std::uint64_t hit = (controls & ~zero_bytes(w ^ (kOnes * 0x0A))) | zero_bytes(w ^ kLow7) |
                              zero_bytes(w ^ (kOnes * 0xC2));
    if (hit == 0) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(hit)) / 8;
    return 0;
  }

#if defined(__SSE2__)
  // plain_utf8_run8 for 16 bytes at once.
  static std::size_t plain_utf8_run16(const unsigned char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: 0x00-0x1F are the only bytes both above -1 and below 0x20.
    const __m128i controls = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-1)),
                                           _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    const __m128i lf = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x0A));
    const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F));
    const __m128i c1_lead = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC2)));
    const __m128i hit = _mm_or_si128(_mm_andnot_si128(lf, controls), _mm_or_si128(del, c1_lead));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    return mask == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif

  // Length of the well-formed two- or three-byte character at p when it lies above the C1 range;
  // 0 for anything else (left to the general decoder).
  static std::size_t kept_char_len(const unsigned char* p, std::size_t avail) {
    const unsigned char b0 = p[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
      return (b0 == 0xC2 && p[1] < 0xA0) ? 0 : 2;  // U+0080-U+009F are C1 controls
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
      if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
      if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
      return 3;
    }
    return 0;
  }

  void skip_string() {
    while (i_ < in_.size() && !kStringStop[static_cast<unsigned char>(in_[i_])]) ++i_;
  }

  // Keeps the character decoded from in_[start, i_), or U+FFFD for an invalid sequence there.
  void keep(std::size_t start, bool valid) {
    if (valid) {
      out_.append(in_.substr(start, i_ - start));
    } else {
      out_.append(kReplacementChar);
    }
  }

  // Handles one character (U+FFFD with valid false for an invalid sequence) read from
  // in_[start, i_).
  void step(char32_t cp, std::size_t start, bool valid) {
    // Transitions that apply in every state.
    if (cp == kCan || cp == kSub) {
      state_ = State::ground;
      return;
    }
    // A sequence begun right after another one (an ESC inside a string is also the start of its
    // ST) runs on from it: the open sequence reaches back to the last text.
    if (state_ == State::ground) open_start_ = start;
    if (cp == kEsc) {
      state_ = State::escape;
      return;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
      switch (cp) {
        case 0x9B: state_ = State::csi; break;
        case 0x9D: state_ = State::osc; break;
        case 0x90: case 0x98: case 0x9E: case 0x9F: state_ = State::string; break;
        default: state_ = State::ground; break;  // ST ends a string; other C1 controls end all
      }
      return;
    }

    switch (state_) {
      case State::ground:
        if (cp == kLf || (cp >= 0x20 && cp != kDel)) keep(start, valid);
        return;
      case State::osc:
        if (cp == kBel) state_ = State::ground;
        return;
      case State::string:
        return;
      case State::escape:
      case State::intermediate:
      case State::csi:
        break;
    }

    // Inside an ESC form or a CSI.
    if (cp < 0x20) {  // executed as on a terminal, without leaving the sequence
      if (cp == kLf) out_.push_back('\n');
      return;
    }
    if (cp == kDel) return;  // ignored inside sequences
    if (cp >= 0x80) {        // cannot belong to a sequence: it ends it and is text
      state_ = State::ground;
      keep(start, valid);
      return;
    }
    if (state_ == State::csi) {
      if (cp >= 0x40) state_ = State::ground;  // final byte; 0x20-0x3F are parameters
      return;
    }
    if (cp <= 0x2F) {
      state_ = State::intermediate;
      return;
    }
    if (state_ == State::escape) {
      switch (cp) {
        case '[': state_ = State::csi; return;
        case ']': state_ = State::osc; return;
        case 'P': case 'X': case '^': case '_': state_ = State::string; return;
        default: break;
      }
    }
    state_ = State::ground;  // final byte of a two-byte or intermediate form
  }

  std::string_view in_;
  bool valid_input_;  // in_ is known to be valid UTF-8
  bool keep_cut_;     // a character cut off by the end of in_ waits for the next chunk
  std::size_t i_ = 0;
  State& state_;             // the stream's, carried from chunk to chunk
  std::size_t& open_start_;  // where in in_ the open sequence began
  std::string& out_;
};

void EscapeStripper::run(std::string& out, std::string_view chunk, bool valid_input) {
  // Where the sequence open at the end of the chunk began, when it began in this chunk.
  open_start_ = std::string_view::npos;
  std::size_t carried = 0;  // bytes in front of the chunk that came from the previous one
  std::string joined;
  if (cut_len_ != 0) {
    // The cut character goes on with the chunk. Copying the chunk costs no more than reading it,
    // and happens only in streams of undecoded bytes, when a character was cut.
    carried = cut_len_;
    joined.reserve(carried + chunk.size());
    joined.assign(cut_.data(), carried).append(chunk);
    cut_len_ = 0;
    chunk = joined;
    valid_input = false;
  }
  const std::size_t cut = Run(*this, chunk, out, valid_input, true).run();
  assert(cut <= kCutCharMaxBytes);
  std::copy_n(chunk.end() - static_cast<std::ptrdiff_t>(cut), cut, cut_.begin());
  cut_len_ = static_cast<std::uint8_t>(cut);
  if (open_start_ != std::string_view::npos) {
    open_start_ = open_start_ >= carried ? open_start_ - carried : std::string_view::npos;
  }
}

void EscapeStripper::feed(std::string& out, std::string_view chunk) { run(out, chunk, false); }

void EscapeStripper::feed_utf8(std::string& out, std::string_view chunk) {
  assert(is_valid_utf8(chunk));
  run(out, chunk, true);
}

void EscapeStripper::finish(std::string& out) {
  if (cut_len_ != 0) {
    const std::string_view cut(cut_.data(), cut_len_);
    (void)Run(*this, cut, out, false, false).run();
  }
  *this = EscapeStripper();
}

void append_stripped(std::string& out, std::string_view text) {
  EscapeStripper s;
  s.feed(out, text);
  s.finish(out);
}

void append_stripped_utf8(std::string& out, std::string_view text) {
  EscapeStripper s;
  s.feed_utf8(out, text);
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  append_stripped(out, text);
  return out;
}

}  // namespace tolvane::text
