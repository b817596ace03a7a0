// Opening a terminal (term_open) and closing one by number (term_close): the checks, the command
// policy with its question, the limit of live terminals, the shell on a new pseudo-terminal
// (confined when the sandbox is in force), the session's registration and its threads and task.
//
// Every failure before the shell has started leaves nothing behind: no sid taken, the
// pseudo-terminal and the process of the attempt released, nothing listed. Blocking work (the
// working folder, the sandbox's argument list, the spawn, the information object, /proc) runs on
// the blocking pool; no lock is held while waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "hand/hand.hpp"
#include "hand/op_error.hpp"
#include "perms/path_policy.hpp"
#include "rt/expected.hpp"

namespace tolvane::term {

// How long term_open lets the shell's first output settle before it answers.
inline constexpr std::chrono::milliseconds kOpenSettle{1500};

// term_open, its arguments read by the dispatcher's lenient rules (a value of another type, a
// negative or fractional size: absent).
struct OpenRequest {
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
  std::optional<std::string> title;
};

// "{} 的终端": "你" for the page's owner, "Tolvane" for the assistant.
std::string default_term_title(std::string_view by);

// The title of a new terminal: the given one without control characters, cut to kTitleMaxChars
// characters, else (absent or empty after that) the default.
std::string term_title(const std::optional<std::string>& given, std::string_view by);

// Opens the terminal and answers its snapshot once the first output has settled. The call's path
// policy is built with the working folder's resolution, on the blocking pool.
boost::asio::awaitable<Expected<nlohmann::json, OpError>> open_terminal(HandPtr hand, std::string by,
                                                                        OpenRequest request);

// term_close: the stop of the job `sid` is notified without waiting (HandHooks::stop_job;
// {"stopped": sid}, the list not announced); else the terminal `sid` is closed ({"closed": sid},
// after the list's announcement was asked for); else not_found. A sid above 4294967295 names nothing.
boost::asio::awaitable<Expected<nlohmann::json, OpError>> close_term_or_job(HandPtr hand, std::uint64_t sid);

}  // namespace tolvane::term
