// Helpers for the runtime tests: run a task on the runtime and wait for it with a deadline.
//
// A task that does not end in time means a lost wake-up, the very fault these tests look for. The
// task may still refer to the test's locals, so the binary aborts rather than return into a test
// frame that the task could later touch.
#pragma once

#include "rt/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>

namespace tolvane::rt::testing {

// Generous: only a hang should ever reach it, and sanitizer builds are slow.
inline constexpr std::chrono::seconds kHangLimit{60};

template <class Fut>
void await_or_abort(Fut& f, const char* what) {
  if (f.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: %s did not finish within %lld s (lost wake-up?)\n", what,
                 static_cast<long long>(kHangLimit.count()));
    std::abort();
  }
}

// Starts `a` on its own strand; the future gives its result or its exception.
template <class T>
std::future<T> start(boost::asio::awaitable<T> a,
                     boost::asio::any_io_executor ex = tolvane::rt::executor()) {
  auto p = std::make_shared<std::promise<T>>();
  std::future<T> f = p->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(a), [p](std::exception_ptr e) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value();
      }
    });
  } else {
    boost::asio::co_spawn(ex, std::move(a), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
  }
  return f;
}

// Runs `a` on its own strand and waits for it.
template <class T>
T run(boost::asio::awaitable<T> a) {
  std::future<T> f = start(std::move(a));
  await_or_abort(f, "task");
  return f.get();
}

// An awaitable pause on the task's own executor.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tolvane::rt::testing
