// Cost of the folder listing, as time per listing and as a ratio to the floor a listing cannot go
// below: a plain directory read with one fstatat per examined entry. Two shapes: a folder at the
// entry cap (every entry examined, lower-cased and sorted) and a huge folder (only counted past
// the cap, so its cost should stay near a bare directory read).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_timer.hpp"
#include "ops/file_ops.hpp"
#include "perms/path_policy.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Short runs are timed over many repetitions, for at least this long.
constexpr std::chrono::milliseconds kMinMeasure{500};

template <class Fn>
double seconds_per_run(Fn&& fn) {
  return tolvane::testing::seconds_per_run(std::forward<Fn>(fn), kMinMeasure);
}

volatile std::size_t g_sink;

// The floor: read every name, fstatat the first `examine` of them.
void bare_listing(const fs::path& dir, std::size_t examine) {
  DIR* d = ::opendir(dir.c_str());
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (n++ < examine) {
      struct stat st {};
      ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      g_sink = g_sink + static_cast<std::size_t>(st.st_size);
    }
  }
  ::closedir(d);
  g_sink = g_sink + n;
}

void fill(const fs::path& dir, std::size_t files) {
  fs::create_directories(dir);
  for (std::size_t i = 0; i < files; ++i) {
    // Mixed case so the sort has real work; a few folders so the folder-first rule matters.
    std::string name = (i % 3 ? "File_" : "file_") + std::to_string(i * 7919 % files);
    if (i % 50 == 0) fs::create_directory(dir / name);
    else std::ofstream(dir / name) << "x";
  }
}

}  // namespace

int main() {
  tolvane::testing::TempDir tmp;
  tolvane::HandConfig config;
  config.mode = tolvane::AccessMode::full;
  const auto policy = tolvane::perms::build_policy(config, tmp / "config");

  struct Shape {
    const char* name;
    std::size_t files;
  };
  const Shape shapes[] = {{"2000 entries", tolvane::ops::kListMaxEntries}, {"200000 entries", 200'000}};
  std::printf("%-16s %14s %14s %8s\n", "folder", "list_dir", "bare read", "ratio");
  for (const Shape& s : shapes) {
    const fs::path dir = tmp / s.name;
    fill(dir, s.files);
    const nlohmann::json args = {{"path", dir.string()}};
    const double listing = seconds_per_run([&] {
      auto r = tolvane::ops::list_dir(policy, args);
      g_sink = g_sink + (r ? (*r)["entries"].size() : 0);
    });
    const double floor = seconds_per_run([&] { bare_listing(dir, tolvane::ops::kListMaxEntries); });
    std::printf("%-16s %11.3f ms %11.3f ms %8.2f\n", s.name, listing * 1e3, floor * 1e3, listing / floor);
  }
  return 0;
}
