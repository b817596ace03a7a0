// Path resolution and the access checks over real folders, files and symbolic links in a
// temporary folder: one table per access mode, each row a path text as the service would send it,
// the check applied to it, and the exact outcome (resolved path, or code and message).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "perms/path_policy.hpp"
#include "platform/system_info.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

namespace tolvane::perms {
namespace {

using tolvane::testing::EnvGuard;
using tolvane::testing::TempDir;

const std::string kNul = "路径里有非法字符";
const std::string kBadPath = "路径无效:{}";
const std::string kNoRoots = "还没有授权任何文件夹:请先在「Tolvane助手」客户端里添加一个文件夹";
const std::string kNoWorkDir = "工作目录不存在:{}";
const std::string kReadOwn = "这是「Tolvane助手」自己的配置,不能访问";
const std::string kReadOutside = "{} 不在你授权给Tolvane的文件夹里。可以在「Tolvane助手」客户端里添加这个文件夹,或者改成「整台电脑」";
const std::string kWriteOwn = "这是「Tolvane助手」自己的配置,不能修改";
const std::string kWriteReadOnly = "{} 所在的文件夹是只读授权,Tolvane不能修改。可以在客户端里把它改成「可写」";
const std::string kWriteOutside = "{} 不在你授权给Tolvane的文件夹里";
const std::string kDeleteRootOrHome = "不能删除或移走磁盘根目录 / 主目录";
const std::string kDeleteRootItself = "这是授权给Tolvane的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)";
const std::string kDeleteHoldsOwn = "这里面有「Tolvane助手」自己的配置,不能删除或移走";
const std::string kTooManyLinks = "符号链接层数太多";

std::string fill(std::string tmpl, const std::string& value) {
  tmpl.replace(tmpl.find("{}"), 2, value);
  return tmpl;
}
std::string fill(const std::string& tmpl, const fs::path& p) { return fill(tmpl, p.string()); }


class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path old_;
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// dir/l1 -> l2 -> ... -> ln -> "missing-target", all relative.
void make_chain(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 1; i <= n; ++i) {
    std::string target = i == n ? "missing-target" : "l" + std::to_string(i + 1);
    fs::create_symlink(target, dir / ("l" + std::to_string(i)));
  }
}

enum class Op { resolve, read, write, remove, work_dir };

struct Outcome {
  std::optional<OpError> error;
  fs::path path;
  bool writable = false;
};

// Resolves `input` as a request path (or a working folder) and applies the check of `op`.
Outcome run(const PathPolicy& policy, Op op, const std::string& input) {
  Outcome out;
  if (op == Op::work_dir) {
    auto dir = resolve_work_dir(policy, input);
    if (dir) out.path = *dir; else out.error = dir.error();
    return out;
  }
  auto path = resolve_request_path(policy, input);
  if (!path) {
    out.error = path.error();
    return out;
  }
  out.path = *path;
  switch (op) {
    case Op::read: {
      auto r = check_read(policy, out.path);
      if (r) out.writable = *r; else out.error = r.error();
      break;
    }
    case Op::write: {
      auto r = check_write(policy, out.path);
      if (!r) out.error = r.error();
      break;
    }
    case Op::remove: {
      auto r = check_delete_move(policy, out.path);
      if (!r) out.error = r.error();
      break;
    }
    default: break;
  }
  return out;
}

struct Row {
  std::string label;
  Op op;
  std::string input;
  // Success: the resolved path (and, for reads, whether it is writable)...
  fs::path path;
  bool writable = false;
  // ...or a refusal.
  std::optional<OpError> error;
};

Row ok(std::string label, Op op, std::string input, fs::path path, bool writable = false) {
  return {std::move(label), op, std::move(input), std::move(path), writable, std::nullopt};
}
Row fails(std::string label, Op op, std::string input, OpCode code, std::string message) {
  return {std::move(label), op, std::move(input), {}, false, OpError{std::move(message), code}};
}

void check_rows(const PathPolicy& policy, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label + " [" + row.input + "]");
    Outcome got = run(policy, row.op, row.input);
    if (row.error) {
      ASSERT_TRUE(got.error.has_value()) << "resolved to " << got.path;
      EXPECT_EQ(*got.error, *row.error);
    } else {
      ASSERT_FALSE(got.error.has_value()) << *got.error;
      EXPECT_EQ(got.path, row.path);
      if (row.op == Op::read) {
        EXPECT_EQ(got.writable, row.writable);
      }
    }
  }
}

