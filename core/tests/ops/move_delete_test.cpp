// "move" and "delete": moving into folders, the into-itself and exists refusals, parents, the
// policy, links, moves across volumes, the refusing rename, and the Trash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "content_fixture.hpp"
#include "perms/safe_open.hpp"
#include "perms/safe_replace.hpp"
#include "trash_home.hpp"

namespace tolvane::ops::test {
namespace {

class MoveTest : public ContentOpsTest {
 protected:
  json move(const fs::path& from, const fs::path& to, json extra = json::object()) {
    extra["from"] = from.string();
    extra["to"] = to.string();
    return ok("move", extra);
  }
  OpError move_fails(const fs::path& from, const fs::path& to, json extra = json::object()) {
    extra["from"] = from.string();
    extra["to"] = to.string();
    return fails("move", extra);
  }
};

TEST_F(MoveTest, RenamesAndMovesIntoFolders) {
  write_file(rw() / "a.txt", "a");
  EXPECT_EQ(move(rw() / "a.txt", rw() / "b.txt"),
            (json{{"from", (rw() / "a.txt").string()}, {"to", (rw() / "b.txt").string()}}));
  EXPECT_EQ(read_file(rw() / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(rw() / "a.txt"));

  fs::create_directory(rw() / "box");
  EXPECT_EQ(move(rw() / "b.txt", rw() / "box")["to"], (rw() / "box" / "b.txt").string()) << "keeps its name";
  EXPECT_EQ(read_file(rw() / "box" / "b.txt"), "a");

  fs::create_directories(rw() / "tree" / "leaf");
  EXPECT_EQ(move(rw() / "tree", rw() / "box")["to"], (rw() / "box" / "tree").string());
  EXPECT_TRUE(fs::is_directory(rw() / "box" / "tree" / "leaf"));

  EXPECT_EQ(move(rw() / "box" / "b.txt", rw() / "x" / "y" / "c.txt")["to"], (rw() / "x" / "y" / "c.txt").string())
      << "missing parents are made";
  EXPECT_EQ(read_file(rw() / "x" / "y" / "c.txt"), "a");
}

TEST_F(MoveTest, NothingMovesIntoItself) {
  fs::create_directories(rw() / "d" / "sub");
  write_file(rw() / "f", "f");
  const OpError into_itself = OpError::bad_request("不能把文件夹移到它自己里面");
  EXPECT_EQ(move_fails(rw() / "d", rw() / "d" / "sub"), into_itself);
  EXPECT_EQ(move_fails(rw() / "d", rw() / "d" / "sub" / "deeper"), into_itself);
  EXPECT_EQ(move_fails(rw() / "f", rw() / "f"), into_itself) << "a file onto its own path too";
  EXPECT_TRUE(fs::exists(rw() / "d" / "sub"));
  EXPECT_FALSE(fs::exists(rw() / "d" / "sub" / "deeper"));
}

TEST_F(MoveTest, AnExistingTargetIsReplacedOnlyWhenAsked) {
  write_file(rw() / "new", "new");
  write_file(rw() / "old", "old");
  EXPECT_EQ(move_fails(rw() / "new", rw() / "old"), OpError::exists((rw() / "old").string() + " 已经存在"));
  EXPECT_EQ(move_fails(rw() / "new", rw() / "old", {{"overwrite", "true"}}).code, OpCode::exists);
  EXPECT_EQ(read_file(rw() / "old"), "old");
  move(rw() / "new", rw() / "old", {{"overwrite", true}});
  EXPECT_EQ(read_file(rw() / "old"), "new");
  EXPECT_FALSE(fs::exists(rw() / "new"));
}

TEST_F(MoveTest, PolicyMissingSourcesAndLinks) {
  write_file(ro() / "r", "r");
  write_file(rw() / "w", "w");
  EXPECT_EQ(move_fails(ro() / "r", rw() / "r").code, OpCode::denied) << "out of a read-only folder";
  EXPECT_EQ(move_fails(rw() / "w", ro() / "w").code, OpCode::denied) << "into a read-only folder";
  EXPECT_EQ(move_fails(rw(), tmp / "moved").message,
            "这是授权给Tolvane的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)");
  EXPECT_EQ(fails("move", {{"to", (rw() / "x").string()}}).code, OpCode::denied)
      << "no source is the default working folder, an authorized folder itself";
  EXPECT_EQ(move_fails(rw() / "gone", rw() / "x"), OpError::not_found((rw() / "gone").string() + " 不存在"));
  EXPECT_TRUE(fs::exists(ro() / "r"));

  fs::create_symlink(rw() / "w", rw() / "link");
  EXPECT_EQ(move(rw() / "link", rw() / "moved")["from"], (rw() / "w").string()) << "the link's target moves";
  EXPECT_EQ(read_file(rw() / "moved"), "w");
  EXPECT_TRUE(fs::is_symlink(rw() / "link"));
}

// A writable authorized folder on another volume (tmpfs), for moves that cannot be renames.
class OtherVolume {
 public:
  OtherVolume() {
    std::string tmpl = "/dev/shm/tolvane-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~OtherVolume() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Empty when there is no such volume here.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(MoveTest, AcrossVolumesFilesAreCopiedAndFoldersRefused) {
  OtherVolume other;
  if (other.path().empty() || device_of(other.path()) == device_of(rw())) GTEST_SKIP() << "no second volume";
  set_roots({{rw().string(), true}, {other.path().string(), true}});

  write_file(rw() / "f.sh", "content");
  ::chmod((rw() / "f.sh").c_str(), 0750);
  EXPECT_EQ(move(rw() / "f.sh", other.path() / "sub" / "f.sh")["to"], (other.path() / "sub" / "f.sh").string());
  EXPECT_EQ(read_file(other.path() / "sub" / "f.sh"), "content");
  EXPECT_EQ(mode_of(other.path() / "sub" / "f.sh"), 0750);
  EXPECT_FALSE(fs::exists(rw() / "f.sh"));
  EXPECT_TRUE(temporaries(other.path() / "sub").empty());

  write_file(rw() / "g", "mine");
  write_file(other.path() / "g", "theirs");
  EXPECT_EQ(move_fails(rw() / "g", other.path() / "g").code, OpCode::exists);
  move(rw() / "g", other.path() / "g", {{"overwrite", true}});
  EXPECT_EQ(read_file(other.path() / "g"), "mine");

  fs::create_directories(rw() / "folder");
  OpError folder = move_fails(rw() / "folder", other.path() / "folder");
  EXPECT_EQ(folder, OpError::io("Invalid cross-device link (os error 18)"));
  EXPECT_TRUE(fs::is_directory(rw() / "folder"));
}

// The final rename of a move, a copy or a received file refuses a target however late it appeared.
TEST(RenameEntry, RefusingNeverReplaces) {
  testing::TempDir dir;
  write_file(dir / "src", "src");
  write_file(dir / "dst", "dst");
  auto folder = perms::open_folder(dir.path());
  ASSERT_TRUE(folder);
  const int fd = folder->get();
  EXPECT_EQ(perms::rename_entry(fd, "src", fd, "dst", perms::Replace::refuse), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "dst"), "dst");

  auto pending = perms::PendingFile::create(fd, "dst", 0644);
  ASSERT_TRUE(pending);
  ASSERT_FALSE(pending->write_all("pending"));
  EXPECT_EQ(pending->commit("dst", perms::Replace::refuse), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "dst"), "dst");
  const std::string temp_name = pending->name();
  EXPECT_TRUE(fs::exists(dir / temp_name));
  pending->discard();
  EXPECT_FALSE(fs::exists(dir / temp_name)) << "an uncommitted file goes";

  EXPECT_FALSE(perms::rename_entry(fd, "src", fd, "dst", perms::Replace::allow));
  EXPECT_EQ(read_file(dir / "dst"), "src");
}

class DeleteTest : public ContentOpsTest {
 protected:
  void SetUp() override {
    trash = testing::pinned_trash_dir();
    ContentOpsTest::SetUp();
  }
  // The item of the Trash that came from `original`, if any.
  std::optional<testing::TrashedItem> trashed_from(const fs::path& original) const {
    for (auto& item : testing::trashed_items(trash)) {
      if (item.path == original.string()) return item;
    }
    return std::nullopt;
  }
  fs::path trash;
};

TEST_F(DeleteTest, FilesAndFoldersGoToTheTrash) {
  const std::string file = "trash-me-" + std::to_string(::getpid()) + ".txt";
  const std::string folder = "trash-folder-" + std::to_string(::getpid());
  write_file(rw() / file, "keep me");
  fs::create_directories(rw() / folder / "inner");
  EXPECT_EQ(ok("delete", {{"path", (rw() / file).string()}}),
            (json{{"path", (rw() / file).string()}, {"trashed", true}}));
  EXPECT_EQ(ok("delete", {{"path", (rw() / folder).string()}})["trashed"], true);
  EXPECT_FALSE(fs::exists(rw() / file));
  EXPECT_FALSE(fs::exists(rw() / folder));
  const auto trashed_file = trashed_from(rw() / file);
  ASSERT_TRUE(trashed_file) << "the Trash knows where to put it back";
  EXPECT_EQ(read_file(trash / "files" / trashed_file->stored), "keep me") << "nothing is destroyed";
  const auto trashed_folder = trashed_from(rw() / folder);
  ASSERT_TRUE(trashed_folder);
  EXPECT_TRUE(fs::is_directory(trash / "files" / trashed_folder->stored / "inner"));
}

// A name of 246 bytes or more (whose info file's name would pass the longest folder entry) is
// trashed like any other; a link names its target, which is what goes.
TEST_F(DeleteTest, LongNamesAndLinks) {
  const std::string name = std::string(255 - 6, 'n') + "-" + std::to_string(::getpid() % 10000);
  write_file(rw() / name, "long");
  EXPECT_EQ(ok("delete", {{"path", (rw() / name).string()}})["trashed"], true);
  const auto item = trashed_from(rw() / name);
  ASSERT_TRUE(item);
  EXPECT_EQ(read_file(trash / "files" / item->stored), "long");

  write_file(rw() / "target", "target");
  fs::create_symlink(rw() / "target", rw() / "link");
  EXPECT_EQ(ok("delete", {{"path", (rw() / "link").string()}})["path"], (rw() / "target").string());
  EXPECT_FALSE(fs::exists(rw() / "target"));
  EXPECT_TRUE(fs::is_symlink(rw() / "link"));
}

TEST_F(DeleteTest, Refusals) {
  EXPECT_EQ(fails("delete", {{"path", (rw() / "gone").string()}}),
            OpError::not_found((rw() / "gone").string() + " 不存在"));
  EXPECT_EQ(fails("delete", json::object()).message,
            "这是授权给Tolvane的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)");
  write_file(ro() / "r", "r");
  EXPECT_EQ(fails("delete", {{"path", (ro() / "r").string()}}).code, OpCode::denied);
  EXPECT_TRUE(fs::exists(ro() / "r"));
  set_roots({}, AccessMode::full);
  EXPECT_EQ(fails("delete", {{"path", home_dir().string()}}).message, "不能删除或移走磁盘根目录 / 主目录");
}

// When the Trash cannot take an item (here its "files" folder was swapped for a link to an outside
// folder), the delete fails with the Trash's reason and the item stays: there is no fallback that
// unlinks it, and nothing goes through the link.
TEST_F(DeleteTest, AFailingTrashLeavesTheItem) {
  write_file(rw() / "first", "first");
  ok("delete", {{"path", (rw() / "first").string()}});  // the Trash and its folders exist
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  fs::rename(trash / "files", trash / "files.saved");
  fs::create_directory_symlink(outside, trash / "files");

  write_file(rw() / "stays", "stays");
  OpError e = fails("delete", {{"path", (rw() / "stays").string()}});
  fs::remove(trash / "files");
  fs::rename(trash / "files.saved", trash / "files");

  EXPECT_EQ(e.code, OpCode::io);
  EXPECT_TRUE(e.message.starts_with("没能移到废纸篓 / 回收站:")) << e.message;
  EXPECT_NE(e.message.find("Too many levels of symbolic links"), std::string::npos) << "with the reason: " << e.message;
  EXPECT_EQ(read_file(rw() / "stays"), "stays");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(trashed_from(rw() / "stays"));
}

}  // namespace
}  // namespace tolvane::ops::test
