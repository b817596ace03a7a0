// Console front of the agent until the desktop shell is built: loads the state (configuration
// folder, config.json) and reports where it lives and how the link stands.
#include <cstdio>

#include "hand/hand.hpp"

int main() {
  auto hand = tolvane::load_state();
  auto status = tolvane::to_json(tolvane::link_status(*hand));
  std::printf("Tolvane desktop agent\nconfiguration folder: %s\nlink status: %s\n", hand->config_dir.c_str(),
              status.dump().c_str());
  std::printf("The desktop shell is not built yet; nothing more runs.\n");
  return 0;
}
