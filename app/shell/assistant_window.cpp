#include "shell/assistant_window.hpp"

namespace tolvane::shell {

boost::asio::awaitable<void> open_assistant_from_tray(AppHandle) { co_return; }

}  // namespace tolvane::shell
