// The assistant window: the service's own web application in a window of the shell.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"

namespace tolvane::shell {

// The menu row "打开Tolvane": opens the assistant window, or brings it forward. A task of the
// runtime; not awaited by its caller.
//
// The assistant window is not built yet: the row does nothing.
boost::asio::awaitable<void> open_assistant_from_tray(AppHandle app);

}  // namespace tolvane::shell
