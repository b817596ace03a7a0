// The assistant window: the service's own web application in a window of the shell, and the other
// ways to reach it (the system browser, the sign-in's authorization page).
//
// Entry points: the interface command open_tolvane, the menu row "打开Tolvane", a notification's
// click and the sign-in. Each runs in its caller's task and never waits for the main thread: window
// work is queued there in call order.
//
// Assistant windows show a remote site, so they share nothing with the settings window: a web
// context of their own (no host bridge, no local scheme, no settings-page scripts), whose web data
// is kept in a 0700 folder inside the configuration folder, which sandboxed commands cannot read.
// Each window applies the rules of assistant_rules.hpp to navigations and new windows, and the
// download rule of assistant_downloads.hpp. Closing an assistant window destroys it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "rt/expected.hpp"
#include "shell/app.hpp"

namespace tolvane::shell {

// Opens the window "tolvane" at the web application, or brings it forward, and hands it the page
// `target` (none, or not a valid page target: no target). Errors: "服务器地址不对:{}" with the
// configured text when the server address is not a URL, or the shell's text when the window
// cannot be built.
boost::asio::awaitable<Expected<void, std::string>> open_assistant_window(AppHandle app,
                                                                         std::optional<std::string> target);

// The web application in the system's browser; the opener's error as text. It returns once the
// browser has been started, so a task calls it through the blocking pool (rt::run_blocking).
Expected<void, std::string> open_assistant_in_browser(const AppHandle& app);

// The menu row "打开Tolvane": the window, else the browser; nothing is reported.
boost::asio::awaitable<void> open_assistant_from_tray(AppHandle app);

// The sign-in's authorization address `url`: in the window "tolvane" when it has the server's
// origin, else in the system's browser. A task; nothing is reported.
boost::asio::awaitable<void> open_authorization_page(AppHandle app, std::string url);

// What the sign-in (link::run_device_link) is given to open its authorization page: each call starts
// open_authorization_page(app, url) as a task of its own and returns at once. Any thread.
std::function<void(std::string)> authorization_opener(AppHandle app);

// A click on a notification: open_assistant_window(app, link); its failure is dropped.
boost::asio::awaitable<void> on_notification_click(AppHandle app, std::string link);

// Builds one assistant window labelled `label` at `url` (a parsed address), carrying the window
// origin text `origin`. The label is taken at once, so a second build of a label in use is refused
// with the shell's error; the window itself is made on the main thread, shown at once. Any thread.
Expected<void, std::string> build_assistant_window(const AppHandle& app, std::string label, std::string url,
                                                   std::string origin);

}  // namespace tolvane::shell
