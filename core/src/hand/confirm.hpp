// Questions to the user. A question is shown through the page event `confirm` and answered through
// answer_confirm; anything but an explicit permission within 60 seconds is a refusal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "hand/hand.hpp"

namespace tolvane {

// How long a question waits for the user, on the monotonic clock.
inline constexpr std::chrono::seconds kConfirmTimeout{60};
// The reason a question gives when the user chose to confirm every command (and terminal).
inline constexpr const char* kAskEveryCommandReason = "你设置了每条命令都要确认";
// Longest command shown to the user, in characters; a longer one is shown cut, with a visible note.
inline constexpr std::size_t kConfirmCommandMaxChars = 4000;

// The command as the page shows it: whole, or its first 4000 characters followed by a note that
// says it was cut and how long it is, so the user never approves text they cannot see.
std::string confirm_display_command(std::string_view command);

// Asks the user; true only when the user allowed this one action. Refuses at once while no desktop
// shell is attached. `timeout` exists for tests.
boost::asio::awaitable<bool> ask_confirm(HandPtr hand, std::string kind, std::string command, std::string cwd,
                                         std::string reason, std::chrono::milliseconds timeout = kConfirmTimeout);

// The user's answer from the page. Never fails; an unknown id only broadcasts `confirm_done`.
void answer_confirm(Hand& hand, std::uint64_t id, bool allow);

}  // namespace tolvane
