// The Trash: what the info file says, names that are long or strange, names already taken, entries
// that must never be opened, links planted in the Trash, and items on another mount than the home
// Trash, which go to the Trash at the top of their own mount.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/trash.hpp"
#include "rt/owned_fd.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "text/utf8.hpp"
#include "trash_home.hpp"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TrashedItem;
using testing::write_file;

// Longest a move to the Trash may take here; one that takes longer is taken to hang (a FIFO opened).
constexpr std::chrono::seconds kTrashCallLimit{20};

// Moves `dir`/`name` to the Trash through `dir`'s descriptor, as the delete operation does.
Expected<void, std::string> trash_entry(const fs::path& dir, const std::string& name) {
  rt::OwnedFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected("test set-up: cannot open " + dir.string());
  return move_to_trash(fd.get(), name, dir / name);
}

// The item of `trash` whose info names `original`; none when there is not exactly one.
std::optional<TrashedItem> item_from(const fs::path& trash, const std::string& original) {
  std::optional<TrashedItem> found;
  for (TrashedItem& item : testing::trashed_items(trash)) {
    if (item.path != original) continue;
    if (found) return std::nullopt;
    found = std::move(item);
  }
  return found;
}

std::time_t parse_local_time(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override { trash = testing::pinned_trash_dir(); }
  fs::path trash;
  TempDir tmp;
};

TEST_F(TrashTest, TheInfoFileSaysWhereFromAndWhen) {
  write_file(tmp / "report.txt", "keep me");
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(trash_entry(tmp.path(), "report.txt"));
  const std::time_t after = std::time(nullptr);
  EXPECT_FALSE(fs::exists(tmp / "report.txt"));

  const auto item = item_from(trash, (tmp / "report.txt").string());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->problem, "");
  EXPECT_EQ(read_file(trash / "files" / item->stored), "keep me") << "nothing is destroyed";
  const std::time_t when = parse_local_time(item->deletion_date);
  // Local time has whole seconds; a change of daylight saving in between is not worth a case.
  EXPECT_GE(when, before - 1) << item->deletion_date;
  EXPECT_LE(when, after + 1) << item->deletion_date;

  EXPECT_EQ(testing::mode_of(trash), 0700u);
  EXPECT_EQ(testing::mode_of(trash / "files"), 0700u);
  EXPECT_EQ(testing::mode_of(trash / "info"), 0700u);
  EXPECT_EQ(testing::mode_of(trash / "info" / (item->stored + ".trashinfo")), 0600u);
}

// Names that the info file must escape, and names so long that the info file's name ("name" +
// ".trashinfo") would not fit in a folder entry: the stored name is cut, the Path keeps it whole.
TEST_F(TrashTest, LongAndStrangeNamesArriveWhole) {
  std::string wide85;  // 85 three-byte characters: 255 bytes
  for (int i = 0; i < 85; ++i) wide85 += "界";
  std::string two_byte;  // one byte, then 127 two-byte characters: 255 bytes, cut inside one
  two_byte = "a";
  for (int i = 0; i < 127; ++i) two_byte += "é";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"line feed", "two\nlines"},
      {"carriage return and tab", "a\rb\tc"},
      {"percent", "100%done %41"},
      {"not UTF-8", std::string("bad\xff\xfe bytes\x80")},
      {"spaces and Chinese", "空 格 [Trash Info] =.txt"},
      {"245 bytes", std::string(245, 'a')},
      {"246 bytes", std::string(246, 'b')},
      {"250 bytes", std::string(250, 'c')},
      {"255 bytes", std::string(255, 'd')},
      {"255 bytes of three-byte characters", wide85},
      {"255 bytes of two-byte characters", two_byte},
      {"255 bytes not UTF-8", std::string(255, '\xff')},
  };
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(label);
    write_file(tmp / name, name);
    ASSERT_TRUE(fs::exists(tmp / name));
    const auto moved = trash_entry(tmp.path(), name);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(fs::exists(tmp / name));
    const auto item = item_from(trash, (tmp / name).string());
    ASSERT_TRUE(item) << "the Path round-trips to the original";
    EXPECT_EQ(item->problem, "");
    EXPECT_LE(item->stored.size() + std::string_view(".trashinfo").size(), 255u);
    if (text::is_valid_utf8(name)) {
      EXPECT_TRUE(text::is_valid_utf8(item->stored)) << "cut between characters";
    }
    if (name.size() <= 245) {
      EXPECT_EQ(item->stored, name) << "a name that fits is kept";
    }
    EXPECT_EQ(item->stored.substr(0, 200), name.substr(0, 200)) << "a cut name begins as the original";
    EXPECT_EQ(read_file(trash / "files" / item->stored), name);
  }
}

