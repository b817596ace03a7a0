// Input to a terminal, and the gate that applies the command policy to it line by line.
//
// Every key that can make a program run its line (line_end_at in keys.hpp: line feed, carriage
// return, Ctrl+O, the terminal's own NUL and Ctrl+D, and the line editors' default sequences that
// run the line) passes the gate first: the text before it is written and its echo awaited, the
// line the screen now shows is read back (prompt included) and checked against the command policy
// (`off` refuses, `ask` asks, `auto` asks when a risky-command rule matches). An allowed line gets
// its key; a refused one gets Ctrl+C instead, and nothing after it is written. The policy is read
// afresh at each such key.
//
// The gate is a guard against mistakes, not a boundary: it sees only what the screen shows. A line
// that is not echoed (stty -echo), keys a program was told to take as a line end (stty eol, eof;
// bindkey), an alias that runs something else, a program that reads the line itself (an editor, a
// REPL, a here-document), bytes that edit the line after it was read, or a command assembled over
// several lines all pass it unseen. The sandbox is the boundary.
//
// Writes go through the terminal's writer thread (writer.hpp); no lock is held while waiting for
// them, the echo, the user or the settle wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hand/hand.hpp"
#include "hand/op_error.hpp"
#include "rt/expected.hpp"
#include "term/session.hpp"

namespace tolvane::term {

// After the text of a line is written, the gate waits for its echo: until output came and then
// paused kEchoQuiet, looking every kEchoPoll, at most kEchoWaitMax.
inline constexpr std::chrono::milliseconds kEchoWaitMax{500};
inline constexpr std::chrono::milliseconds kEchoPoll{40};
inline constexpr std::chrono::milliseconds kEchoQuiet{60};

// Seconds term_send lets the output settle: the default and the bounds of its `wait`.
inline constexpr double kSendWaitDefault = 3.0;
inline constexpr double kSendWaitMin = 0.2;
inline constexpr double kSendWaitMax = 120.0;

// The terminal has ended: input is refused.
inline constexpr const char* kTermEndedText = "这个终端已经退出了";

// Writes `bytes` to the terminal whole: bad_request when it has ended, io when the write fails.
boost::asio::awaitable<Expected<void, OpError>> write_term_input(TermPtr term, std::string bytes);

// The gate. `by` is "owner" for the page's keystrokes, else the call's `by`. Refused while the
// agent is paused (with an activity entry, nothing written).
boost::asio::awaitable<Expected<void, OpError>> send_term_input(HandPtr hand, TermPtr term, std::string bytes,
                                                                std::string by);

// term_send, its arguments read by the dispatcher's lenient rules.
struct SendRequest {
  std::uint64_t sid = 0;
  std::string text;               // as given; line ends become Enter
  std::vector<std::string> keys;  // key names, in order, after the text
  bool enter = false;             // one Enter after the keys
  std::optional<double> wait;     // seconds; none: the default
};

// The bytes of a request: the typed text, the keys, then Enter; bad_request for an unknown key
// name (named as given) or when there is nothing to send.
Expected<std::string, OpError> request_bytes(const SendRequest& request);

// term_send: the input through the gate, the settle wait, then the snapshot.
boost::asio::awaitable<Expected<nlohmann::json, OpError>> send_to_terminal(HandPtr hand, std::string by,
                                                                           SendRequest request);

// term_read: the settle wait when `wait` (seconds, clamped to 0..120) is above 0, waiting for new
// output; then the snapshot.
boost::asio::awaitable<Expected<nlohmann::json, OpError>> read_terminal(HandPtr hand, std::uint64_t sid, double wait);

// Starts the terminal's input task: the owner's keystrokes, one chunk at a time in arrival order,
// through the gate; their errors have no caller and are dropped. It ends when the input queue is
// closed and empty. Holds only a weak reference to the agent object.
void start_input_task(const HandPtr& hand, const TermPtr& term);

}  // namespace tolvane::term
