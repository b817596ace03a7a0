// The stream in front of libvterm (see vt_input.hpp).
//
// The states are those of libvterm 0.1.4's parser: NUL and DEL are ignored everywhere; CAN and SUB
// end any sequence; ESC starts an escape sequence (inside an OSC or DCS string it may be the start
// of its terminator ESC '\'); BEL ends a string; every other C0 control is executed wherever it
// stands, inside sequences and strings too. After ESC: '[' opens a CSI sequence, ']' an OSC string,
// 'P' a DCS string (and nothing else opens a string: ESC X, ^ and _ are C1 controls libvterm
// ignores), intermediate bytes (0x20-0x2F) continue it, 0x40-0x5F with no intermediate is a C1
// control, and any other byte 0x30-0x7E is its final byte. A CSI sequence takes leader bytes
// (0x3C-0x3F), then parameters (digits, ';' and ':'), then intermediates, then a final byte
// (0x40-0x7E); any other byte after the parameters ends it unfinished.
#include "term/vt_input.hpp"

#include <unicode/uchar.h>

#include <cstring>

namespace tolvane::term {
namespace {

constexpr std::int32_t kArgMax = 0x7FFFFFFE;

// A complete sequence of `s.size()` bytes; anything malformed decodes to 0, which is neither a
// mark nor a character here (libvterm shows it as U+FFFD, a glyph: the mark count restarts at
// the next real character anyway).
char32_t decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return 0;
  char32_t cp = b0 & (0x7F >> s.size());
  for (std::size_t k = 1; k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// What libvterm draws onto the glyph before it: combining and enclosing marks, format characters,
// the Hangul medial vowels and final consonants, and U+200B.
bool zero_width(char32_t cp) {
  if (cp < 0x300) return false;
  if ((cp >= 0x1160 && cp <= 0x11FF) || cp == 0x200B) return true;
  const auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_FORMAT_CHAR;
}

bool intermediate(unsigned char c) { return c >= 0x20 && c <= 0x2F; }

void append_arg(std::string& out, std::int32_t v) {
  if (v != CsiSeq::kMissing) out += std::to_string(v);
}

}  // namespace

int sgr_colour_end(const CsiSeq& s, int i) {
  const std::int32_t palette = i + 1 < s.argc ? s.args[static_cast<std::size_t>(i + 1)] : CsiSeq::kMissing;
  const int rest = s.argc - i - 2;
  int taken = 0;
  if (palette == 2) {
    taken = rest < 3 ? rest : 3;
  } else if (palette == 5) {
    taken = rest != 0 ? 1 : 0;
  }
  return i + 1 + taken;
}

int skip_subparams(const CsiSeq& s, int i) {
  bool more = false;
  do {
    more = i < s.argc && s.more[static_cast<std::size_t>(i)];
    ++i;
  } while (more);
  return i;
}

namespace {

// The parameters of an SGR sequence that libvterm must not see, as a bit per parameter: the
// colour values of an underline colour in semicolon form (libvterm would read them as attributes),
// and the colour space of a colon-form colour ("38:2::r:g:b", which libvterm would read as
// r = the empty space). 0 when the sequence goes as it is.
std::uint32_t sgr_hidden(const CsiSeq& s) {
  std::uint32_t hide = 0;
  int i = 0;
  while (i < s.argc) {
    const std::int32_t v = s.args[static_cast<std::size_t>(i)];
    const bool colon = s.more[static_cast<std::size_t>(i)];
    int next = i;
    if (v == 38 || v == 48) {
      if (colon && i + 1 < s.argc && s.args[static_cast<std::size_t>(i + 1)] == 2 && skip_subparams(s, i) - i >= 6) {
        hide |= 1u << (i + 2);  // 38 : 2 : space : r : g : b
      }
      next = sgr_colour_end(s, i);
    } else if (v == 58 && !colon) {
      const int end = sgr_colour_end(s, i);  // the last value taken
      for (int k = i + 1; k <= end && k < s.argc; ++k) hide |= 1u << k;
      next = end;
    }
    i = skip_subparams(s, next);
  }
  return hide;
}

}  // namespace

void VtInput::begin_csi() {
  csi_ = CsiSeq{};
  csi_.args[0] = CsiSeq::kMissing;
  argi_ = 0;
  dropping_ = false;
  streaming_ = false;
  held_.assign(1, '[');
}

void VtInput::finish_csi(unsigned char final, VtObserver& out) {
  csi_.final = static_cast<char>(final);
  out.csi_final(csi_);
  if (streaming_) {
    out.write(std::string_view(&csi_.final, 1));
    out.csi(csi_);
    return;
  }
  const bool mode_set = (final == 'h' || final == 'l') && (csi_.plain() || csi_.dec());
  if (mode_set && csi_.argc > 1) {
    std::string seq;
    for (int k = 0; k < csi_.argc; ++k) {
      seq.assign(k == 0 ? "[" : "\x1b[");
      if (csi_.leader != 0) seq.push_back(csi_.leader);
      append_arg(seq, csi_.args[static_cast<std::size_t>(k)]);
      seq.push_back(static_cast<char>(final));
      out.write(seq);
      CsiSeq one = csi_;
      one.argc = 1;
      one.args[0] = csi_.args[static_cast<std::size_t>(k)];
      one.more[0] = false;
      out.csi(one);
    }
    return;
  }
  if (final == 'm' && csi_.plain()) {
    if (const std::uint32_t hide = sgr_hidden(csi_)) {
      std::string seq = "[";
      int prev = -1;  // the parameter kept last
      for (int k = 0; k < csi_.argc; ++k) {
        if (hide & (1u << k)) continue;
        if (prev >= 0) seq.push_back(csi_.more[static_cast<std::size_t>(prev)] ? ':' : ';');
        prev = k;
        append_arg(seq, csi_.args[static_cast<std::size_t>(k)]);
      }
      seq.push_back('m');
      out.write(seq);
      out.csi(csi_);
      return;
    }
  }
  held_.push_back(static_cast<char>(final));
  out.write(held_);
  out.csi(csi_);
}

std::string VtInput::pending() const {
  switch (state_) {
    case State::normal: return std::string(utf8_, utf8_len_);
    case State::esc: return "\x1b" + std::string(esc_seq_, esc_len_);
    case State::csi_leader:
    case State::csi_args:
    case State::csi_intermed:
      // A sequence too long to hold went through as it came: its parameters so far are lost.
      return streaming_ ? std::string("\x1b[") : "\x1b" + held_;
    case State::osc: return "\x1b]";
    case State::dcs: return "\x1bP";
    case State::esc_in_osc: return "\x1b]\x1b";
    case State::esc_in_dcs: return "\x1bP\x1b";
  }
  return {};
}

void VtInput::feed(std::string_view bytes, VtObserver& out) {
  std::string joined;
  if (utf8_len_ > 0) {
    joined.assign(utf8_, utf8_len_);
    joined.append(bytes);
    bytes = joined;
    utf8_len_ = 0;
  }
  const std::size_t n = bytes.size();
  std::size_t start = 0;  // first byte neither written nor dropped nor held
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) out.write(bytes.substr(start, end - start));
    start = end;
  };
  auto drop = [&](std::size_t len) {
    flush(i);
    i += len;
    start = i;
  };
  // A byte of the CSI sequence under way: held back, or let through when the sequence is too long.
  auto keep = [&] {
    if (streaming_) {
      ++i;
      return;
    }
    flush(i);
    held_.push_back(bytes[i]);
    start = ++i;
    if (held_.size() > kMaxHeldCsi) {
      out.write(held_);
      held_.clear();
      streaming_ = true;
    }
  };
  auto in_csi = [&] {
    return state_ == State::csi_leader || state_ == State::csi_args || state_ == State::csi_intermed;
  };

