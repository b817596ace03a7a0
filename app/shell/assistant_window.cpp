// Stand-ins until the assistant window is built: the window is not available, the browser and the
// authorization page go through the system opener without checks of their own.
#include "shell/assistant_window.hpp"

namespace tolvane::shell {

boost::asio::awaitable<Expected<void, std::string>> open_assistant_window(AppHandle, std::optional<std::string>) {
  co_return unexpected(std::string("the assistant window is not available yet"));
}

Expected<void, std::string> open_assistant_in_browser(const AppHandle&) {
  return unexpected(std::string("the assistant window is not available yet"));
}

boost::asio::awaitable<void> open_assistant_from_tray(AppHandle) { co_return; }

boost::asio::awaitable<void> open_authorization_page(AppHandle, std::string) { co_return; }

}  // namespace tolvane::shell
