// The completion handler of spawned tasks (see spawn.hpp).
#include "rt/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tolvane::rt {

namespace {

std::atomic<std::uint64_t> g_reported{0};

void write_line(const char* task, std::optional<std::uint64_t> id, const char* what) noexcept {
  g_reported.fetch_add(1, std::memory_order_relaxed);
  if (id) {
    std::fprintf(stderr, "tolvane: task %s %llu failed%s%s\n", task, static_cast<unsigned long long>(*id),
                 what ? ": " : "", what ? what : "");
  } else {
    std::fprintf(stderr, "tolvane: task %s failed%s%s\n", task, what ? ": " : "", what ? what : "");
  }
}

}  // namespace

void report_escaped(const char* task, Escape on_escape, std::exception_ptr e, std::optional<std::uint64_t> id) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == boost::asio::error::operation_aborted) return;
    write_line(task, id, x.what());
  } catch (const std::exception& x) {
    write_line(task, id, x.what());
  } catch (...) {
    write_line(task, id, nullptr);
  }
  if (on_escape == Escape::abort) {
    std::fprintf(stderr, "tolvane: the agent cannot go on without task %s\n", task);
    std::fflush(stderr);
    std::abort();
  }
}

std::uint64_t reported_failures() noexcept { return g_reported.load(std::memory_order_relaxed); }

void report_failure(const char* task, std::string_view what) noexcept {
  g_reported.fetch_add(1, std::memory_order_relaxed);
  std::fprintf(stderr, "tolvane: task %s failed: %.*s\n", task, static_cast<int>(what.size()), what.data());
}

}  // namespace tolvane::rt