// Items of one name from several folders, a name taken by a leftover without info file, and long
// names that are cut to the same stored name: each lands under a name of its own.
TEST_F(TrashTest, ItemsOfOneNameGetNamesOfTheirOwn) {
  for (const std::string& name : {std::string("same.txt"), std::string(255, 'e')}) {
    SCOPED_TRACE(name.size());
    std::set<std::string> stored;
    for (int i = 0; i < 4; ++i) {
      const fs::path dir = tmp / ("folder-" + std::to_string(i) + "-" + std::to_string(name.size()));
      fs::create_directories(dir);
      write_file(dir / name, dir.string());
      ASSERT_TRUE(trash_entry(dir, name));
      const auto item = item_from(trash, (dir / name).string());
      ASSERT_TRUE(item);
      EXPECT_EQ(read_file(trash / "files" / item->stored), dir.string()) << "each info names its own item";
      stored.insert(item->stored);
    }
    EXPECT_EQ(stored.size(), 4u);
  }

  // A leftover in files/ without an info file (a crash between the two steps) is never replaced.
  fs::create_directories(trash / "files");
  const std::string name = "leftover-" + std::to_string(::getpid());
  write_file(trash / "files" / name, "old");
  write_file(tmp / name, "new");
  ASSERT_TRUE(trash_entry(tmp.path(), name));
  const auto item = item_from(trash, (tmp / name).string());
  ASSERT_TRUE(item);
  EXPECT_NE(item->stored, name);
  EXPECT_EQ(read_file(trash / "files" / name), "old");
  EXPECT_EQ(read_file(trash / "files" / item->stored), "new");
  EXPECT_FALSE(fs::exists(trash / "info" / (name + ".trashinfo"))) << "the reservation of the taken name went";
}

// A FIFO, a socket, a link and a folder are moved as they are; none is opened (a FIFO would block).
TEST_F(TrashTest, EntriesAreMovedNeverOpened) {
  const std::string fifo = "fifo-" + std::to_string(::getpid());
  const std::string sock = "sock-" + std::to_string(::getpid());
  const std::string link = "link-" + std::to_string(::getpid());
  const std::string folder = "folder-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo((tmp / fifo).c_str(), 0600), 0);
  rt::OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tmp / sock).string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  write_file(tmp / "target", "target");
  fs::create_symlink(tmp / "target", tmp / link);
  fs::create_directories(tmp / folder / "inner");
  write_file(tmp / folder / "inner" / "f", "f");

  for (const std::string& name : {fifo, sock, link, folder}) {
    SCOPED_TRACE(name);
    auto done = std::async(std::launch::async, [&] { return trash_entry(tmp.path(), name); });
    if (done.wait_for(kTrashCallLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the move did not end: something opened the entry";
      rt::OwnedFd unblock(::open((tmp / fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    const auto moved = done.get();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / name)));
  }
  const auto type_in_trash = [&](const std::string& name) {
    const auto item = item_from(trash, (tmp / name).string());
    return item ? fs::symlink_status(trash / "files" / item->stored).type() : fs::file_type::not_found;
  };
  EXPECT_EQ(type_in_trash(fifo), fs::file_type::fifo);
  EXPECT_EQ(type_in_trash(sock), fs::file_type::socket);
  EXPECT_EQ(type_in_trash(link), fs::file_type::symlink);
  EXPECT_EQ(type_in_trash(folder), fs::file_type::directory);
  EXPECT_EQ(read_file(tmp / "target"), "target") << "the link's target stays";
}

TEST_F(TrashTest, AMissingEntryFails) {
  const auto moved = trash_entry(tmp.path(), "gone");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("No such file or directory"), std::string::npos) << moved.error();
  EXPECT_FALSE(item_from(trash, (tmp / "gone").string()));
  EXPECT_FALSE(trash_entry(tmp.path(), "..")) << "not a name of an entry";
  EXPECT_FALSE(trash_entry(tmp.path(), "a/b"));
}

