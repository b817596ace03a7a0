#include "shell/notifications.hpp"

namespace tolvane::shell {

void start_notification(const AppHandle&, std::string, std::string, std::string, std::optional<ClickWaitSlot> slot) {
  if (slot) slot->release();
}

}  // namespace tolvane::shell