// A home folder with a writable folder Docs, a read-only folder Ref, a configured but missing
// folder Gone, an unauthorized sibling Docs2, the agent's configuration folder, and a folder
// outside home reached through a link from Docs.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    home = base / "home";
    docs = home / "Docs";
    ref = home / "Ref";
    outside = base / "outside";
    cfg = home / "Library" / "Application Support" / "tolvane-assistant";
    for (const auto& d : {docs / "sub", ref, home / "Docs2", outside, cfg}) fs::create_directories(d);
    touch(docs / "file.txt");
    touch(outside / "f.txt");
    touch(cfg / "config.json");
    fs::create_directory_symlink(outside, docs / "out-link");
    home_env.emplace("HOME", home.string());
    exe = fs::canonical("/proc/self/exe");
  }

  HandConfig config(AccessMode mode, std::vector<Root> roots) {
    HandConfig c;
    c.mode = mode;
    c.roots = std::move(roots);
    return c;
  }
  // Ref first, so that the default working folder has to skip a read-only folder.
  std::vector<Root> usual_roots() const {
    return {{ref.string(), false}, {"~/Docs", true}, {(home / "Gone").string(), true}};
  }

  TempDir tmp;
  fs::path base, home, docs, ref, outside, cfg, exe;
  std::optional<EnvGuard> home_env;
};

TEST_F(PolicyTest, BuildPolicyTakesCanonicalRootsAndOwnPaths) {
  // A link to home stands for it in HOME: the policy keeps the canonical folder.
  fs::create_directory_symlink(home, base / "home-link");
  EnvGuard via_link("HOME", (base / "home-link").string());
  fs::create_directory_symlink(cfg, base / "cfg-link");
  PathPolicy p = build_policy(config(AccessMode::folders, usual_roots()), base / "cfg-link");

  ASSERT_EQ(p.roots.size(), 3u);
  EXPECT_EQ(p.roots[0], (PolicyRoot{ref.string(), ref, false}));
  EXPECT_EQ(p.roots[1], (PolicyRoot{"~/Docs", docs, true}));
  EXPECT_EQ(p.roots[2], (PolicyRoot{(home / "Gone").string(), std::nullopt, true}));
  EXPECT_EQ(p.home, home);
  EXPECT_EQ(p.own_paths, (std::vector<fs::path>{cfg, exe}));
  EXPECT_FALSE(p.full);
  EXPECT_TRUE(build_policy(config(AccessMode::full, {}), cfg).full);

  // A file is not a folder; a NUL would authorize the text before it.
  PathPolicy q = build_policy(config(AccessMode::folders, {{(docs / "file.txt").string(), true},
                                                           {docs.string() + std::string("\0x", 2), true}}),
                              cfg);
  EXPECT_FALSE(q.roots[0].present());
  EXPECT_FALSE(q.roots[1].present());
}

