// Starting a task: the one completion handler every `co_spawn` of the agent uses, so that nothing a
// task throws is lost silently.
//
// An exception that escapes a task is written to stderr with the task's name. Cancellation
// (system_error with operation_aborted) is an expected ending and says nothing. A task spawned with
// Escape::abort holds state that cannot be trusted once it failed halfway (the agent runner, which
// alone keeps the agent linked): the process ends after the message instead of running on without
// it.
//
// Usage:
//   rt::spawn(rt::executor(), handle_call(...), "call");
//   asio::co_spawn(ex, task(), rt::report_escape("writer"));   // the same handler, by hand
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "rt/report.hpp"

namespace tolvane::rt {

// A completion handler for co_spawn, for tasks with or without a value (the value is dropped).
struct EscapeReport {
  const char* task;
  Escape on_escape = Escape::log;
  std::optional<std::uint64_t> id;

  void operator()(std::exception_ptr e) const noexcept { report_escaped(task, on_escape, e, id); }
  template <class T>
  void operator()(std::exception_ptr e, T&&) const noexcept {
    report_escaped(task, on_escape, e, id);
  }
};

inline EscapeReport report_escape(const char* task, Escape on_escape = Escape::log) { return {task, on_escape, {}}; }
inline EscapeReport report_escape(const char* task, std::uint64_t id) { return {task, Escape::log, id}; }

// Starts `task` on `ex`, not awaited, with the report above.
template <class Executor, class T>
void spawn(const Executor& ex, boost::asio::awaitable<T> task, const char* name, Escape on_escape = Escape::log) {
  boost::asio::co_spawn(ex, std::move(task), report_escape(name, on_escape));
}

}  // namespace tolvane::rt
