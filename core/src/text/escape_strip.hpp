// Removal of terminal escape sequences and control characters from command output, leaving the
// text a reader would see, one line per line feed.
//
// Recognised (ECMA-48 / xterm, 7-bit and as C1 characters of the decoded text): CSI (ESC [ or
// U+009B) up to its final byte; OSC (ESC ] or U+009D) up to BEL or ST; DCS, SOS, PM, APC (ESC P,
// ESC X, ESC ^, ESC _ or U+0090, U+0098, U+009E, U+009F) up to ST (ESC \ or U+009C); the
// two-byte and intermediate ESC forms (ESC 7, ESC ( B, ESC # 8, ...). CAN and SUB cancel a
// sequence, an ESC inside one starts a new one, a character that cannot belong to a sequence ends
// it and is kept. Control characters inside CSI and ESC forms act as they would on a terminal:
// a line feed there is kept.
//
// Guarantees, for any input: the output is valid UTF-8 (invalid input bytes become U+FFFD), holds
// no ESC and no control character (C0, DEL, C1) other than line feed, and no sequence survives.
// Time is linear and no part of a sequence is buffered, so an unterminated OSC of any length costs
// one pass and no memory.
//
// A stream read in chunks is stripped by one EscapeStripper per stream: the state of a sequence
// cut by a chunk's end, and the first bytes of a character cut there, go on to the next chunk, so
// the text of a stream fed in pieces, cut anywhere, is the text of the stream fed whole. The
// one-call functions strip a text that stands alone: a sequence cut off by its end is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::text {

class EscapeStripper {
 public:
  // The first bytes of a character cut off by the end of a chunk, kept for the next one: a UTF-8
  // character is at most 4 bytes long, so at most 3 of them can wait. Whatever the input, nothing
  // else is kept between chunks.
  static constexpr std::size_t kCutCharMaxBytes = 3;

  // Strips the next chunk of the stream (any bytes) and appends the result to `out`, whose earlier
  // contents are left as they are.
  void feed(std::string& out, std::string_view chunk);
  // feed for a chunk of valid UTF-8 made of whole characters (what the decoders return), which
  // saves checking each character again: the same output. Other input breaks the guarantee of
  // valid output.
  void feed_utf8(std::string& out, std::string_view chunk);
  // The end of the stream: a character still cut off counts as invalid (U+FFFD where text is
  // kept), a sequence still open is dropped, and the stripper is ready for a new stream.
  void finish(std::string& out);

  // Whether the stream so far ends inside an escape sequence, and, when that sequence began in the
  // last chunk fed, where in that chunk (npos: it began in an earlier chunk, or none is open).
  // Lets a caller that passes the raw text on hold back a sequence a chunk's end cut in two.
  bool in_sequence() const { return mode_ != Mode::ground; }
  std::size_t open_sequence_start() const { return in_sequence() ? open_start_ : std::string_view::npos; }

 private:
  class Run;  // one pass over one chunk
  enum class Mode : std::uint8_t {
    ground,
    escape,        // after ESC
    intermediate,  // after ESC and one or more bytes 0x20-0x2F
    csi,           // after CSI, until a final byte 0x40-0x7E
    osc,           // until BEL or ST
    string,        // DCS, SOS, PM, APC: until ST
  };

  void run(std::string& out, std::string_view chunk, bool valid_input);

  Mode mode_ = Mode::ground;
  std::array<char, kCutCharMaxBytes> cut_{};
  std::uint8_t cut_len_ = 0;
  std::size_t open_start_ = std::string_view::npos;
};

std::string strip_escape_sequences(std::string_view text);

// The same, appended to `out` (whose earlier contents are left as they are).
void append_stripped(std::string& out, std::string_view text);

// append_stripped for text already known to be valid UTF-8 (what the decoders return), which
// saves checking each character again: the same output. Other input breaks the guarantee of valid
// output.
void append_stripped_utf8(std::string& out, std::string_view text);

}  // namespace tolvane::text
