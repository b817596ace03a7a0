// The plain-text output tail (see output_tail.hpp).
#include "term/output_tail.hpp"

#include <utility>

#include "text/utf8.hpp"

namespace tolvane::term {

std::string TextCarry::text_of(std::string_view chunk) {
  // The stripper drops every control character but the line feed, carriage returns included, and
  // gives valid UTF-8.
  std::string text;
  stripper_.feed(text, chunk);
  return text;
}

void OutputTail::append(std::string_view text) {
  text_.append(text);
  if (text_.size() <= kOutputTailMaxBytes) return;
  std::size_t cut = text_.size() - kOutputTailMaxBytes;
  while (cut < text_.size() && text::is_utf8_continuation(static_cast<unsigned char>(text_[cut]))) ++cut;
  text_.erase(0, cut);
  truncated_ = true;
}

std::pair<std::string, bool> OutputTail::take() {
  std::pair<std::string, bool> out{std::move(text_), truncated_};
  text_.clear();
  truncated_ = false;
  return out;
}

}  // namespace tolvane::term
