// The room of a pipe the agent reads from. A child writing faster than the agent reads blocks once
// the pipe is full; a larger pipe lets a burst of output pass without stalling the child on every
// few kilobytes.
//
// Linux: F_SETPIPE_SZ; the system's own limits (pipe-max-size, pipe-user-pages-soft) win, and a
// refusal keeps the default of 64 KiB. macOS grows its pipes by itself (up to 64 KiB) and has no
// such call: nothing is done there.
#pragma once

namespace tolvane::platform {

// Asks for `bytes` of room in the pipe `fd`; best effort, errors ignored.
void widen_pipe(int fd, int bytes) noexcept;

}  // namespace tolvane::platform
