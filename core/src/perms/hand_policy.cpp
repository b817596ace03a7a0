// The policy and sandbox decisions over the live agent object: each works on a configuration
// snapshot, so no lock of the agent is held while the file system is queried.
#include "hand/hand.hpp"
#include "perms/path_policy.hpp"
#include "perms/sandbox.hpp"

namespace tolvane::perms {

PathPolicy build_policy(const Hand& hand) { return build_policy(config_snapshot(hand), hand.config_dir); }

bool sandbox_in_force_for_start(const Hand& hand) { return sandbox_in_force_for_start(config_snapshot(hand)); }

}  // namespace tolvane::perms