// Someone who can write in the Trash's folder swaps a part of it for a link to an outside folder:
// the Trash is refused, nothing is written through the link, and the item stays.
TEST_F(TrashTest, ALinkInTheTrashIsRefused) {
  write_file(tmp / "first", "first");
  ASSERT_TRUE(trash_entry(tmp.path(), "first"));  // the Trash and its folders exist
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  for (const char* part : {"files", "info", ""}) {
    SCOPED_TRACE(std::string("replaced: Trash/") + part);
    const fs::path replaced = *part != '\0' ? trash / part : trash;
    const fs::path saved = replaced.string() + ".saved";
    fs::rename(replaced, saved);
    fs::create_directory_symlink(outside, replaced);

    write_file(tmp / "stays", "stays");
    const auto moved = trash_entry(tmp.path(), "stays");
    EXPECT_FALSE(moved);
    if (!moved) {
      EXPECT_NE(moved.error().find("Too many levels of symbolic links"), std::string::npos) << moved.error();
    }
    EXPECT_EQ(read_file(tmp / "stays"), "stays");
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing went through the link";

    fs::remove(replaced);
    fs::rename(saved, replaced);
  }
  EXPECT_FALSE(item_from(trash, (tmp / "stays").string())) << "no info file was left behind";
}

// ---- Items on another mount: the Trash at the top of their mount --------------------------------

// Runs `body` in a child process with a mount namespace of its own, where it may mount freely; the
// child's mounts vanish with it. Gives the child's failures (empty when none), or, with `skip` set,
// why the child could not have its own mounts here.
std::string in_private_mounts(const std::function<std::string()>& body, std::string& skip) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0) {
      report = "SKIP:no mount namespace of our own here (unshare: " + std::string(std::strerror(errno)) + ")";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = "SKIP:mounts cannot be made private here (" + std::string(std::strerror(errno)) + ")";
    } else {
      report = body();
    }
    const char* p = report.data();
    std::size_t left = report.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no static destructors: the parent's temporary folders stay its own
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "\nthe child ended abnormally";
  if (report.starts_with("SKIP:")) {
    skip = report.substr(5);
    return {};
  }
  return report;
}

