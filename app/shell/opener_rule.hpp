// Which link activations in the settings page go to the system's opener (the user's browser, mail or
// telephone program) instead of navigating the page: a primary-button click without Meta or Alt, that
// the page did not handle itself, on a link that asks for a new window (target "_blank") or is clicked
// with Ctrl or Shift held, to an http, https, mailto or tel address. The settings window never shows
// such an address itself (it stays on its local scheme), so the user's own programs open it.
#pragma once

#include <string_view>

namespace tolvane::shell {

struct LinkActivation {
  bool link_clicked = false;  // the navigation comes from a click on a link (not a script or a form)
  unsigned button = 0;        // 1 primary, 2 middle, 3 secondary; 0 when no mouse event started it
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;  // Meta or Super (the Command key's place on Linux keyboards)
  bool new_window = false;  // the link opens a new window (target "_blank" and the like)
  std::string_view uri;
};

// The address's scheme, lower-cased ASCII, as RFC 3986 reads it; empty when it has none.
std::string opener_scheme(std::string_view uri);

bool goes_to_system_opener(const LinkActivation& activation);

}  // namespace tolvane::shell