TEST_F(PolicyTest, FoldersMode) {
  PathPolicy p = build_policy(config(AccessMode::folders, usual_roots()), cfg);
  const fs::path d = docs;
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);  // nobody writes it: an open would hang
  std::vector<Row> rows = {
      // Resolution.
      ok("missing file in a root", Op::resolve, "~/Docs/new.txt", d / "new.txt"),
      ok("missing names after a missing folder", Op::resolve, "~/Docs/a/b/c", d / "a/b/c"),
      ok("surrounding white space", Op::resolve, " \t~/Docs/file.txt\u3000\n", d / "file.txt"),
      ok("empty text is the working folder", Op::resolve, "  ", d),
      ok("tilde alone", Op::resolve, "~", home),
      ok("tilde and a name is relative", Op::resolve, "~x", d / "~x"),
      ok("relative to the first writable root", Op::resolve, "sub", d / "sub"),
      ok("dot-dot climbs the text, not the root", Op::resolve, "a/../../b", home / "b"),
      ok("dot-dot after a link climbs the text", Op::resolve, "~/Docs/out-link/../x", d / "x"),
      ok("link followed", Op::resolve, "~/Docs/out-link/f.txt", outside / "f.txt"),
      fails("NUL", Op::resolve, std::string("~/Docs/a\0b", 10), OpCode::bad_request, kNul),
      // Reading.
      ok("read in writable root", Op::read, "~/Docs/file.txt", d / "file.txt", true),
      ok("read a root itself", Op::read, "~/Ref", ref, false),
      ok("read in read-only root", Op::read, "~/Ref/r.txt", ref / "r.txt", false),
      fails("read outside", Op::read, (outside / "f.txt").string(), OpCode::denied,
            fill(kReadOutside, outside / "f.txt")),
      fails("read through a link to outside", Op::read, "~/Docs/out-link/f.txt", OpCode::denied,
            fill(kReadOutside, outside / "f.txt")),
      fails("sibling with a longer name", Op::read, "~/Docs2/x", OpCode::denied, fill(kReadOutside, home / "Docs2/x")),
      fails("home itself", Op::read, "~", OpCode::denied, fill(kReadOutside, home)),
      fails("missing root grants nothing", Op::read, "~/Gone/x", OpCode::denied, fill(kReadOutside, home / "Gone/x")),
      fails("own configuration", Op::read, cfg.string() + "/config.json", OpCode::denied, kReadOwn),
      fails("own executable", Op::read, exe.string(), OpCode::denied, kReadOwn),
      // Writing.
      ok("write in writable root", Op::write, "~/Docs/new.txt", d / "new.txt"),
      fails("write in read-only root", Op::write, "~/Ref/r.txt", OpCode::denied, fill(kWriteReadOnly, ref / "r.txt")),
      fails("write outside", Op::write, (outside / "f.txt").string(), OpCode::denied,
            fill(kWriteOutside, outside / "f.txt")),
      fails("write own configuration", Op::write, cfg.string(), OpCode::denied, kWriteOwn),
      // Deleting and moving.
      ok("delete inside a writable root", Op::remove, "~/Docs/sub", d / "sub"),
      fails("delete a writable root itself", Op::remove, "~/Docs/", OpCode::denied, kDeleteRootItself),
      fails("delete a read-only root: the write check comes first", Op::remove, "~/Ref", OpCode::denied,
            fill(kWriteReadOnly, ref)),
      fails("delete /", Op::remove, "/", OpCode::denied, fill(kWriteOutside, fs::path("/"))),
      fails("delete home", Op::remove, "~", OpCode::denied, fill(kWriteOutside, home)),
      // Working folders.
      ok("default working folder", Op::work_dir, "", d),
      ok("blank working folder", Op::work_dir, " \t", d),
      ok("read-only working folder", Op::work_dir, "~/Ref", ref),
      fails("working folder missing", Op::work_dir, "~/Docs/none", OpCode::not_found, fill(kNoWorkDir, d / "none")),
      fails("working folder is a file", Op::work_dir, "~/Docs/file.txt", OpCode::not_found,
            fill(kNoWorkDir, d / "file.txt")),
      fails("working folder outside", Op::work_dir, outside.string(), OpCode::denied, fill(kReadOutside, outside)),
      fails("working folder through a link to outside", Op::work_dir, "~/Docs/out-link", OpCode::denied,
            fill(kReadOutside, outside)),
      fails("working folder is a FIFO, never opened", Op::work_dir, "~/Docs/pipe", OpCode::not_found,
            fill(kNoWorkDir, d / "pipe")),
      fails("working folder with NUL", Op::work_dir, std::string("a\0", 2), OpCode::bad_request, kNul),
  };
  check_rows(p, rows);
  EXPECT_EQ(resolve_work_dir(p, std::nullopt).value(), d);
  EXPECT_EQ(default_work_dir(p), d);
}

