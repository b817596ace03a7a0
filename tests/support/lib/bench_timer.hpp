// Timing for benchmarks: repeats a body until enough time has passed for a stable figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tolvane::testing {

// Seconds per run of `fn`, repeated at least `min_runs` times and for at least `min_time`.
template <class Fn>
double seconds_per_run(Fn&& fn, std::chrono::milliseconds min_time = std::chrono::milliseconds(500),
                       int min_runs = 3) {
  using Clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = Clock::now();
  auto now = start;
  while (runs < min_runs || now - start < min_time) {
    fn();
    ++runs;
    now = Clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / runs;
}

// The shortest of `passes` runs of `fn`, in seconds: for long runs on shared, noisy machines, where
// the fastest pass is the one least disturbed.
template <class Fn>
double best_seconds(int passes, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  double best = 0;
  for (int i = 0; i < passes; ++i) {
    const auto start = Clock::now();
    fn();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    best = i == 0 ? took : std::min(best, took);
  }
  return best;
}

// The middle value (the upper one of an even count); 0 for none. For figures taken round by round
// or run by run, where one disturbed round or run must not move the figure.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tolvane::testing
