// The terminal modes and pen attributes that libvterm 0.1.4 keeps where they cannot be read back,
// or does not keep at all, followed from the sequences `VtInput` reports. Private to the screen
// model (screen.cpp).
//
// Modes that change what later output does to the screen (scroll region, origin, insert,
// autowrap, new-line mode, character sets) follow libvterm's own rules, so that the model and what
// it reports agree: a mode set or reset acts on the first parameter (VtInput hands the others over
// one by one), DECSTBM clamps and refuses a region as libvterm does, a soft reset (DECSTR) does
// nothing, as in libvterm and tmux. Modes libvterm does not act on (keypad, cursor keys,
// bracketed paste, mouse reporting, focus events) follow xterm. A full reset (RIS) restores every
// default.
//
// Faint (SGR 2), conceal (8), overline (53) and the underline colour (58) are kept here with the
// rest of the pen libvterm reports, saved and restored along with libvterm's own saved pen.
#pragma once

#include "term/screen.hpp"
#include "term/vt_input.hpp"

#include <string_view>

namespace tolvane::term {

// The part of the pen libvterm does not keep.
struct PenExtras {
  std::uint16_t attrs = 0;  // attr::faint, attr::conceal, attr::overline
  Color ul;
};

class ModeTracker {
 public:
  // What a sequence did to the saved cursor, which the screen keeps for itself.
  enum class Saved { none, save, restore };

  Saved csi(const CsiSeq& seq, int rows);
  Saved esc(std::string_view seq);
  void shift(unsigned char control);

  const TermModes& modes() const { return modes_; }
  const PenExtras& pen() const { return pen_; }

 private:
  void sgr(const CsiSeq& seq);
  Saved dec_mode(std::int32_t mode, bool on);
  void reset();

  TermModes modes_;
  PenExtras pen_;
  PenExtras saved_pen_;
};

}  // namespace tolvane::term
