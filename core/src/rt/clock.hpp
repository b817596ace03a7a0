// Wall-clock time as whole units since 1970-01-01 00:00:00 UTC, for timestamps written to files,
// messages and temporary file names. A clock set before 1970 gives 0 rather than a huge
// unsigned value from a negative count.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolvane::rt {

// Milliseconds since 1970 for t: whole seconds * 1000 + sub-second nanoseconds / 1e6, rounded
// down; 0 for any time before 1970.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Nanoseconds since 1970 for t; 0 for any time before 1970.
std::uint64_t ns_since_epoch(std::chrono::system_clock::time_point t);

// ms_since_epoch / ns_since_epoch of the current wall-clock time.
std::uint64_t now_ms();
std::uint64_t now_ns();

// Jobs and terminals measure durations and ages on the monotonic clock, which stands still while
// the computer sleeps and never jumps when the wall clock is set.
using AgeClock = std::chrono::steady_clock;

}  // namespace tolvane::rt
