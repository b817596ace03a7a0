// Opening checked paths without following links, over real files, folders, links and a FIFO in a
// temporary folder. Each case runs through the system's own refusal (openat2 here) and through the
// component walk that replaces it on kernels without openat2: both must refuse the same paths.
#include "perms/safe_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "temp_dir.hpp"

namespace tolvane::perms {
namespace {

namespace fs = std::filesystem;
using tolvane::testing::TempDir;

// Compared as conditions: the system's errors and those made here share their meaning, not their
// category.
const std::error_condition kLoop = std::make_error_condition(std::errc::too_many_symbolic_link_levels);
const std::error_condition kMissing = std::make_error_condition(std::errc::no_such_file_or_directory);
const std::error_condition kNotDir = std::make_error_condition(std::errc::not_a_directory);
const std::error_condition kInvalid = std::make_error_condition(std::errc::invalid_argument);
const std::error_condition kExists = std::make_error_condition(std::errc::file_exists);

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// dir/file.txt, dir/sub/, a FIFO, a link to the folder, a link to the file, and a folder outside
// that a link points into.
class SafeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    fs::create_directories(base / "dir/sub");
    fs::create_directories(base / "outside");
    std::ofstream(base / "dir/file.txt") << "hello";
    ASSERT_EQ(::mkfifo((base / "dir/fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(base / "dir", base / "link-dir");
    fs::create_symlink(base / "dir/file.txt", base / "link-file");
    fs::create_directory_symlink(base / "outside", base / "dir/out");
  }
  TempDir tmp;
  fs::path base;
};

using Opener = std::function<Expected<UniqueFd, std::error_code>(const fs::path&, int)>;

TEST_F(SafeOpenTest, LinksAreRefusedOnEveryComponentByBothWays) {
  const std::pair<const char*, Opener> openers[] = {
      {"system", [](const fs::path& p, int flags) { return open_no_links(p, flags); }},
      {"walk", [](const fs::path& p, int flags) { return detail::open_no_links_by_walk(AT_FDCWD, p, flags, 0); }},
  };
  struct Case {
    std::string path;
    int flags;
    std::error_condition want;  // none: opens
  };
  const Case cases[] = {
      {(base / "dir/file.txt").string(), O_RDONLY, {}},
      {(base / "dir").string(), O_RDONLY | O_DIRECTORY, {}},
      {(base / "dir//sub/").string(), O_PATH, {}},
      {"/", O_PATH, {}},
      {(base / "link-dir/file.txt").string(), O_RDONLY, kLoop},
      {(base / "link-file").string(), O_RDONLY, kLoop},
      {(base / "link-file").string(), O_PATH, kLoop},
      {(base / "link-file").string(), O_PATH | O_NOFOLLOW, kLoop},
      {(base / "dir/out").string(), O_RDONLY | O_DIRECTORY, kLoop},
      {(base / "dir/out/new").string(), O_WRONLY | O_CREAT | O_EXCL, kLoop},
      {(base / "dir/missing").string(), O_RDONLY, kMissing},
      {(base / "dir/file.txt/x").string(), O_RDONLY, kNotDir},
      {(base / "dir/../dir/file.txt").string(), O_RDONLY, kInvalid},
      {(base / "./dir").string(), O_PATH, kInvalid},
  };
  for (const auto& [way, open] : openers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + " " + c.path);
      auto fd = open(c.path, c.flags);
      if (c.want) {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.want);
      } else {
        ASSERT_TRUE(fd) << fd.error().message();
        EXPECT_TRUE(cloexec(fd->get()));
      }
    }
  }
  EXPECT_FALSE(fs::exists(base / "outside/new")) << "nothing is created through a link";
  EXPECT_EQ(open_no_links("dir/file.txt", O_RDONLY).error(), kInvalid) << "a checked path is absolute";
  EXPECT_EQ(open_no_links("", O_RDONLY).error(), kInvalid);
}

TEST_F(SafeOpenTest, BelowAFolderNothingLeavesIt) {
  auto dir = open_folder(base);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(open_no_links_at(dir->get(), "dir/file.txt", O_RDONLY));
  EXPECT_EQ(open_no_links_at(dir->get(), "link-dir/file.txt", O_RDONLY).error(), kLoop);
  EXPECT_EQ(open_no_links_at(dir->get(), "dir/../dir/file.txt", O_RDONLY).error(), kInvalid);
  EXPECT_EQ(open_no_links_at(dir->get(), "/etc/hostname", O_RDONLY).error(), kInvalid);
  EXPECT_EQ(detail::open_no_links_by_walk(dir->get(), "link-dir/file.txt", O_RDONLY, 0).error(), kLoop);
  EXPECT_TRUE(detail::open_no_links_by_walk(dir->get(), "dir/sub", O_PATH, 0));
}