  while (i < n) {
    if (state_ == State::normal) {
      // Printable ASCII, the bulk of most output, goes through as it is.
      const std::size_t from = i;
      while (i < n && static_cast<unsigned char>(bytes[i]) >= 0x20 && static_cast<unsigned char>(bytes[i]) < 0x7F) ++i;
      if (i > from) marks_ = 0;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x00 || c == 0x7F) {
      ++i;
      continue;
    }
    if (c == 0x18 || c == 0x1A || c == 0x1B) {
      // The sequence under way ends unfinished. libvterm, given only its ESC so far, drops it the
      // same way when it reads this byte.
      if (in_csi()) held_.clear();
      if (c == 0x1B) {
        esc_len_ = 0;
        state_ = state_ == State::osc ? State::esc_in_osc : state_ == State::dcs ? State::esc_in_dcs : State::esc;
      } else {
        state_ = State::normal;
      }
      ++i;
      continue;
    }
    if (c == 0x07 && (state_ == State::osc || state_ == State::dcs)) {
      state_ = State::normal;
      ++i;
      continue;
    }
    if (c < 0x20) {
      ++i;
      if (c == 0x0E || c == 0x0F) {
        flush(i);
        out.shift(c);
      }
      continue;
    }

    switch (state_) {
      case State::esc_in_osc:
      case State::esc_in_dcs:
        if (c == '\\') {  // ST
          state_ = State::normal;
          ++i;
          continue;
        }
        state_ = State::esc;
        [[fallthrough]];
      case State::esc:
        if (c == '[') {
          flush(i);
          begin_csi();
          start = ++i;
          state_ = State::csi_leader;
        } else if (c == 'P' || c == ']') {
          state_ = c == 'P' ? State::dcs : State::osc;
          ++i;
        } else if (intermediate(c)) {
          if (esc_len_ < sizeof esc_seq_ - 1) esc_seq_[esc_len_++] = static_cast<char>(c);
          ++i;
        } else if (esc_len_ == 0 && c >= 0x40 && c < 0x60) {
          state_ = State::normal;  // a C1 control (RI, IND, NEL, ...)
          ++i;
        } else if (c >= 0x30 && c < 0x7F) {
          esc_seq_[esc_len_++] = static_cast<char>(c);
          state_ = State::normal;
          flush(++i);
          out.esc(std::string_view(esc_seq_, esc_len_));
        } else {
          ++i;  // ignored; the escape sequence goes on
        }
        continue;
      case State::csi_leader:
        if (c >= 0x3C && c <= 0x3F) {
          if (csi_.leader_len == 0) csi_.leader = static_cast<char>(c);
          if (csi_.leader_len < 16) ++csi_.leader_len;
          keep();
          continue;
        }
        state_ = State::csi_args;
        [[fallthrough]];
      case State::csi_args:
        if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
          if (dropping_) {
            drop(1);
            continue;
          }
          auto& arg = csi_.args[static_cast<std::size_t>(argi_)];
          if (c >= '0' && c <= '9') {
            if (arg == CsiSeq::kMissing) arg = 0;
            arg = arg > (kArgMax - 9) / 10 ? kArgMax : arg * 10 + (c - '0');
          } else if (argi_ + 1 >= kMaxCsiArgs) {
            dropping_ = true;  // the parameters past the last one kept go, up to the final byte
            drop(1);
            continue;
          } else {
            csi_.more[static_cast<std::size_t>(argi_)] = c == ':';
            csi_.args[static_cast<std::size_t>(++argi_)] = CsiSeq::kMissing;
          }
          keep();
          continue;
        }
        csi_.argc = argi_ + 1;
        state_ = State::csi_intermed;
        [[fallthrough]];
      case State::csi_intermed:
        if (intermediate(c)) {
          if (csi_.intermed_len == 0) csi_.intermed = static_cast<char>(c);
          if (csi_.intermed_len < 16) ++csi_.intermed_len;
          keep();
          continue;
        }
        flush(i);
        start = ++i;
        state_ = State::normal;
        if (c >= 0x40 && c <= 0x7E) {
          finish_csi(c, out);
        } else {
          // Not a CSI sequence after all: libvterm drops it and this byte with it.
          held_.push_back(static_cast<char>(c));
          out.write(streaming_ ? std::string_view(held_).substr(held_.size() - 1) : std::string_view(held_));
        }
        held_.clear();
        continue;
      case State::osc:
      case State::dcs:
        ++i;
        continue;
      case State::normal:
        if (c < 0x80) {
          marks_ = 0;
          ++i;
          continue;
        }
        {
          // The bytes of one character: a valid lead byte and the continuation bytes after it
          // (fewer when the sequence is broken, which libvterm shows as U+FFFD).
          const std::size_t want = c >= 0xF5 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
          std::size_t len = 1;
          while (len < want && i + len < n && (static_cast<unsigned char>(bytes[i + len]) & 0xC0) == 0x80) ++len;
          if (len < want && i + len == n) {  // cut at the end: held back for the next feed
            flush(i);
            utf8_len_ = n - i;
            std::memcpy(utf8_, bytes.data() + i, utf8_len_);
            return;
          }
          const char32_t cp = len == want ? decode(bytes.substr(i, len)) : 0;
          if (zero_width(cp)) {
            if (++marks_ > kMaxMarkRun) {
              drop(len);
              continue;
            }
          } else if (cp != 0) {
            marks_ = 0;
          }
          i += len;
        }
        continue;
    }
  }
  flush(n);
}

}  // namespace tolvane::term
