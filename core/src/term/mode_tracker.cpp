// Following the modes and the pen attributes libvterm does not keep (see mode_tracker.hpp).
#include "term/mode_tracker.hpp"

#include <algorithm>

namespace tolvane::term {
namespace {

// The colour after 38, 48 or 58 at args[i] in either form: "58;5;n", "58;2;r;g;b", "58:5:n",
// "58:2:r:g:b" and "58:2:space:r:g:b". Standard when it names none.
Color sgr_colour(const CsiSeq& s, int i) {
  auto at = [&](int k) -> std::int32_t {
    return k < s.argc ? s.args[static_cast<std::size_t>(k)] : CsiSeq::kMissing;
  };
  auto byte = [&](int k) { return static_cast<std::uint8_t>(std::clamp(at(k), 0, 255)); };
  const std::int32_t palette = at(i + 1);
  if (palette == 5) {
    return at(i + 2) >= 0 && at(i + 2) <= 255 ? Color::indexed(byte(i + 2)) : Color{};
  }
  if (palette != 2) return Color{};
  int first = i + 2;
  if (s.more[static_cast<std::size_t>(i)]) {
    // Colon form: a colour space before the values when there are four of them.
    int n = 0;
    for (int k = i + 1; k < s.argc && s.more[static_cast<std::size_t>(k)]; ++k) ++n;
    if (n >= 4) ++first;
  }
  if (first + 2 >= s.argc) return Color{};
  return Color::rgb(byte(first), byte(first + 1), byte(first + 2));
}

}  // namespace

void ModeTracker::reset() {
  modes_ = TermModes{};
  pen_ = PenExtras{};
}

// Walks the groups of parameters as libvterm does, so that a colour's values are never read as
// attributes; 58 takes its values as 38 does (VtInput hid them from libvterm).
void ModeTracker::sgr(const CsiSeq& s) {
  auto flag = [&](std::uint16_t bit, bool on) {
    pen_.attrs = on ? static_cast<std::uint16_t>(pen_.attrs | bit) : static_cast<std::uint16_t>(pen_.attrs & ~bit);
  };
  int i = 0;
  while (i < s.argc) {
    const std::int32_t v = s.args[static_cast<std::size_t>(i)];
    int next = i;
    switch (v) {
      case CsiSeq::kMissing:
      case 0: pen_ = PenExtras{}; break;
      case 2: flag(attr::faint, true); break;
      case 22: flag(attr::faint, false); break;
      case 8: flag(attr::conceal, true); break;
      case 28: flag(attr::conceal, false); break;
      case 53: flag(attr::overline, true); break;
      case 55: flag(attr::overline, false); break;
      case 59: pen_.ul = Color{}; break;
      case 38:
      case 48: next = sgr_colour_end(s, i); break;
      case 58:
        pen_.ul = sgr_colour(s, i);
        if (!s.more[static_cast<std::size_t>(i)]) next = sgr_colour_end(s, i);
        break;
      default: break;
    }
    i = skip_subparams(s, next);
  }
}

ModeTracker::Saved ModeTracker::dec_mode(std::int32_t mode, bool on) {
  switch (mode) {
    case 1: modes_.cursor_keys = on; break;
    case 5: modes_.reverse = on; break;
    case 6: modes_.origin = on; break;
    case 7: modes_.autowrap = on; break;
    case 1000:
    case 1002:
    case 1003: modes_.mouse = on ? mode : 0; break;
    case 1004: modes_.focus_events = on; break;
    case 1005:
    case 1006:
    case 1015: modes_.mouse_encoding = on ? mode : 0; break;
    case 1048:
    case 1049:
      // The switch itself comes through libvterm's callback; the cursor is saved after the switch
      // to the alternate screen and restored after the switch back.
      if (on) {
        saved_pen_ = pen_;
        return Saved::save;
      }
      pen_ = saved_pen_;
      return Saved::restore;
    case 2004: modes_.bracketed_paste = on; break;
    default: break;
  }
  return Saved::none;
}

ModeTracker::Saved ModeTracker::csi(const CsiSeq& s, int rows) {
  if (s.final == 'm' && s.plain()) {
    sgr(s);
  } else if ((s.final == 'h' || s.final == 'l') && s.argc >= 1 && s.args[0] != CsiSeq::kMissing) {
    const bool on = s.final == 'h';
    if (s.dec()) return dec_mode(s.args[0], on);
    if (s.plain() && s.args[0] == 4) modes_.insert = on;
    if (s.plain() && s.args[0] == 20) modes_.newline = on;
  } else if (s.final == 'r' && s.plain()) {
    int top = s.arg(0, 1) - 1;
    int bottom = s.argc < 2 || s.args[1] == CsiSeq::kMissing ? -1 : s.args[1];
    top = std::clamp(top, 0, rows);
    bottom = std::max(bottom, -1);
    if (top == 0 && bottom == rows) {
      bottom = -1;
    } else {
      bottom = std::min(bottom, rows);
    }
    if ((bottom == -1 ? rows : bottom) <= top) {
      top = 0;
      bottom = -1;
    }
    modes_.scroll_top = top;
    modes_.scroll_bottom = bottom;
  }
  return Saved::none;
}

ModeTracker::Saved ModeTracker::esc(std::string_view seq) {
  if (seq.size() == 1) {
    switch (seq[0]) {
      case '7':
        saved_pen_ = pen_;
        return Saved::save;
      case '8':
        pen_ = saved_pen_;
        return Saved::restore;
      case '=': modes_.keypad = true; break;
      case '>': modes_.keypad = false; break;
      case 'c': reset(); break;
      case 'n': modes_.gl = 2; break;
      case 'o': modes_.gl = 3; break;
      default: break;
    }
  } else if (seq.size() == 2 && seq[0] >= '(' && seq[0] <= '+' &&
             (seq[1] == '0' || seq[1] == 'A' || seq[1] == 'B')) {
    modes_.charsets[seq[0] - '('] = seq[1];  // the sets libvterm knows; others leave the set be
  }
  return Saved::none;
}

void ModeTracker::shift(unsigned char control) { modes_.gl = control == 0x0E ? 1 : 0; }

}  // namespace tolvane::term
