// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The default time a test waits for a condition. A sanitizer build runs several times slower, and
// CI runs it on a busy machine beside other tests: it gets the slack it needs. A wait that ends
// early on a fast machine costs nothing, so only a failing test ever waits this long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kDefaultWait{30'000};
#else
inline constexpr std::chrono::milliseconds kDefaultWait{10'000};
#endif

// Polls `cond` until it holds or `limit` passes; tests wait on conditions, never on bare sleeps.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = kDefaultWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tolvane::testing