TEST_F(SafeOpenTest, ContentOnlyFromRegularFilesAndNeverBlocks) {
  auto file = open_regular_file(base / "dir/file.txt", O_RDONLY);
  ASSERT_TRUE(file);
  char buf[8] = {};
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 5);
  const std::error_code not_regular = make_error_code(SafeOpenErrc::not_regular_file);
  // A FIFO opened for reading would wait for a writer, for writing fail or wait for a reader.
  EXPECT_EQ(open_regular_file(base / "dir/fifo", O_RDONLY).error(), not_regular);
  auto fifo_write = open_regular_file(base / "dir/fifo", O_WRONLY);
  ASSERT_FALSE(fifo_write);
  EXPECT_EQ(fifo_write.error(), std::make_error_condition(std::errc::no_such_device_or_address)) << "no reader: refused at once";
  EXPECT_EQ(open_regular_file(base / "dir", O_RDONLY).error(), not_regular);
  EXPECT_EQ(open_regular_file("/dev/null", O_RDONLY).error(), not_regular);
  EXPECT_EQ(open_regular_file(base / "link-file", O_RDONLY).error(), kLoop);
  EXPECT_FALSE(not_regular.message().empty());

  auto dir = open_folder(base / "dir");
  ASSERT_TRUE(dir);
  auto made = open_regular_file_at(dir->get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made);
  EXPECT_TRUE(cloexec(made->get()));
  EXPECT_EQ(open_regular_file_at(dir->get(), "fifo", O_RDONLY).error(), not_regular);
}

TEST_F(SafeOpenTest, FactsAndParentsRefuseLinks) {
  auto st = stat_no_links(base / "dir/file.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 5);
  EXPECT_TRUE(S_ISFIFO(stat_no_links(base / "dir/fifo")->st_mode)) << "facts of a FIFO without opening it";
  EXPECT_EQ(stat_no_links(base / "link-file").error(), kLoop);
  EXPECT_EQ(stat_no_links(base / "link-dir/file.txt").error(), kLoop);
  EXPECT_EQ(stat_no_links(base / "dir/none").error(), kMissing);

  auto parent = open_parent(base / "dir/file.txt");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name, "file.txt");
  struct stat own {};
  EXPECT_EQ(::fstatat(parent->dir.get(), parent->name.c_str(), &own, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(own.st_size, 5);
  auto top = open_parent("/etc");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "etc");
  EXPECT_EQ(open_parent("/").error(), kInvalid);
  EXPECT_EQ(open_parent(base / "link-dir/file.txt").error(), kLoop);
  // The last name may be a link: the caller works on the entry itself, never through it.
  auto of_link = open_parent(base / "link-file");
  ASSERT_TRUE(of_link);
  EXPECT_EQ(of_link->name, "link-file");
}

TEST_F(SafeOpenTest, FolderToEnterRefusesLinksAndNonFolders) {
  struct Case {
    fs::path path;
    std::error_condition want;  // none: opens
  };
  const Case cases[] = {
      {base / "dir/sub", {}},
      {base / "link-dir", kLoop},
      {base / "link-dir/sub", kLoop},
      {base / "dir/out", kLoop},
      {base / "dir/file.txt", kNotDir},
      {base / "dir/fifo", kNotDir},
      {base / "dir/missing", kMissing},
      {fs::path("dir/sub"), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto fd = open_folder_to_enter(c.path);
    if (c.want) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), c.want);
    } else {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_TRUE(cloexec(fd->get()));
      struct stat st {};
      ASSERT_EQ(::fstat(fd->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

TEST_F(SafeOpenTest, FoldersAreMadeOnlyWhereNoLinkLeads) {
  auto made = make_folders(base / "dir/a/b/c", 0755);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(base / "dir/a/b/c"));
  EXPECT_TRUE(make_folders(base / "dir/a/b/c", 0755)) << "an existing folder is fine";
  EXPECT_TRUE(make_folders(base / "dir", 0755));
  EXPECT_EQ(make_folders(base / "dir/file.txt", 0755).error(), kExists);
  EXPECT_EQ(make_folders(base / "dir/file.txt/sub", 0755).error(), kNotDir);
  EXPECT_EQ(make_folders(base / "dir/out/new", 0755).error(), kLoop);
  EXPECT_EQ(make_folders(base / "link-dir", 0755).error(), kLoop);
  EXPECT_TRUE(fs::is_empty(base / "outside")) << "nothing made through the link";

  auto dir = open_folder(base);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(make_folders_at(dir->get(), "x/y", 0700));
  EXPECT_TRUE(fs::is_directory(base / "x/y"));
  EXPECT_EQ(make_folders_at(dir->get(), "../escape", 0700).error(), kInvalid);
  EXPECT_EQ(make_folders_at(dir->get(), "dir/out/z", 0700).error(), kLoop);
}

TEST(DescriptorPath, NamesTheOpenFolder) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  auto fd = open_folder(base);
  ASSERT_TRUE(fd);
  EXPECT_EQ(descriptor_path(fd->get()), base.string());
}

}  // namespace
}  // namespace tolvane::perms