TEST_F(PolicyTest, FullMode) {
  PathPolicy p = build_policy(config(AccessMode::full, usual_roots()), cfg);
  std::vector<Row> rows = {
      ok("relative to home", Op::resolve, "x", home / "x"),
      ok("read anywhere, writable", Op::read, (outside / "f.txt").string(), outside / "f.txt", true),
      ok("write anywhere", Op::write, (outside / "f.txt").string(), outside / "f.txt"),
      ok("write in a read-only root", Op::write, "~/Ref/r.txt", ref / "r.txt"),
      ok("delete a file", Op::remove, (outside / "f.txt").string(), outside / "f.txt"),
      ok("delete a sibling of the configuration folder", Op::remove, cfg.string() + "-old", fs::path(cfg.string() + "-old")),
      ok("delete a missing root: not present, not protected", Op::remove, "~/Gone", home / "Gone"),
      fails("read own configuration", Op::read, cfg.string(), OpCode::denied, kReadOwn),
      fails("read own executable", Op::read, exe.string(), OpCode::denied, kReadOwn),
      fails("write own executable", Op::write, exe.string(), OpCode::denied, kWriteOwn),
      fails("delete own configuration folder", Op::remove, cfg.string(), OpCode::denied, kWriteOwn),
      fails("delete home", Op::remove, "~", OpCode::denied, kDeleteRootOrHome),
      fails("delete home by its full path", Op::remove, home.string() + "/", OpCode::denied, kDeleteRootOrHome),
      fails("delete /", Op::remove, "/", OpCode::denied, kDeleteRootOrHome),
      fails("delete an authorized folder", Op::remove, "~/Docs", OpCode::denied, kDeleteRootItself),
      fails("delete a read-only authorized folder", Op::remove, "~/Ref", OpCode::denied, kDeleteRootItself),
      fails("delete a parent of the configuration folder", Op::remove, "~/Library", OpCode::denied, kDeleteHoldsOwn),
      fails("delete the folder above it", Op::remove, "~/Library/Application Support", OpCode::denied,
            kDeleteHoldsOwn),
      ok("working folder defaults to home", Op::work_dir, "", home),
      fails("working folder in own configuration", Op::work_dir, cfg.string(), OpCode::denied, kReadOwn),
  };
  check_rows(p, rows);

  // No authorized folder at all is fine in this mode.
  PathPolicy bare = build_policy(config(AccessMode::full, {}), cfg);
  EXPECT_EQ(resolve_work_dir(bare, std::nullopt).value(), home);
}

TEST_F(PolicyTest, HomeAuthorizedAsWritableFolder) {
  PathPolicy p = build_policy(config(AccessMode::folders, {{"~", true}}), cfg);
  check_rows(p, {
      ok("inside", Op::write, "~/notes.txt", home / "notes.txt"),
      fails("delete home: the root-or-home rule comes before the authorized-folder rule", Op::remove, "~",
            OpCode::denied, kDeleteRootOrHome),
      fails("delete a parent of the configuration folder", Op::remove, "~/Library", OpCode::denied, kDeleteHoldsOwn),
      fails("configuration stays closed inside an authorized folder", Op::read, cfg.string(), OpCode::denied,
            kReadOwn),
  });
}

