// A control socket for the application's own tests, present only in builds made with the CMake
// option TOLVANE_TEST_CONTROL (on in the project's default build, off for a packaged release) and
// open only when the environment names its path in TOLVANE_TEST_CONTROL_SOCKET, so a normal start has
// none.
//
// One JSON request per line, one JSON answer per line ({"ok": true, ...} or {"ok": false, "error"}):
//   {"cmd": "windows"}                          every labelled window: label, uri, mapped, visible,
//                                               width, height, focused, urgent, xid
//   {"cmd": "eval", "window": L, "script": S}   S run as the body of an async function in the page of
//                                               window L; "value" is its result as JSON
//   {"cmd": "dialog", "button": N}              answers the open (else the next) dialog with its N-th
//   {"cmd": "dialog", "folder": P}              button, or a chooser with the folder P; "dialog"
//                                               describes what was answered
//   {"cmd": "dialogs"}                          the dialogs open now
//   {"cmd": "journal"}                          what the shell did, in order ("show main", "attention:
//                                               urgent", "emit confirm", ...)
//
// Main thread; the socket is served by the main loop.
#pragma once

#include "shell/app.hpp"

namespace tolvane::shell {

// Whether this build has the test control (and WebKit's developer extras).
bool test_control_built();

// Opens the socket when the build has it and the environment names it; an error when it is named
// but cannot be opened. Nothing otherwise.
Expected<void, std::string> start_test_control(const AppHandle& app);

}  // namespace tolvane::shell
