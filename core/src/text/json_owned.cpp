// Parsing a JSON text handed over (see json_owned.hpp).
//
// The scan must agree with the library's reader on where strings begin and end (as the depth scan
// of json.cpp does): outside a string only '"' opens one; inside, a backslash always takes the next
// byte with it and an unescaped '"' closes it. A long string is replaced in the skeleton by "" at
// the same place, so the skeleton is valid exactly when the text is valid around its long strings,
// and each long string is valid exactly when decode_json_string accepts its contents.
#include "text/json_owned.hpp"

#include <cstring>
#include <vector>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace tolvane::text {
namespace {

using nlohmann::json;

constexpr std::size_t npos = std::string_view::npos;

// Where the string whose contents begin at `i` ends (the index of its closing quote), or npos when
// it does not end. The next quote is searched for again only once an escape has passed it, so a
// long string full of escapes costs one pass, not one search to its end from each escape.
std::size_t string_end(std::string_view t, std::size_t i) {
  std::size_t quote = npos;
  for (;;) {
    if (quote == npos || quote < i) {
      const void* q = i < t.size() ? std::memchr(t.data() + i, '"', t.size() - i) : nullptr;
      if (q == nullptr) return npos;
      quote = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    }
    const void* b = std::memchr(t.data() + i, '\\', quote - i);
    if (b == nullptr) return quote;
    i = static_cast<std::size_t>(static_cast<const char*>(b) - t.data()) + 2;  // the escaped byte goes with it
  }
}

struct LongString {
  std::size_t begin = 0;    // first byte of the contents
  std::size_t end = 0;      // the closing quote
  std::size_t ordinal = 0;  // among all strings of the text, keys included, in order
};

struct Scan {
  bool ok = true;
  std::vector<LongString> long_strings;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Scan scan(std::string_view t, const OwnedJsonLimits& limits) {
  Scan out;
  std::size_t values = 0;
  std::size_t strings = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ',' || c == '[' || c == '{') {
      if (++values > limits.max_values) {
        out.ok = false;
        return out;
      }
    } else if (c == '"') {
      const std::size_t end = string_end(t, i + 1);
      if (end == npos) {
        out.ok = false;  // the reader refuses an unterminated string too
        return out;
      }
      if (end - i - 1 >= limits.long_string_bytes) {
        std::size_t next = end + 1;
        while (next < t.size() && is_json_space(t[next])) ++next;
        if (next < t.size() && t[next] == ':') {
          out.ok = false;  // a key that long: beyond what the agent reads
          return out;
        }
        out.long_strings.push_back({i + 1, end, strings});
      }
      ++strings;
      i = end;
    }
    ++i;
  }
  return out;
}

bool hex4(std::string_view raw, std::size_t at, char32_t& out) {
  if (at + 4 > raw.size()) return false;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = raw[at + k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

// Where the run of plain bytes from `i` ends: at a backslash, a raw control character or the end.
std::size_t plain_run_end(std::string_view raw, std::size_t i) {
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b == '\\' || b < 0x20) return i;
    ++i;
  }
  return i;
}

// Decodes the JSON string contents that run from raw[i] to the end of `raw`, handing `out` each
// piece in order (a run of bytes taken as they are, or the UTF-8 of one escape). False where the
// library's reader would refuse the string; `out` may have had some pieces by then.
template <class Out>
bool decode_into(std::string_view raw, std::size_t i, Out&& out) {
  const std::size_t to = raw.size();
  while (i < to) {
    const std::size_t run_end = plain_run_end(raw, i);
    // A character cut by a backslash or a control byte is not well formed: the run fails whole.
    const std::string_view run = raw.substr(i, run_end - i);
    if (!is_valid_utf8(run)) return false;
    out(run);
    i = run_end;
    if (i == to) break;
    if (raw[i] != '\\' || i + 1 >= to) return false;  // a raw control character
    const char e = raw[i + 1];
    i += 2;
    char one = 0;
    switch (e) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': {
        char32_t cp = 0;
        if (!hex4(raw, i, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (i + 1 >= to || raw[i] != '\\' || raw[i + 1] != 'u' || !hex4(raw, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        std::string utf8;
        append_utf8(utf8, cp);
        out(std::string_view(utf8));
        continue;
      }
      default: return false;
    }
    out(std::string_view(&one, 1));
  }
  return true;
}

// Decodes the contents text[from, to) into the front of `text` itself, which then holds only the
// decoded string: nothing is allocated. Safe because decoding never writes more than it has read.
bool decode_in_place(std::string& text, std::size_t from, std::size_t to) {
  std::size_t w = 0;
  char* base = text.data();
  const bool ok = decode_into(std::string_view(text).substr(0, to), from, [&](std::string_view piece) {
    std::memmove(base + w, piece.data(), piece.size());
    w += piece.size();
  });
  if (!ok) return false;
  text.resize(w);
  return true;
}

}  // namespace

std::optional<std::string> decode_json_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());  // escapes only ever shorten
  if (!decode_into(raw, 0, [&](std::string_view piece) { out.append(piece); })) return std::nullopt;
  return out;
}

json parse_json_owned(std::string text, const OwnedJsonLimits& limits) {
  const json invalid(json::value_t::discarded);
  // Too short to hold a long string, a long key or too many values: the library's reader alone.
  if (text.size() < limits.long_string_bytes && text.size() < limits.max_values) return parse_json(text);
  Scan s = scan(text, limits);
  if (!s.ok) return invalid;
  if (s.long_strings.empty()) return parse_json(text);

  // The longest string is decoded last, into the text's own storage; the others into strings of
  // their own, and the skeleton is taken before any of it. So the peak is the text and the other
  // long strings, not twice the text.
  std::size_t longest = 0;
  for (std::size_t k = 1; k < s.long_strings.size(); ++k) {
    const LongString& a = s.long_strings[k];
    const LongString& b = s.long_strings[longest];
    if (a.end - a.begin > b.end - b.begin) longest = k;
  }
  std::string skeleton;
  std::size_t copied = 0;
  for (const LongString& ls : s.long_strings) {
    skeleton.append(text, copied, ls.begin - copied);  // up to and with the opening quote
    copied = ls.end;                                   // from the closing quote on
  }
  skeleton.append(text, copied, npos);
  std::vector<std::string> decoded(s.long_strings.size());
  for (std::size_t k = 0; k < s.long_strings.size(); ++k) {
    if (k == longest) continue;
    const LongString& ls = s.long_strings[k];
    auto d = decode_json_string(std::string_view(text).substr(ls.begin, ls.end - ls.begin));
    if (!d) return invalid;
    decoded[k] = std::move(*d);
  }
  if (!decode_in_place(text, s.long_strings[longest].begin, s.long_strings[longest].end)) return invalid;
  decoded[longest] = std::move(text);

  std::size_t ordinal = 0;
  std::size_t next = 0;
  const json::parser_callback_t put_back = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) {
      ++ordinal;
    } else if (event == json::parse_event_t::value && parsed.is_string()) {
      if (next < s.long_strings.size() && s.long_strings[next].ordinal == ordinal) {
        parsed.get_ref<std::string&>().swap(decoded[next++]);
      }
      ++ordinal;
    }
    return true;
  };
  json out = parse_json(skeleton, put_back);
  // Every long string found its place, or the skeleton was not read through.
  if (!out.is_discarded() && next != s.long_strings.size()) return invalid;
  return out;
}

}  // namespace tolvane::text
