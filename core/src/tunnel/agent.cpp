#include "tunnel/agent.hpp"

#include "risk/risk.hpp"
#include "transfer/registry.hpp"

namespace tolvane {

void install_agent_hooks(Hand& hand) {
  // A broken rule table must stop the agent at start, not at the first command.
  risk::compile_risk_rules();
  transfer::install_transfer_hooks(hand);
}

}  // namespace tolvane
