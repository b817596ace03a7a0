// The Linux runner's rules come from the same inputs as the sandbox profile, and the maker of
// missing protected paths makes them only where no link leads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "perms/sandbox_lists.hpp"
#include "perms/sandbox_rules.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

namespace tolvane::perms {
namespace {

using platform::EntryKind;
using tolvane::testing::mode_of;
using tolvane::testing::TempDir;

TEST(SandboxRules, TakeThePresentRootsTheFixedListsAndTheProtectedConfigurationFolder) {
  tolvane::testing::TempDir tmp;
  fs::create_directories(tmp / "real-config");
  fs::create_directory_symlink(tmp / "real-config", tmp / "config-link");
  PathPolicy p;
  p.home = "/home/u";
  p.roots = {
      {"~/Work", fs::path("/home/u/Work"), true},
      {"/gone", std::nullopt, true},
      {"/srv/ref", fs::path("/srv/ref"), false},
  };
  platform::SandboxRules r = build_sandbox_rules(p, tmp / "config-link");
  EXPECT_EQ(r.home, "/home/u");
  ASSERT_EQ(r.roots.size(), 2u);  // the missing root grants nothing
  EXPECT_EQ(r.roots[0].path, "/home/u/Work");
  EXPECT_TRUE(r.roots[0].write);
  EXPECT_EQ(r.roots[1].path, "/srv/ref");
  EXPECT_FALSE(r.roots[1].write);
  ASSERT_EQ(r.cache_folders.size(), kCacheFolders.size());
  EXPECT_EQ(r.cache_folders[1], "/home/u/.cache");
  ASSERT_EQ(r.extra_readable.size(), kExtraReadable.size());
  ASSERT_EQ(r.protected_paths.size(), kProtectedPaths.size());
  EXPECT_EQ(r.protected_paths.front().path, "/home/u/.ssh");
  EXPECT_EQ(r.protected_paths.back().path, "/home/u/.local/share/fish/fish_history");
  EXPECT_TRUE(r.make_missing);
  EXPECT_EQ(r.config_dir, fs::canonical(tmp / "real-config"));  // links resolved, as the checks protect it
  EXPECT_EQ(r.temp_folders, (std::vector<fs::path>{"/tmp", "/var/tmp"}));
}

TEST(SandboxRules, ProtectedPathsKnowWhetherTheyAreFilesOrFolders) {
  PathPolicy p;
  p.home = "/home/u";
  platform::SandboxRules r = build_sandbox_rules(p, "/home/u/.tolvane");
  auto kind = [&](const std::string& entry) {
    auto it = std::find_if(r.protected_paths.begin(), r.protected_paths.end(),
                           [&](const platform::ProtectedPath& e) { return e.path == fs::path("/home/u") / entry; });
    EXPECT_NE(it, r.protected_paths.end()) << entry;
    return it == r.protected_paths.end() ? EntryKind::folder : it->kind;
  };
  for (auto entry : kProtectedFiles) {
    EXPECT_NE(std::find(kProtectedPaths.begin(), kProtectedPaths.end(), entry), kProtectedPaths.end()) << entry;
    EXPECT_EQ(kind(std::string(entry)), EntryKind::file) << entry;
  }
  for (const char* folder : {".ssh", ".gnupg", ".config/gh", ".local/share/keyrings", ".cache/huggingface", ".mozilla"}) {
    EXPECT_EQ(kind(folder), EntryKind::folder) << folder;
  }
  const auto files = std::count_if(r.protected_paths.begin(), r.protected_paths.end(),
                                   [](const platform::ProtectedPath& e) { return e.kind == EntryKind::file; });
  EXPECT_EQ(static_cast<std::size_t>(files), kProtectedFiles.size());
}

// The maker of missing protected paths: what it makes, and that a link or anything else in the way
// makes it fail without making anything where the link leads.
struct MakeMissing : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path outside = tmp / "outside";
  mode_t old_mask = ::umask(022);

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(outside);
  }
  void TearDown() override { ::umask(old_mask); }

  // Everything below `outside`, to see that nothing was made there.
  std::vector<fs::path> outside_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(outside)) out.push_back(e.path());
    return out;
  }
};

TEST_F(MakeMissing, MakesPrivateFoldersAndEmptyFilesWithTheirParents) {
  struct Case {
    std::string relative;
    EntryKind kind;
    std::vector<std::string> parents_made;
  };
  const std::vector<Case> cases = {
      {".ssh", EntryKind::folder, {}},
      {".config/gh", EntryKind::folder, {".config"}},
      {".bash_history", EntryKind::file, {}},
      {".cargo/credentials", EntryKind::file, {".cargo"}},
      {".local/share/fish/fish_history", EntryKind::file, {".local", ".local/share", ".local/share/fish"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(make_missing_protected(home, c.relative, c.kind)) << c.relative;
    const fs::path made = home / c.relative;
    const fs::file_status st = fs::symlink_status(made);
    if (c.kind == EntryKind::folder) {
      EXPECT_EQ(st.type(), fs::file_type::directory) << c.relative;
      EXPECT_EQ(mode_of(made), 0700u) << c.relative;
      EXPECT_TRUE(fs::is_empty(made)) << c.relative;
    } else {
      EXPECT_EQ(st.type(), fs::file_type::regular) << c.relative;
      EXPECT_EQ(mode_of(made), 0600u) << c.relative;
      EXPECT_EQ(fs::file_size(made), 0u) << c.relative;
    }
    for (const auto& parent : c.parents_made) EXPECT_EQ(mode_of(home / parent), 0700u) << parent;
    // Made once: a second call finds it there and makes nothing.
    EXPECT_FALSE(make_missing_protected(home, c.relative, c.kind)) << c.relative;
  }
}

TEST_F(MakeMissing, NothingIsMadeThroughALinkOrInPlaceOfSomethingElse) {
  fs::create_symlink(outside / "ssh", home / ".ssh");             // to nowhere, outside
  fs::create_directory_symlink(outside, home / ".config");        // a parent leading outside
  fs::create_symlink(outside / "history", home / ".bash_history");
  ASSERT_EQ(::mkfifo((home / ".zsh_history").c_str(), 0600), 0);  // something else under the name
  fs::create_directories(home / ".cargo");
  fs::create_directory_symlink(outside, home / ".cargo" / "credentials");
  fs::create_directory_symlink(home, tmp / "home-link");
  struct Case {
    fs::path base;
    std::string relative;
    EntryKind kind;
  };
  const std::vector<Case> cases = {
      {home, ".ssh", EntryKind::folder},
      {home, ".config/gh", EntryKind::folder},
      {home, ".bash_history", EntryKind::file},
      {home, ".zsh_history", EntryKind::file},
      {home, ".cargo/credentials", EntryKind::file},
      {home, "../outside/escape", EntryKind::folder},
      {home, "../outside/escape", EntryKind::file},
      {tmp / "home-link", ".aws", EntryKind::folder},  // the base itself through a link
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(make_missing_protected(c.base, c.relative, c.kind)) << c.base << " " << c.relative;
  }
  EXPECT_EQ(outside_entries(), std::vector<fs::path>{}) << "nothing made where a link leads";
  EXPECT_FALSE(fs::exists(home / ".aws"));
  EXPECT_TRUE(fs::is_fifo(home / ".zsh_history"));
}

}  // namespace
}  // namespace tolvane::perms