TEST_F(PolicyTest, AllRootsMissing) {
  PathPolicy p = build_policy(config(AccessMode::folders, {{(home / "Gone").string(), true}, {"~/Nope", false}}), cfg);
  EXPECT_EQ(default_work_dir(p), home);
  check_rows(p, {
      fails("no working folder given", Op::work_dir, "", OpCode::denied, kNoRoots),
      fails("a working folder given", Op::work_dir, "~/Docs", OpCode::denied, kNoRoots),
      fails("a bad working folder is reported first", Op::work_dir, std::string("\0", 1), OpCode::bad_request, kNul),
      fails("reading", Op::read, "~/Docs/file.txt", OpCode::denied, fill(kReadOutside, docs / "file.txt")),
      fails("writing", Op::write, "~/Docs/file.txt", OpCode::denied, fill(kWriteOutside, docs / "file.txt")),
  });
  EXPECT_EQ(resolve_work_dir(p, std::nullopt).error(), (OpError{kNoRoots, OpCode::denied}));
}

TEST_F(PolicyTest, LinkChainOf40ResolvesAnd41Fails) {
  PathPolicy p = build_policy(config(AccessMode::full, {}), cfg);
  make_chain(base / "c40", 40);
  make_chain(base / "c41", 41);

  auto forty = resolve_request_path(p, (base / "c40/l1").string());
  ASSERT_TRUE(forty) << forty.error();
  EXPECT_EQ(*forty, base / "c40/missing-target");
  auto forty_below = resolve_symlinks(base / "c40/l1/x/y");
  ASSERT_TRUE(forty_below);
  EXPECT_EQ(*forty_below, base / "c40/missing-target/x/y");

  std::string input = " " + (base / "c41/l1").string() + " ";
  auto forty_one = resolve_request_path(p, input);
  ASSERT_FALSE(forty_one);
  EXPECT_EQ(forty_one.error(), (OpError{fill(kBadPath, (base / "c41/l1").string()), OpCode::bad_request}));

  // Callers that resolve on their own get the loop as an input/output error with its own text.
  auto raw = resolve_symlinks(base / "c41/l1");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), make_error_code(ResolveErrc::too_many_links));
  EXPECT_EQ(raw.error().message(), kTooManyLinks);
  EXPECT_EQ(io_error_code(raw.error()), (OpError{kTooManyLinks, OpCode::io}));
}

TEST_F(PolicyTest, ResolveSymlinksFollowsDanglingLinksAndKeepsMissingNames) {
  fs::create_symlink(docs / "later/deeper", base / "dangling");
  auto r = resolve_symlinks(base / "dangling/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, docs / "later/deeper/x");

  // A relative dangling target is taken from the link's own folder.
  fs::create_symlink("../../outside/new", docs / "rel");
  auto rel = resolve_symlinks(docs / "rel");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, outside / "new");

  // A relative path whose first name is missing has nothing left to resolve against.
  CwdGuard cwd(base);
  auto none = resolve_symlinks("no-such-name/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(resolve_symlinks(std::string("/tmp\0/x", 7)));
}

// Texts past the system's limits are refused before anything resolves them, with the usual
// invalid-path answer, and a text at the limit is walked once: the old resolution re-read the
// whole path for every missing name, 1.2 s for 16 KiB and an hour for 1 MiB.
TEST_F(PolicyTest, PathsPastTheSystemLimitsAreRefusedBeforeResolving) {
  PathPolicy p = build_policy(config(AccessMode::folders, {{docs.string(), true}}), cfg);
  const auto refused = [&](const std::string& input) {
    auto r = resolve_request_path(p, input);
    if (r) return ::testing::AssertionFailure() << "resolved to " << r->string().size() << " bytes";
    if (r.error().code != OpCode::bad_request) return ::testing::AssertionFailure() << r.error();
    if (!r.error().message.starts_with("路径无效:")) return ::testing::AssertionFailure() << r.error();
    return ::testing::AssertionSuccess();
  };

  // At the limit, with some 2000 missing names below an existing folder: resolved.
  std::string at_limit = docs.string();
  while (at_limit.size() + 2 <= kPathMaxBytes) at_limit += "/a";
  at_limit.append(kPathMaxBytes - at_limit.size(), 'b');
  ASSERT_EQ(at_limit.size(), kPathMaxBytes);
  auto r = resolve_request_path(p, at_limit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->string(), at_limit);
  EXPECT_TRUE(refused(at_limit + "b"));
  EXPECT_TRUE(resolve_request_path(p, (docs / std::string(kNameMaxBytes, 'n')).string()));
  EXPECT_TRUE(refused((docs / std::string(kNameMaxBytes + 1, 'n')).string()));
  EXPECT_TRUE(refused(std::string(kNameMaxBytes + 1, 'n'))) << "relative texts too";

  // Far past it: the answer names the text, cut at the limit.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t size : {16u << 10, 1u << 20}) {
    std::string deep = docs.string();
    while (deep.size() < size) deep += "/c";
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(refused(deep)) << size;
    auto e = resolve_request_path(p, deep).error();
    EXPECT_EQ(e.message, fill(kBadPath, deep.substr(0, kPathMaxBytes)));
  }
  EXPECT_EQ(resolve_symlinks(std::string(1u << 20, 'x')).error(), std::errc::filename_too_long);
  // A generous bound only (sanitizers, a loaded machine): what matters is that nothing is walked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A link whose target makes the path too long ends the resolution.
  std::string long_target = (base / "missing").string();
  while (long_target.size() + 3 < kPathMaxBytes - 100) long_target += "/tt";
  fs::create_symlink(long_target, docs / "long-link");
  auto via_link = resolve_symlinks(docs / "long-link" / std::string(200, 'z'));
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error(), std::errc::filename_too_long);
  EXPECT_TRUE(refused((docs / "long-link" / std::string(200, 'z')).string()));
}

