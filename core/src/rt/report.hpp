// Reporting a failure that has no caller to go to: what escaped a spawned task, a pool or background
// body, a thread of its own, serial or spaced work. Light on purpose, so that headers which run
// bodies can name it without the task machinery of rt/spawn.hpp.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

namespace tolvane::rt {

enum class Escape { log, abort };

// Writes what escaped the task `task` (a string literal; with the number of what it served, such as
// a job's, when given) to stderr; ends the process for Escape::abort. Does nothing for no exception
// or a cancellation (system_error with operation_aborted), which is an expected ending.
void report_escaped(const char* task, Escape on_escape, std::exception_ptr e,
                    std::optional<std::uint64_t> id = std::nullopt) noexcept;

// The same for a failure caught as a text (a consumer's fault that ended its drain).
void report_failure(const char* task, std::string_view what) noexcept;

// How many failures were reported in this process (a cancellation is none): for tests.
std::uint64_t reported_failures() noexcept;

}  // namespace tolvane::rt
