// The information object: what this computer offers and how the user has set it up. Sent in every
// hello, returned by the `info` operation and pushed again whenever something in it may change.
#pragma once

#include <nlohmann/json.hpp>

#include "hand/hand.hpp"

namespace tolvane {

// The agent's version as the service sees it.
inline constexpr const char* kAgentVersion = "0.1.6";

// Built fresh from a configuration copy and a path policy taken now. Never fails.
nlohmann::json build_info(Hand& hand);

// Offers {"t":"info","info":…} to the current session's outbox without waiting; nothing when offline.
void send_info(Hand& hand);

// Broadcasts the terminal list to the page, then send_info.
void resend_info(Hand& hand);

}  // namespace tolvane