// Links the system can follow are taken as it takes them (".." in a link's target climbs the
// target's folder); a link to a file ends the walk there, the rest appended as written.
TEST_F(PolicyTest, ResolutionFollowsExistingLinksLikeTheSystem) {
  fs::create_directory_symlink("../../Ref", docs / "sub/up");
  fs::create_symlink(outside / "f.txt", docs / "to-file");
  EXPECT_EQ(*resolve_symlinks(docs / "sub/up"), ref);
  EXPECT_EQ(*resolve_symlinks(docs / "sub/up/new/x"), ref / "new/x");
  EXPECT_EQ(*resolve_symlinks(docs / "out-link/f.txt"), outside / "f.txt");
  EXPECT_EQ(*resolve_symlinks(docs / "to-file/x"), outside / "f.txt/x");
  EXPECT_EQ(*resolve_symlinks("/"), fs::path("/"));
  // A chain of links that the system follows counts nothing against the hand-followed limit.
  fs::path prev = docs / "sub";
  for (int i = 0; i < 30; ++i) {
    fs::path link = base / ("hop" + std::to_string(i));
    fs::create_directory_symlink(prev, link);
    prev = link;
  }
  EXPECT_EQ(*resolve_symlinks(prev / "y"), docs / "sub/y");
}

// An empty or relative configuration folder is made absolute against the working folder before it
// protects anything; it never covers every path.
TEST_F(PolicyTest, RelativeOrEmptyConfigFolderIsMadeAbsolute) {
  fs::create_directories(base / "work" / "cfg-rel");
  fs::create_directory_symlink(base / "work", base / "work-link");
  CwdGuard cwd(base / "work-link");
  PathPolicy full_policy = build_policy(config(AccessMode::full, {}), "");
  EXPECT_EQ(full_policy.own_paths.front(), base / "work");
  EXPECT_TRUE(check_read(full_policy, outside / "f.txt"));
  EXPECT_EQ(check_read(full_policy, base / "work/config.json").error().message, kReadOwn);

  PathPolicy relative = build_policy(config(AccessMode::full, {}), "cfg-rel/../cfg-rel");
  EXPECT_EQ(relative.own_paths.front(), base / "work/cfg-rel");
  EXPECT_TRUE(check_write(relative, base / "work/other"));
  EXPECT_FALSE(check_write(relative, base / "work/cfg-rel/config.json"));
  EXPECT_EQ(protected_config_dir("not-yet/there"), base / "work/not-yet/there");
  // ".." after a link climbs the link's target, as the system does when the agent writes there.
  fs::create_directories(base / "real/inner");
  fs::create_directory_symlink(base / "real/inner", base / "work/in-link");
  EXPECT_EQ(protected_config_dir("in-link/../cfg"), base / "real/cfg");
  fs::create_directory(base / "real/cfg");
  EXPECT_EQ(protected_config_dir(base / "work/in-link/../cfg"), base / "real/cfg");
  EXPECT_EQ(protected_config_dir(base / "work/in-link/../cfg/new/.."), base / "real/cfg");
}