// Failures collected in the child, where gtest's own checks would not reach the parent.
struct Checks {
  std::string failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

TEST_F(TrashTest, ItemsOnAnotherMountGoToTheTrashAtItsTop) {
  const std::string uid = std::to_string(::geteuid());
  const fs::path mnt = tmp / "mnt";
  const fs::path bind = tmp / "bind";
  const fs::path home_side = tmp / "home-side";
  const fs::path home_bind = tmp / "home-bind";
  for (const fs::path& p : {mnt, bind, home_side, home_bind}) fs::create_directories(p);
  const std::size_t home_items_before = testing::trashed_items(trash).size();

  std::string skip;
  const std::string failures = in_private_mounts(
      [&]() -> std::string {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0) {
          return "SKIP:cannot mount a tmpfs here (" + std::string(std::strerror(errno)) + ")";
        }
        Checks c;
        // The item's trashed form at `trash_dir`: its info's Path and its content.
        const auto landed = [&](const fs::path& trash_dir, const std::string& want_path, const std::string& content) {
          const auto item = item_from(trash_dir, want_path);
          c.expect(item.has_value(), "no item with Path " + want_path + " in " + trash_dir.string());
          if (!item) return;
          c.expect(item->problem.empty(), "info of " + want_path + ": " + item->problem);
          c.expect(read_file(trash_dir / "files" / item->stored) == content, "content of " + want_path);
        };
        const auto trash_ok = [&](const fs::path& dir, const std::string& name) {
          const auto moved = trash_entry(dir, name);
          c.expect(moved.has_value(), "trashing " + (dir / name).string() + ": " + (moved ? "" : moved.error()));
          c.expect(!fs::exists(fs::symlink_status(dir / name)), (dir / name).string() + " is still there");
        };

        // No .Trash at the top: .Trash-$uid is made (the user's alone), the Path relative to the top.
        fs::create_directories(mnt / "sub" / "deep");
        write_file(mnt / "sub" / "deep" / "item", "deep");
        trash_ok(mnt / "sub" / "deep", "item");
        landed(mnt / (".Trash-" + uid), "sub/deep/item", "deep");
        c.expect(testing::mode_of(mnt / (".Trash-" + uid)) == 0700, ".Trash-$uid is not 0700");

        // A shared .Trash with the sticky bit: $uid inside it.
        fs::create_directory(mnt / ".Trash");
        ::chmod((mnt / ".Trash").c_str(), 01777);
        write_file(mnt / "shared", "shared");
        trash_ok(mnt, "shared");
        landed(mnt / ".Trash" / uid, "shared", "shared");

        // Without the sticky bit anyone could take $uid away: .Trash-$uid instead.
        ::chmod((mnt / ".Trash").c_str(), 0777);
        write_file(mnt / "not-sticky", "not-sticky");
        trash_ok(mnt, "not-sticky");
        landed(mnt / (".Trash-" + uid), "not-sticky", "not-sticky");

        // A .Trash that is a link (to a sticky folder) is not followed.
        fs::remove_all(mnt / ".Trash");
        fs::create_directory(mnt / "sticky");
        ::chmod((mnt / "sticky").c_str(), 01777);
        fs::create_directory_symlink(mnt / "sticky", mnt / ".Trash");
        write_file(mnt / "via-link", "via-link");
        trash_ok(mnt, "via-link");
        landed(mnt / (".Trash-" + uid), "via-link", "via-link");
        c.expect(fs::is_empty(mnt / "sticky"), "something went through the .Trash link");
        fs::remove(mnt / ".Trash");

        // A folder of the tmpfs mounted again elsewhere: its own top is the mount, not the tmpfs'.
        fs::create_directories(mnt / "bound");
        if (::mount((mnt / "bound").c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          c.expect(false, "bind mount failed: " + std::string(std::strerror(errno)));
        } else {
          write_file(bind / "x", "bound");
          trash_ok(bind, "x");
          landed(bind / (".Trash-" + uid), "x", "bound");
        }

        // The home Trash's own file system, mounted a second time: the rename cannot cross mounts,
        // so the item goes to the Trash at the top of its own mount.
        if (::mount(home_side.c_str(), home_bind.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          c.expect(false, "bind mount failed: " + std::string(std::strerror(errno)));
        } else {
          write_file(home_bind / "y", "home-side");
          trash_ok(home_bind, "y");
          landed(home_bind / (".Trash-" + uid), "y", "home-side");
        }

        // A .Trash-$uid made by another user is refused; the item stays.
        fs::create_directories(mnt / "other");
        ::mount("tmpfs", (mnt / "other").c_str(), "tmpfs", 0, "mode=0777");
        fs::create_directory(mnt / "other" / (".Trash-" + uid));
        if (::chown((mnt / "other" / (".Trash-" + uid)).c_str(), 65534, 65534) == 0 && ::geteuid() != 65534) {
          write_file(mnt / "other" / "kept", "kept");
          const auto moved = trash_entry(mnt / "other", "kept");
          c.expect(!moved, "trashed into another user's .Trash-$uid");
          if (!moved) c.expect(moved.error().find("another user") != std::string::npos, moved.error());
          c.expect(read_file(mnt / "other" / "kept") == "kept", "the refused item moved");
          c.expect(fs::is_empty(mnt / "other" / (".Trash-" + uid)), "written into another user's Trash");
        }
        return c.failures;
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failures, "");
  EXPECT_EQ(testing::trashed_items(trash).size(), home_items_before) << "nothing from another mount in the home Trash";
}

}  // namespace
}  // namespace tolvane::platform
