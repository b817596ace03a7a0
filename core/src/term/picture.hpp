// The repaint picture: bytes that, written into a terminal emulator of the same size whatever it
// showed before, leave exactly the visible screen of a `Screen`: characters, colours, attributes,
// which rows run on into the next, cursor visibility and position, and the pen the program set;
// and leave the emulator in the program's modes, so that the output after the picture does there
// what it does on the program's terminal. A pure function of the screen, tested by replaying
// pictures into a fresh screen and, followed by the rest of a stream, into tmux.
#pragma once

#include "term/screen.hpp"

#include <string>

namespace tolvane::term {

// In order:
// 1. What a viewer may have left behind is undone: scroll region, origin, insert and new-line
//    modes, autowrap, reverse video, cursor keys and keypad, bracketed paste, mouse and focus
//    reports, character sets and shift state; the viewer goes to the main screen.
// 2. "\x1b[0m\x1b[H\x1b[2J": attributes reset, cursor home, screen erased.
// 3. The rendering: the cursor shown or hidden as the program left it, an attribute reset, cursor
//    home and erase to the end of the screen, then the rows top to bottom. Attributes change only
//    where cells differ; every run of blanks erased instead of written starts from reset
//    attributes (with the background of the blanks), so no attribute leaks into erased cells. A
//    row marked wrapped is written through its last column so that the viewer wraps into the next
//    row by itself. While the program uses the alternate screen, the main screen is drawn first
//    and the viewer left on it at the cursor, with the pen, that leaving the alternate screen
//    restores; then "\x1b[?1049h" (which saves them) and the alternate screen likewise. On the
//    main screen that cursor and pen are saved (DECSC) after the rows, for a later DECRC.
// 4. The program's modes set again: scroll region and origin mode, then the cursor at its
//    position (in origin mode counted from the region's top), then the other modes, the character
//    sets and the program's pen. When a wrap is pending (autowrap on and the last glyph at the
//    edge), the cursor is placed by writing that glyph again, and the picture ends there with the
//    pen; otherwise it ends with "\x1b[{row};{col}H", 1-based.
// 5. When the last output ended inside an escape sequence, a string or a UTF-8 character: its
//    start, so that the output after the picture continues it on the viewer as on the model.
std::string screen_picture(const Screen& screen);

}  // namespace tolvane::term
