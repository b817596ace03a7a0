// Window builders of the desktop shell (GTK 3 + WebKit2GTK 4.1).
//
// The settings window "main" shows only the pages the program carries: they are served on a local
// scheme of its own web context ("tolvane://localhost/…") from the manifest's page table, each HTML
// page with the content security policy and its script hash as a response header. The window never
// leaves that scheme: every navigation elsewhere, every new window, drops and downloads are refused,
// so no remote or file page ever runs in the window that holds the host bridge.
//
// Everything here runs on the GTK main thread. The toolkit types are only named here, so including
// this header pulls in no toolkit header.
#pragma once

#include <functional>
#include <string_view>

#include "manifest/manifest.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace tolvane::shell {

inline constexpr std::string_view kLocalScheme = "tolvane";
// A host gives the pages an origin of their own, so that 'self' in the policy means them.
inline constexpr std::string_view kLocalHost = "localhost";

// True for an address on the local scheme and host: "tolvane://localhost/…", no user, no port.
bool is_local_uri(std::string_view uri);

struct SettingsWindowOptions {
  // WebKit's developer extras (the inspector): on only in builds made for testing.
  bool developer_extras = false;
  // Called before each navigation and new-window request of the window (`new_window` tells which),
  // before the local-scheme rule; true means the request was handled elsewhere (a link handed to the
  // system opener) and the page must not follow it.
  std::function<bool(WebKitNavigationAction*, bool new_window)> opener;
  // Called once the view is built, before its first page loads: where the host bridge's handlers
  // and scripts are added to the view's content manager.
  std::function<void(WebKitWebView*)> prepare;
};

struct SettingsWindow {
  GtkWindow* window = nullptr;  // owned by GTK's list of top-level windows
  WebKitWebView* view = nullptr;
};

// Builds window "main" from the manifest's window spec: title, default size, minimum size, centred,
// not shown, and starts loading its page. The manifest's page table and policy are copied into the
// window's scheme handler; the tables they describe are program data and outlive it.
SettingsWindow make_settings_window(const manifest::AppManifest& manifest, SettingsWindowOptions options = {});

// The label a window of this shell was built with ("main"), or empty.
std::string_view window_label(GtkWindow* window);

}  // namespace tolvane::shell
