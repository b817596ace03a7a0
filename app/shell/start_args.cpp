#include "shell/start_args.hpp"

namespace tolvane::shell {

bool started_hidden(std::span<const char* const> argv) {
  for (const char* arg : argv)
    if (arg != nullptr && std::string_view(arg) == kHiddenArgument) return true;
  return false;
}

}  // namespace tolvane::shell
