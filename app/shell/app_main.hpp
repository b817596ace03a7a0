// The desktop application's entry point.
#pragma once

namespace tolvane::shell {

// Loads the agent, builds the application and runs the event loop on the calling (main) thread. Does
// not return: the process ends in the exit path (code 0 for a quit, a stop signal or a lost display),
// with 0 for a second start that handed over to the running instance, or with 101 after one line on
// standard error when start-up fails.
[[noreturn]] void app_main(int argc, char** argv);

}  // namespace tolvane::shell
