// The assistant window's decisions, apart from the toolkit: which address a window opens, which
// page target it is handed, what the page's navigations and new-window requests may do, where the
// sign-in's authorization page goes, and the window labels.
//
// The assistant windows show the service's web application, a remote site. Their rules keep the
// site inside its own origin and hand only a few kinds of address to the user's own programs:
// - a navigation goes ahead for http, https, data, blob and about; tel and mailto go to the system
//   opener instead; anything else (file, ftp, javascript, custom schemes) is refused;
// - a new window on the window's own origin (compared as origin texts) becomes another assistant
//   window; tel, http, https and mailto elsewhere go to the system opener; the web view's own new
//   window is always refused.
//
// Pure functions and two small thread-safe registries; no toolkit, no I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "rt/expected.hpp"

namespace tolvane::shell {

// The window the entry points open and look for; extra windows are "tolvane-1", "tolvane-2", ...
inline constexpr std::string_view kAssistantWindow = "tolvane";
inline constexpr std::string_view kAssistantTitle = "Tolvane";
inline constexpr int kAssistantWidth = 1280;
inline constexpr int kAssistantHeight = 840;
inline constexpr int kAssistantMinWidth = 720;
inline constexpr int kAssistantMinHeight = 520;
// The web application's path on the configured server.
inline constexpr std::string_view kAssistantPath = "/app";
// Run at document start in the top frame of every assistant page.
inline constexpr std::string_view kAssistantMarkScript = "window.__TOLVANE_APP__ = true;";

// The page target to hand on: `target` when it is not empty and a valid page target, else none.
std::optional<std::string> usable_target(const std::optional<std::string>& target);

// The script that hands an open window's page a target: the target as a JSON string in
// "window.notifyOpenLink && window.notifyOpenLink({})".
std::string notify_open_link_script(std::string_view target);

// Where the window "tolvane" opens: the configured server with the path "/app" (scheme, host, port,
// query and fragment kept) and, for a new window with a target, the query "open=<target>".
struct AssistantAddress {
  std::string url;     // with the target's query when one was given
  std::string origin;  // the window origin text
};
// Error: "服务器地址不对:{}" with the configured text as it stands.
Expected<AssistantAddress, std::string> assistant_address(std::string_view server,
                                                          const std::optional<std::string>& target);

// The web application in the browser: the configured text with every trailing "/" removed, then
// "/app". Not parsed: a path of the configured address stays in front.
std::string browser_address(std::string_view server);

enum class NavigationVerdict { allow, to_opener, refuse };
// The navigation rule, by the address's scheme alone.
NavigationVerdict assistant_navigation(std::string_view uri);

enum class NewWindowVerdict { extra_window, to_opener, ignore };
// The new-window rule for a request from a window that carries `window_origin`.
NewWindowVerdict assistant_new_window(std::string_view uri, std::string_view window_origin);

enum class AuthorizationRoute { nothing, window, opener };
// Where the sign-in's authorization address goes. Not an address (the empty text included):
// nothing. On the configured server's origin (tuple origins, default ports counted): the window
// "tolvane". Otherwise, and when the server does not parse, the system opener, but only for an http
// or https address: the service is not given a way to start the handlers of other schemes.
AuthorizationRoute authorization_route(std::string_view url, std::string_view server);

// Labels of the assistant windows that exist or are being built. A label is taken before its
// window is asked for and given back when the window is destroyed, so two builds of one label never
// both go ahead: the second is refused. Any thread.
class WindowLabels {
 public:
  // True when `label` was free and is now taken.
  bool take(std::string_view label);
  void give_back(std::string_view label);
  bool contains(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> labels_;
};

// The error of a build whose label is taken.
std::string label_in_use_error(std::string_view label);

// The numbers of extra windows: one counter for the process, from 1, never reset; a number is used
// once even when its window could not be built. Any thread.
class WindowNumbers {
 public:
  std::uint32_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> next_{1};
};

// "tolvane-<n>".
std::string extra_window_label(std::uint32_t n);

}  // namespace tolvane::shell
