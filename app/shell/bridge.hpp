// The host bridge of the settings page: the page's only way to native code.
//
// The page finds one global object, `__HAND_HOST__` (the page's stand-in `__HAND_MOCK__` has the same
// shape), with:
//   invoke(cmd, args)          -> Promise: resolves with the command's JSON result, rejects with its
//                                 error text
//   listen(event, cb)          -> Promise of an unlisten function; cb gets {event, payload}, payload
//                                 being the event's parsed JSON
//   dialog.ask(message, {title, kind, okLabel, cancelLabel}) -> Promise<boolean>, true for OK
//   dialog.open({title})       -> Promise of one folder's path, or null when cancelled
// Calls travel over a reply-capable script message handler; events come back as an argument of a
// function call in the page, never spliced into script text.
//
// Every call is checked on native facts before anything runs (bridge_acl.hpp): the label of the
// window holding the view, and whether the view's current address is on the local scheme. A host
// operation ("dialog|open") runs only when granted to that window and page; the application's
// commands only from the local page of "main", by their exact name (app_commands.hpp). A granted
// operation this page never uses answers "not available on this platform".
//
// Main thread only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "manifest/grants.hpp"
#include "rt/expected.hpp"
#include "shell/app_commands.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tolvane::shell {

inline constexpr std::string_view kBridgeGlobal = "__HAND_HOST__";
// The script message handler's name (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandler = "tolvaneBridge";
inline constexpr std::string_view kNotAvailable = "not available on this platform";
// Largest arguments accepted from the page, as JSON text; the page's own calls are tiny.
inline constexpr std::size_t kBridgeArgsMaxBytes = 1024 * 1024;

struct BridgeOptions {
  manifest::GrantTables grants;
  std::span<const AppCommand> commands;
  AppHandle app;  // handed to the commands; may be null where no command needs it (tests)
};

// Adds the bridge to `view`: the page script (at document start, top frame), the message handler
// and its checks. Call before the view loads its first page.
void install_host_bridge(WebKitWebView* view, BridgeOptions options);

// Emits `event` with `payload_json` (one JSON text) to every page that listens for it. Main thread.
Expected<void, std::string> emit_to_pages(std::string_view event, std::string payload_json);

}  // namespace tolvane::shell
