// What reaches libvterm, and what it parsed. Private to the screen model (screen.cpp).
//
// libvterm 0.1.4 has faults a program's output can reach, and keeps some state where nothing can
// read it back. `VtInput` sits in front of its parser, follows the byte stream with the same states
// (so that it sees every sequence exactly as libvterm does, cut anywhere between two feeds), and:
// - keeps at most kMaxCsiArgs parameters of a CSI sequence: libvterm writes past its array of 16
//   from the 17th on (a crash for "\x1b[1;1;...;1m"); later parameters are dropped up to the final
//   byte, so the parser stays in step;
// - keeps at most kMaxMarkRun zero-width characters in a row: libvterm gathers every combining mark
//   that follows a glyph into one buffer that only grows and draws the glyph again with all of them
//   at each read (a stream of marks costs memory and quadratic time);
// - hands a set or reset of several modes ("\x1b[?1;2004h") over as one sequence per mode: libvterm
//   acts on the first parameter only;
// - hides the colour parameters of an underline colour in its semicolon form ("\x1b[58;5;196m"):
//   libvterm does not know SGR 58 and would take "5" for blink and "196" for nothing;
// - reports every complete CSI and escape sequence and the shifts SO and SI, after libvterm has
//   seen them, so that the screen can keep the modes and attributes libvterm does not show, and a
//   CSI sequence also before, so that the screen knows what libvterm's callbacks come from.
//
// A CSI sequence is held back until its final byte (at most kMaxHeldCsi bytes; a longer one goes
// through as it comes, unchanged but for the parameters past the limit); control characters inside
// it go through at once, as libvterm executes them there anyway. A UTF-8 character cut between two
// feeds is held back until it is whole (at most 3 bytes).
//
// No I/O, no allocation beyond the held sequence; not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::term {

// A complete CSI sequence as libvterm 0.1.4 parses it.
struct CsiSeq {
  static constexpr int kMaxArgs = 16;
  static constexpr std::int32_t kMissing = -1;

  std::array<std::int32_t, kMaxArgs> args{};  // kMissing for an empty parameter
  std::array<bool, kMaxArgs> more{};          // a sub-parameter (':') follows this one
  int argc = 0;
  char leader = 0;  // the first private-marker byte ('?', '>', ...), 0 when none
  int leader_len = 0;
  char intermed = 0;  // the first intermediate byte (' ', '!', '$', ...), 0 when none
  int intermed_len = 0;
  char final = 0;

  std::int32_t arg(int i, std::int32_t fallback) const {
    return i < argc && args[static_cast<std::size_t>(i)] != kMissing ? args[static_cast<std::size_t>(i)] : fallback;
  }
  bool plain() const { return leader_len == 0 && intermed_len == 0; }
  bool dec() const { return leader_len == 1 && leader == '?' && intermed_len == 0; }
};

// How libvterm 0.1.4 walks the groups of an SGR sequence: the index of the last colour value that
// 38 or 48 at args[i] takes (palette 2 takes three, fewer when the sequence ends first; palette 5
// one; any other none, giving i + 1), and the index past the sub-parameters chained from args[i]
// (at least i + 1), where the next group starts.
int sgr_colour_end(const CsiSeq& s, int i);
int skip_subparams(const CsiSeq& s, int i);

class VtObserver {
 public:
  // Bytes for libvterm, in order.
  virtual void write(std::string_view bytes) = 0;
  // A complete sequence, before libvterm is given its final byte.
  virtual void csi_final(const CsiSeq& seq) = 0;
  // The same sequence, after libvterm has been given it.
  virtual void csi(const CsiSeq& seq) = 0;
  // An escape sequence: its intermediate bytes and final byte ("7", "(0", "=").
  virtual void esc(std::string_view seq) = 0;
  // SO (0x0E) or SI (0x0F).
  virtual void shift(unsigned char control) = 0;

 protected:
  ~VtObserver() = default;
};

class VtInput {
 public:
  static constexpr int kMaxCsiArgs = CsiSeq::kMaxArgs;
  static constexpr int kMaxMarkRun = 32;
  // A CSI sequence longer than this (parameters with thousands of digits) is not held back.
  static constexpr std::size_t kMaxHeldCsi = 256;

  void feed(std::string_view bytes, VtObserver& out);

  // Bytes that bring a parser at rest to where this one is now: the start of the sequence, string
  // or character under way (a sequence held back whole, the opening of a string whose text is
  // gone), so that the bytes that follow read the same after them. Empty at rest.
  std::string pending() const;

 private:
  enum class State : std::uint8_t { normal, esc, csi_leader, csi_args, csi_intermed, osc, dcs, esc_in_osc, esc_in_dcs };

  void begin_csi();
  void csi_param(unsigned char c);
  void finish_csi(unsigned char final, VtObserver& out);

  State state_ = State::normal;

  // Escape sequence under way.
  char esc_seq_[16] = {};
  std::size_t esc_len_ = 0;

  // CSI sequence under way: what libvterm has parsed so far, and the bytes held back.
  CsiSeq csi_;
  int argi_ = 0;            // the parameter being read
  bool dropping_ = false;   // past the last parameter kept
  bool streaming_ = false;  // too long to hold: its bytes go through as they come
  std::string held_;

  int marks_ = 0;  // zero-width characters since the last glyph of non-zero width
  char utf8_[4] = {};
  std::size_t utf8_len_ = 0;
};

}  // namespace tolvane::term
