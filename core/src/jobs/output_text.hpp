// The texts a job keeps of its output besides the raw capture, as pure functions over bytes: the
// caller (the output pump) holds the job's locks and sends the frames.
//
// For each chunk a stream's reader produces:
//   decoded  = text::decode_stream_chunk(carry, chunk)       (carry: the stream's decode carry)
//   append_chunk_texts(stream's StreamTexts, decoded, is_stderr, clean, display)
//   clean    -> append_new_output(job's new_output, clean)
//   display  -> append_display_log(job's display_log, display) and the live frame's payload
// An empty decoded text makes both empty: nothing to append, no frame to send.
//
// A stream reaches the pump in chunks cut anywhere, so both texts carry state from one chunk to the
// next (StreamTexts, one per stream): an escape sequence cut in two is still removed whole from the
// clean text, and is held back from the display until its end comes, so that neither standard
// error's colour codes nor the other stream's text land inside it; a CR LF cut in two stays CR LF.
//
// Bounds: new_output never exceeds kNewOutputMaxBytes and always starts on a character boundary;
// the display log never exceeds kDisplayLogMaxBytes after an append. Both are TailBuffers, which
// drop from the front without moving the kept bytes every time: a busy job's 256 KiB view would
// otherwise be copied once per 32 KiB chunk. A held sequence never exceeds kHeldSequenceMaxBytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/escape_strip.hpp"

namespace tolvane::jobs {

// The cleaned text a report carries since the previous report: enough for the last screens of a
// build log, small enough for one tunnel message.
inline constexpr std::size_t kNewOutputMaxBytes = 49152;
// The terminal-style view a new live watcher receives first: a few screens of scroll-back.
inline constexpr std::size_t kDisplayLogMaxBytes = 262144;
// The start of an escape sequence that a chunk's end cut, held back from the display until its end
// comes: colour codes, cursor moves, titles and links are far shorter. A longer one (an image, say)
// is let through as it comes, and the stream's sequences are held again from the next one on.
inline constexpr std::size_t kHeldSequenceMaxBytes = 4096;

// The last bytes appended to it, at most `max` after every bounded append. Dropping from the front
// only moves a start offset; the kept bytes are moved to the front of the storage once the dropped
// part has grown as large as the bound, so each byte is moved at most once on average and the
// storage stays below twice the bound plus the largest append.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t max) : max_(max) {}

  std::string_view view() const { return std::string_view(buf_).substr(start_); }
  std::size_t size() const { return buf_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::size_t max() const { return max_; }

  // Appends, then keeps only the last `max` bytes; returns how many bytes were dropped.
  std::size_t append_keep_last(std::string_view add);
  // Appends without the bound (the last piece of a view, such as a job's end footer).
  void append(std::string_view add) { buf_.append(add); }
  // Drops the first n bytes (n <= size()).
  void drop_front(std::size_t n);
  // The kept bytes; the buffer is empty afterwards.
  std::string take();

 private:
  void compact();

  std::string buf_;
  std::size_t start_ = 0;
  std::size_t max_;
};

// What one stream's texts carry from one chunk to the next.
struct StreamTexts {
  text::EscapeStripper stripper;  // where the stream stands among escape sequences
  bool after_cr = false;          // the last byte given to the display was a carriage return
  std::string held;               // a sequence still open, held back from the display
};

// The texts of the next decoded chunk of a stream (valid UTF-8 of whole characters, as the decoders
// return it), appended to `clean` and `display`:
// - clean, for new_output: escape sequences and every control character but line feed removed
//   (tabs and carriage returns too, so progress lines written with CR run together on one line);
//   valid UTF-8;
// - display, for the display log and live frames: the decoded text with its escape sequences, tabs
//   and carriage returns, a line feed not preceded by a carriage return becoming CR LF, standard
//   error wrapped in "\x1b[31m" ... "\x1b[0m" (red, then attributes reset). A sequence the chunk's
//   end leaves open is held back and goes out in front of the stream's next chunk; nothing to show
//   gives no colour codes either.
void append_chunk_texts(StreamTexts& stream, std::string_view decoded, bool is_stderr, std::string& clean,
                        std::string& display);

// The clean text of a text that stands alone (a sequence cut off by its end is dropped).
std::string clean_output_text(std::string_view decoded);
// The display text of a text that stands alone (nothing held back).
std::string display_text(std::string_view decoded, bool is_stderr);

// Appends clean text to new_output; when the result is longer than kNewOutputMaxBytes, keeps its
// last kNewOutputMaxBytes bytes, moving the cut forward past UTF-8 continuation bytes so the kept
// text starts on a character boundary (up to 3 bytes shorter). Returns true when it cut: the
// caller then sets new_output_truncated.
bool append_new_output(TailBuffer& new_output, std::string_view clean);

// Appends display text to the display log; when the log is then longer than kDisplayLogMaxBytes,
// keeps its last kDisplayLogMaxBytes bytes (the cut may fall inside a character or a sequence: a
// terminal recovers from both).
void append_display_log(TailBuffer& display_log, std::string_view display);

}  // namespace tolvane::jobs