TEST_F(PolicyTest, AnyRootContainsAndReadableOrNone) {
  PathPolicy p = build_policy(config(AccessMode::folders, usual_roots()), cfg);
  EXPECT_TRUE(any_root_contains(p.roots, home));
  EXPECT_TRUE(any_root_contains(p.roots, base));
  EXPECT_TRUE(any_root_contains(p.roots, docs));
  EXPECT_FALSE(any_root_contains(p.roots, docs / "sub"));
  EXPECT_FALSE(any_root_contains(p.roots, outside));
  EXPECT_FALSE(any_root_contains(p.roots, home / "Go"));  // "Gone" is missing and a longer name

  EXPECT_EQ(readable_or_none(docs / "file.txt", p), docs / "file.txt");
  EXPECT_EQ(readable_or_none(outside, p), std::nullopt);
  EXPECT_EQ(readable_or_none(cfg, p), std::nullopt);
  EXPECT_EQ(readable_or_none(std::nullopt, p), std::nullopt);
}

TEST(PathText, ExpandTilde) {
  const fs::path h = "/h/me";
  EXPECT_EQ(expand_tilde("~", h), h);
  EXPECT_EQ(expand_tilde("~/x/y", h), h / "x/y");
  EXPECT_EQ(expand_tilde("~\\x", h), h / "x");
  EXPECT_EQ(expand_tilde("~/", h), h / "");
  EXPECT_EQ(expand_tilde("~//etc", h), fs::path("/etc"));
  EXPECT_EQ(expand_tilde("~x", h), fs::path("~x"));
  EXPECT_EQ(expand_tilde("x/~", h), fs::path("x/~"));
  EXPECT_EQ(expand_tilde("", h), fs::path(""));
}

TEST(PathText, NormalizeLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c/", "/a/c"}, {"../a", "a"},         {"/../a", "/a"},   {"a/..", ""},
      {"a/b/../../..", ""},     {"//a//b", "/a/b"},    {"/", "/"},        {".", ""},
      {"a/../../b", "b"},       {"/w/r/a/../../b", "/w/b"}, {"x/.../y", "x/.../y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_lexically(in), fs::path(want)) << in;
}

TEST(PathText, PathWithinComparesComponents) {
  constexpr bool fold = platform::kPathsIgnoreCase;
  struct Case {
    const char* path;
    const char* base;
    bool within;
  };
  const Case cases[] = {
      {"/a/Docs", "/a/Docs", true},   {"/a/Docs/x", "/a/Docs", true},   {"/a/Docs/", "/a/Docs", true},
      {"/a//Docs/./x", "/a/Docs", true}, {"/a/Docs2", "/a/Docs", false}, {"/a/Doc", "/a/Docs", false},
      {"/a", "/a/Docs", false},       {"/anything", "/", true},         {"a/Docs", "/a", false},
      {"/users/ME/docs/a.txt", "/users/me/Docs", fold}, {"/a/docs", "/a/Docs", fold},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
  EXPECT_EQ(same_path("/a/B/", "/a/b"), fold);
  EXPECT_TRUE(same_path("/a/b/", "/a//b"));
  // Bytes that are not UTF-8 compare as bytes where case is not folded.
  if (!fold) {
    EXPECT_FALSE(path_within("/a/\xff", "/a/\xfe"));
  }
}

}  // namespace
}  // namespace tolvane::perms
