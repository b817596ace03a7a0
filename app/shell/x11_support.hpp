// What the shell needs of X11 itself.
//
// The end of an X11 connection. Xlib calls its fatal I/O error handler when the display goes away
// (the X server ends or the connection breaks) and ends the process when the handler returns; the
// toolkit's own handler just ends it. The application's exit path must run first.
//
// Apart from the rest of the shell because Xlib's headers define names (Status, None, Bool) that
// clash with the core's.
#pragma once

#include <cstdint>
#include <optional>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GtkWidget GtkWidget;

namespace tolvane::shell {

// When `display` is an X11 display: `lost` runs, on the main thread, inside Xlib's handler once the
// connection is lost. It must not return (nor touch the display). Nothing on other displays.
void on_x11_connection_lost(GdkDisplay* display, void (*lost)());

// The X server's time now, for a request the window manager should treat as the user's latest (a
// present without a time may be taken for focus stealing); none off X11 or before the widget has a
// window.
std::optional<std::uint32_t> x11_server_time(GtkWidget* widget);

// The X window id of a realized widget's window; none off X11.
std::optional<unsigned long> x11_window_id(GtkWidget* widget);

}  // namespace tolvane::shell
