// The assistant window: the service's own web application in a window of the shell, and the other
// ways to reach it (the system browser, the sign-in's authorization page).
//
// Entry points: the interface command open_tolvane, the menu row "打开Tolvane", a notification's
// click and the sign-in. Each runs in its caller's task and never waits for the main thread: window
// work is queued there in call order.
#pragma once

#include <boost/asio/awaitable.hpp>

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

// The web application in the system's browser; the opener's error as text.
Expected<void, std::string> open_assistant_in_browser(const AppHandle& app);

// The menu row "打开Tolvane": the window, else the browser; nothing is reported.
boost::asio::awaitable<void> open_assistant_from_tray(AppHandle app);

// The sign-in's authorization address `url`: in the window "tolvane" when it has the server's
// origin, else in the system's browser. A task; nothing is reported.
boost::asio::awaitable<void> open_authorization_page(AppHandle app, std::string url);

}  // namespace tolvane::shell
