#include "shell/x11_support.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <unistd.h>

namespace tolvane::shell {
namespace {

void (*g_lost)() = nullptr;

#ifdef GDK_WINDOWING_X11
int on_io_error(Display*) {
  if (g_lost != nullptr) g_lost();
  ::_exit(0);
}
#endif

}  // namespace

void on_x11_connection_lost(GdkDisplay* display, void (*lost)()) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_lost = lost;
  XSetIOErrorHandler(on_io_error);
#else
  (void)display;
  (void)lost;
#endif
}

std::optional<std::uint32_t> x11_server_time(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#else
  (void)widget;
#endif
  return std::nullopt;
}

std::optional<unsigned long> x11_window_id(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) return gdk_x11_window_get_xid(window);
#else
  (void)widget;
#endif
  return std::nullopt;
}

}  // namespace tolvane::shell
