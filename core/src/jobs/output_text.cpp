// The cleaned and the terminal-style texts of job output, and the buffer that keeps their most
// recent bytes.
#include "jobs/output_text.hpp"

#include <algorithm>

#include "text/escape_strip.hpp"
#include "text/utf8.hpp"

namespace tolvane::jobs {

std::size_t TailBuffer::append_keep_last(std::string_view add) {
  const std::size_t joined = size() + add.size();
  if (joined <= max_) {
    buf_.append(add);
    return 0;
  }
  const std::size_t dropped = joined - max_;
  if (add.size() >= max_) {
    // Only the end of `add` survives: nothing else is copied.
    buf_.assign(add.substr(add.size() - max_));
    start_ = 0;
    return dropped;
  }
  buf_.append(add);
  start_ += dropped;
  compact();
  return dropped;
}

void TailBuffer::drop_front(std::size_t n) {
  start_ += std::min(n, size());
  compact();
}

std::string TailBuffer::take() {
  std::string out = start_ == 0 ? std::move(buf_) : buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  return out;
}

void TailBuffer::compact() {
  if (start_ < max_ && start_ < buf_.size()) return;
  buf_.erase(0, start_);
  start_ = 0;
}

std::string clean_output_text(std::string_view decoded) {
  // The stripper already removes carriage returns with every other control character and
  // returns valid UTF-8, so no separate CR removal or lossy pass is needed.
  return text::strip_escape_sequences(decoded);
}

bool append_new_output(TailBuffer& new_output, std::string_view clean) {
  if (new_output.append_keep_last(clean) == 0) return false;
  const std::string_view kept = new_output.view();
  std::size_t skip = 0;
  while (skip < 3 && skip < kept.size() && text::is_utf8_continuation(static_cast<unsigned char>(kept[skip]))) {
    ++skip;
  }
  new_output.drop_front(skip);
  return true;
}

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Appends `part` with every line feed that does not follow a carriage return (in `part`, or as the
// last byte given before it: `after_cr`) made CR LF.
void append_crlf(std::string& out, bool& after_cr, std::string_view part) {
  if (part.empty()) return;
  std::size_t from = 0;
  for (std::size_t lf = part.find('\n'); lf != std::string_view::npos; lf = part.find('\n', lf + 1)) {
    if (lf > 0 ? part[lf - 1] == '\r' : after_cr) continue;
    out.append(part.substr(from, lf - from)).append("\r\n");
    from = lf + 1;
  }
  out.append(part.substr(from));
  after_cr = part.back() == '\r';
}

// Appends the display form of `first` then `second` (one run of the stream), coloured for
// standard error; nothing at all when both are empty.
void append_display(std::string& out, bool& after_cr, std::string_view first, std::string_view second,
                    bool is_stderr) {
  if (first.empty() && second.empty()) return;
  const std::size_t extra = (first.size() + second.size()) / 16 + kRed.size() + kReset.size();
  out.reserve(out.size() + first.size() + second.size() + extra);
  if (is_stderr) out.append(kRed);
  append_crlf(out, after_cr, first);
  append_crlf(out, after_cr, second);
  if (is_stderr) out.append(kReset);
}

}  // namespace

void append_chunk_texts(StreamTexts& st, std::string_view decoded, bool is_stderr, std::string& clean,
                        std::string& display) {
  st.stripper.feed_utf8(clean, decoded);

  // What goes out now: the held sequence and the chunk, up to a sequence the chunk leaves open.
  std::size_t show = decoded.size();  // bytes of the chunk shown now
  bool hold = false;
  if (st.stripper.in_sequence()) {
    const std::size_t start = st.stripper.open_sequence_start();
    if (start != std::string_view::npos) {
      show = start;  // a sequence begun in this chunk: the held one has ended before it
      hold = decoded.size() - start <= kHeldSequenceMaxBytes;
    } else if (!st.held.empty()) {
      show = 0;  // the held sequence goes on through the whole chunk
      hold = st.held.size() + decoded.size() <= kHeldSequenceMaxBytes;
    }
    // Otherwise it began before this chunk and was let through already: so is the rest of it.
  }
  if (!hold) show = decoded.size();

  if (hold && show == 0) {
    st.held.append(decoded);
    return;
  }
  append_display(display, st.after_cr, st.held, decoded.substr(0, show), is_stderr);
  st.held.assign(decoded.substr(show));
}

std::string display_text(std::string_view decoded, bool is_stderr) {
  std::string out;
  bool after_cr = false;
  append_display(out, after_cr, decoded, {}, is_stderr);
  return out;
}

void append_display_log(TailBuffer& display_log, std::string_view display) {
  (void)display_log.append_keep_last(display);
}

}  // namespace tolvane::jobs
