// The scroll-back of a screen: a ring of the last kScrollbackLines lines that scrolled off the top
// of the main screen.
//
// A line is kept compact (a 120-column prompt line costs its text, not 120 cells of 16 bytes):
// - its characters in UTF-8 with the plain blanks at its end trimmed, the right half of a wide
//   character as one NUL byte so that a line comes back onto the screen with its columns in place:
//   at most 4 bytes a column;
// - its attributes and colours as runs of columns that share them (a line in one colour is one
//   run; default cells cost nothing), and the combining marks of the few cells that have them.
// Runs and marks share one budget for the whole ring, kScrollbackExtraBytes: past it, the oldest
// lines lose theirs and come back as plain text, so a stream of lines in a new colour every
// column costs no more than the budget. The ring grows as lines arrive and gives its memory back
// on `clear`.
#pragma once

#include "term/screen.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::term {

// Bytes of colour runs and combining marks the scroll-back keeps in all: about 25 runs on each
// of its 2000 lines, where a coloured prompt line has a handful.
inline constexpr std::size_t kScrollbackExtraBytes = 1024 * 1024;

class Scrollback {
 public:
  explicit Scrollback(std::size_t capacity = kScrollbackLines, std::size_t extra_budget = kScrollbackExtraBytes)
      : capacity_(capacity), extra_budget_(extra_budget) {}

  // Keeps `line`, dropping the oldest line when full.
  void push(const Line& line);
  // Takes the newest line back into `out`, as `cols` cells with the colours, attributes and marks
  // it was kept with. False when empty.
  bool pop(Line& out, int cols);

  std::size_t size() const { return size_; }
  // Characters of line `index` (0 the oldest) with their combining marks, wide characters once.
  std::string text(std::size_t index) const;

  void clear();
  std::size_t memory_bytes() const;

 private:
  // Columns [start, end) drawn with one pen other than the default.
  struct Run {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    std::uint16_t attrs = 0;
    Color fg;
    Color bg;
    Color ul;
  };
  struct Marks {
    std::uint16_t col = 0;
    char32_t cp[kMaxMarks] = {};
  };
  struct Entry {
    std::string text;
    std::vector<Run> runs;     // none: the default colours
    std::vector<Marks> marks;  // by column
    std::uint16_t used = 0;    // Line::used
    bool wrapped = false;
    std::size_t extra_bytes() const { return runs.capacity() * sizeof(Run) + marks.capacity() * sizeof(Marks); }
  };
  Entry& at(std::size_t index);
  const Entry& at(std::size_t index) const;
  void drop_extra(Entry& e);
  void keep_within_budget();

  std::size_t capacity_;
  std::size_t extra_budget_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;  // index of the oldest entry once the ring is full
  std::size_t size_ = 0;
  std::size_t extra_bytes_ = 0;
  // Entries older than this one (0 the oldest) have lost their extras to the budget.
  std::size_t plain_below_ = 0;
  // Where `push` gathers a line's runs and marks (at most a line's worth).
  std::vector<Run> scratch_runs_;
  std::vector<Marks> scratch_marks_;
};

}  // namespace tolvane::term
