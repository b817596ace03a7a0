// The resident memory of a process as the kernel counts it (/proc/PID/status), for tests and
// benchmarks that bound what a flood costs the agent process: VmRSS now, and VmHWM, the peak over
// the process's life, which no sampling can miss.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tolvane::testing {

// A field of /proc/PID/status counted in KiB ("VmRSS", "VmHWM"), in MiB; -1 when it cannot be read.
inline double status_mib(pid_t pid, const char* field) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(st, line);) {
    if (line.rfind(want, 0) == 0) return std::stod(line.substr(want.size())) / 1024.0;
  }
  return -1;
}

inline double resident_mib(pid_t pid) { return status_mib(pid, "VmRSS"); }
inline double peak_resident_mib(pid_t pid) { return status_mib(pid, "VmHWM"); }

// Waits until the process's resident memory has not grown by more than half a MiB for `quiet`, or
// `limit` has passed: the work a flood set off has run as far as it can. Returning early only
// means less was measured, never a wrong bound.
inline void wait_resident_settled(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  double last = resident_mib(pid);
  auto still_since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = resident_mib(pid);
    if (now > last + 0.5) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= quiet) {
      return;
    }
  }
}

}  // namespace tolvane::testing
