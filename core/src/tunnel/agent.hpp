// Wiring of the agent core at start-up: the subsystems above the agent object register what it
// needs of them (stopping transfers on pause, repainting live views, the terminal list).
#pragma once

#include "hand/hand.hpp"

namespace tolvane {

// Called once, right after load_state, by the application and by every other front of the core.
void install_agent_hooks(Hand& hand);

}  // namespace tolvane
