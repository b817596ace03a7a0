// The failure value of every operation the service can call, and the closed set of codes.
//
// An OpError is a user-facing sentence plus one code from a fixed set; it carries no error number
// and no chain of causes (whatever the user needs is in the sentence). The code is an enumeration
// so that it can never be built at run time; code_text() gives the wire spelling. Codes whose text
// begins with an underscore are internal: the transfers use them to tell call handling that they
// answered on their own, and call handling never puts them into a message to the service.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

enum class OpCode {
  bad_request,  // malformed call, unknown operation, a limit reached
  denied,       // refused by the access rules, the command policy or the user
  not_found,    // no such file, folder, job or terminal
  exists,       // the target exists and replacing it was not asked for
  io,           // input/output, process or pseudo-terminal failure
  os_denied,    // the operating system refused access
  paused,       // the user paused the agent
  busy,         // every call slot in use; sent by the tunnel itself, never carried by an OpError
  internal_replied,  // a transfer already sent its own result
  internal_aborted,  // a transfer was cancelled or its session ended
  internal_io,       // a receiving transfer failed and reported it in its own done message
};

// The code as sent to the service: "bad_request", ..., "_replied", "_aborted", "_io".
std::string_view code_text(OpCode code);

// True for the codes that never travel to the service.
bool is_internal(OpCode code);

inline std::ostream& operator<<(std::ostream& os, OpCode code) { return os << code_text(code); }

// The refusal of an operation while the user has paused the agent.
inline constexpr std::string_view kPausedRefusal = "用户在「Tolvane助手」里暂停了,现在不能操作这台电脑";

struct OpError {
  std::string message;  // a complete sentence for the user
  OpCode code = OpCode::io;

  static OpError bad_request(std::string message) { return {std::move(message), OpCode::bad_request}; }
  static OpError denied(std::string message) { return {std::move(message), OpCode::denied}; }
  static OpError not_found(std::string message) { return {std::move(message), OpCode::not_found}; }
  static OpError exists(std::string message) { return {std::move(message), OpCode::exists}; }
  static OpError io(std::string message) { return {std::move(message), OpCode::io}; }
  static OpError os_denied(std::string message) { return {std::move(message), OpCode::os_denied}; }
  static OpError paused(std::string message) { return {std::move(message), OpCode::paused}; }

  bool operator==(const OpError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const OpError& e) {
  return os << e.code << ": " << e.message;
}

// An OpError with code bad_request and the given message.
OpError bad_request_error(std::string message);

// The refusal of a command when the user switched commands off.
OpError commands_disabled_error();

// The text of an I/O error as the user sees it: for an error of the operating system (system or
// generic category) its description and number as "{description} (os error {n})"; for an error of
// any other category (one made inside the program) its message alone.
std::string io_error_text(const std::error_code& error);

// Maps a file-system failure to its OpError by kind: ENOENT -> not_found, EACCES/EPERM ->
// os_denied (with the error's text), EEXIST -> exists; anything else -> io with the error's text.
// Only errors of the operating system have a kind; any other category maps to io.
OpError io_error_code(const std::error_code& error);

}  // namespace tolvane
