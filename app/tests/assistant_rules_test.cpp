// The assistant window's decisions and the downloads' names and files, without a display: page
// targets, window and browser addresses, the navigation and new-window rules, the sign-in's route,
// labels and numbers, file names, PendingDownloads, the moves into a real download folder, and what
// a notification sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/assistant_rules.hpp"
#include "shell/downloads.hpp"
#include "shell/notification_request.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;
using tolvane::testing::TempDir;

// ---- Page targets and addresses ----

TEST(AssistantTarget, OnlyValidNonEmptyTargetsGoOn) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"c:123", "c:123"},
      {"friends", "friends"},
      {":", ":"},          // accepted by the page-target rule, so it goes on unchanged
      {"hand:", "hand:"},
      {"c:12x", std::nullopt},
      {"C:1", std::nullopt},
      {"hand:x", std::nullopt},
      {"c:" + std::string(59, '1'), std::nullopt},  // over 60 characters
      {std::string("c:1\0", 4), std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(usable_target(in), want) << in.value_or("<none>");
}

TEST(AssistantTarget, ScriptCarriesTheTargetAsAJsonString) {
  EXPECT_EQ(notify_open_link_script("c:123"), R"(window.notifyOpenLink && window.notifyOpenLink("c:123"))");
  // Whatever reaches it stays one string literal.
  EXPECT_EQ(notify_open_link_script("a\"b\\c\n</script>"),
            R"(window.notifyOpenLink && window.notifyOpenLink("a\"b\\c\n</script>"))");
}

TEST(AssistantAddress, WindowAddressFromTheConfiguredServer) {
  struct Case {
    const char* server;
    std::optional<std::string> target;
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://svc.test", std::nullopt, "https://svc.test/app", "https://svc.test"},
      {"https://svc.test/base/", std::nullopt, "https://svc.test/app", "https://svc.test"},
      {"https://svc.test/base/", "c:123", "https://svc.test/app?open=c:123", "https://svc.test"},
      {"https://svc.test/?lang=zh#top", std::nullopt, "https://svc.test/app?lang=zh#top", "https://svc.test"},
      {"https://svc.test/?lang=zh#top", "friends", "https://svc.test/app?open=friends#top", "https://svc.test"},
      {"http://svc.test:80", std::nullopt, "http://svc.test/app", "http://svc.test"},
      {"http://127.0.0.1:8080///", "hand:", "http://127.0.0.1:8080/app?open=hand:", "http://127.0.0.1:8080"},
      {"http://[0:0::1]:9", std::nullopt, "http://[::1]:9/app", "http://[::1]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = assistant_address(c.server, c.target);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->origin, c.origin);
  }
  for (const char* bad : {"not a url", "", "https://", "svc.test/app", "http://svc.test:70000"}) {
    auto got = assistant_address(bad, "c:1");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), std::string("服务器地址不对:") + bad);
  }
}

TEST(AssistantAddress, BrowserAddressIsTheConfiguredText) {
  EXPECT_EQ(browser_address("https://svc.test"), "https://svc.test/app");
  EXPECT_EQ(browser_address("https://svc.test/base/"), "https://svc.test/base/app");
  EXPECT_EQ(browser_address("https://svc.test///"), "https://svc.test/app");
  EXPECT_EQ(browser_address("not a url"), "not a url/app");
  EXPECT_EQ(browser_address(""), "/app");
}

// ---- Window rules ----

TEST(AssistantRules, NavigationBySchemeAlone) {
  const std::pair<const char*, NavigationVerdict> cases[] = {
      {"https://svc.test/app", NavigationVerdict::allow},
      {"http://svc.test/a|b", NavigationVerdict::allow},
      {"data:text/html,hi", NavigationVerdict::allow},
      {"blob:https://svc.test/0b8e", NavigationVerdict::allow},
      {"about:blank", NavigationVerdict::allow},
      {"HTTPS://elsewhere.test/", NavigationVerdict::allow},
      {"mailto:a@b.test", NavigationVerdict::to_opener},
      {"tel:+8613800000000", NavigationVerdict::to_opener},
      {"file:///etc/passwd", NavigationVerdict::refuse},
      {"ftp://svc.test/x", NavigationVerdict::refuse},
      {"javascript:alert(1)", NavigationVerdict::refuse},
      {"tolvane://localhost/index.html", NavigationVerdict::refuse},
      {"smb://share/x", NavigationVerdict::refuse},
      {"", NavigationVerdict::refuse},
      {"no scheme", NavigationVerdict::refuse},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(assistant_navigation(uri), want) << uri;
}

TEST(AssistantRules, NewWindowsByOriginText) {
  const std::string window = "http://svc.test";  // built from "http://svc.test:80"
  const std::pair<const char*, NewWindowVerdict> cases[] = {
      {"http://svc.test/app/chat", NewWindowVerdict::extra_window},
      {"http://svc.test:80/x", NewWindowVerdict::extra_window},
      {"http://SVC.test/x?a|b", NewWindowVerdict::extra_window},
      {"blob:http://svc.test/0b8e1d3c", NewWindowVerdict::extra_window},
      {"http://svc.test:8080/", NewWindowVerdict::to_opener},
      {"https://svc.test/", NewWindowVerdict::to_opener},
      {"https://elsewhere.test/", NewWindowVerdict::to_opener},
      {"mailto:a@b.test", NewWindowVerdict::to_opener},
      {"tel:+1", NewWindowVerdict::to_opener},
      {"data:text/html,hi", NewWindowVerdict::ignore},
      {"about:blank", NewWindowVerdict::ignore},
      {"", NewWindowVerdict::ignore},  // window.open() with no address
      {"javascript:alert(1)", NewWindowVerdict::ignore},
      {"file:///etc/passwd", NewWindowVerdict::ignore},
      {"ftp://svc.test/", NewWindowVerdict::ignore},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(assistant_new_window(uri, window), want) << uri;
  // Origin texts compare as texts: a window of an opaque origin takes other opaque ones as its own.
  EXPECT_EQ(assistant_new_window("data:text/html,hi", "null"), NewWindowVerdict::extra_window);
}

TEST(AssistantRules, AuthorizationRoute) {
  struct Case {
    const char* url;
    const char* server;
    AuthorizationRoute route;
  };
  const Case cases[] = {
      {"https://svc.test/link?code=AB", "https://svc.test", AuthorizationRoute::window},
      {"https://svc.test:443/link", "https://svc.test/base/", AuthorizationRoute::window},
      {"http://svc.test/link", "http://svc.test:80", AuthorizationRoute::window},
      {"http://[::1]:9/link", "http://[0:0::1]:9", AuthorizationRoute::window},
      {"https://svc.test:8443/link", "https://svc.test", AuthorizationRoute::opener},
      {"http://svc.test/link", "https://svc.test", AuthorizationRoute::opener},
      {"https://other.test/link", "https://svc.test", AuthorizationRoute::opener},
      {"http://localhost:9/link", "http://127.0.0.1:9", AuthorizationRoute::opener},
      // "127.1" is a name to the parser here, not the address the web reads in it: the browser.
      {"http://127.1:9/link", "http://127.0.0.1:9", AuthorizationRoute::opener},
      {"https://svc.test/link", "not a url", AuthorizationRoute::opener},
      {"https://svc.test/link", "", AuthorizationRoute::opener},
      {"", "https://svc.test", AuthorizationRoute::nothing},
      {"not a url", "https://svc.test", AuthorizationRoute::nothing},
      {"file:///etc/passwd", "https://svc.test", AuthorizationRoute::nothing},
      {"javascript:alert(1)", "https://svc.test", AuthorizationRoute::nothing},
      {"smb://svc.test/share", "https://svc.test", AuthorizationRoute::nothing},
      {"data:text/html,x", "data:text/html,x", AuthorizationRoute::nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(authorization_route(c.url, c.server), c.route) << c.url << " on " << c.server;
}

TEST(AssistantRules, OneBuildPerLabel) {
  WindowLabels labels;
  EXPECT_TRUE(labels.take("tolvane"));
  EXPECT_FALSE(labels.take("tolvane"));
  EXPECT_TRUE(labels.contains("tolvane"));
  EXPECT_FALSE(labels.contains("tolvane-1"));
  labels.give_back("tolvane");
  EXPECT_FALSE(labels.contains("tolvane"));
  EXPECT_TRUE(labels.take("tolvane"));
  EXPECT_EQ(label_in_use_error("tolvane"), "a window labelled tolvane already exists");

  // Many builds of one label at the same moment: exactly one goes ahead.
  WindowLabels shared;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (shared.take("tolvane-" + std::to_string(k))) won.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 200);
}

TEST(AssistantRules, ExtraWindowNumbersAreNeverGivenTwice) {
  WindowNumbers numbers;
  EXPECT_EQ(extra_window_label(numbers.next()), "tolvane-1");
  EXPECT_EQ(extra_window_label(numbers.next()), "tolvane-2");
  std::vector<std::uint32_t> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      std::vector<std::uint32_t> mine;
      for (int k = 0; k < 1000; ++k) mine.push_back(numbers.next());
      std::lock_guard lock(m);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 4000u);
  EXPECT_EQ(*distinct.begin(), 3u);
  EXPECT_EQ(*distinct.rbegin(), 4002u);
}

// ---- Download names ----

TEST(DownloadNames, DisplayNameIsTheLastComponent) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"/", ""},
      {"//", ""},
      {"/home/u/Downloads/..", ""},
      {"..", ""},
      {".", ""},
      {"/home/u/Downloads/report.pdf", "report.pdf"},
      {"/home/u/Downloads/", "Downloads"},
      {"/home/u/Downloads/./", "Downloads"},
      {"report.pdf", "report.pdf"},
      {"/d/报告 (1).pdf", "报告 (1).pdf"},
      {"/d/a\xff\xfe.txt", "a\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"/d/\xe6\x8a", "\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(download_display_name(path), want) << path.value_or("<none>");
}

TEST(DownloadNames, SafeNamesFromSuggestedOnes) {
  const std::string long_stem(300, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "x"},
      {"a/b", "b"},
      {".bashrc", "bashrc"},
      {"...", "download"},
      {"..", "download"},
      {"", "download"},
      {"\x01", "download"},
      {"a\x01" "b\x7f" "c\xc2\x85.txt", "abc.txt"},
      {"  spaced  ", "spaced"},
      {" .hidden", "hidden"},
      {"bad\xff.bin", "bad\xEF\xBF\xBD.bin"},
      {std::string("a\0b", 3), "ab"},
      {"报告.pdf", "报告.pdf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_name(in), want) << in;

  // 300 bytes: cut to 255, the extension kept.
  const std::string cut = safe_download_name(long_stem + ".pdf");
  EXPECT_EQ(cut.size(), kMaxFileNameBytes);
  EXPECT_TRUE(cut.ends_with(".pdf"));
  // Never inside a character: 100 three-byte characters cut on a boundary.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "字";
  const std::string cut_cn = safe_download_name(chinese);
  EXPECT_LE(cut_cn.size(), kMaxFileNameBytes);
  EXPECT_EQ(cut_cn.size() % 3, 0u);
  EXPECT_EQ(cut_cn.size(), 255u);
}

TEST(DownloadNames, NumberedNamesStayWithinTheLimit) {
  EXPECT_EQ(numbered_name("report.pdf", 0), "report.pdf");
  EXPECT_EQ(numbered_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numbered_name("report.pdf", 12), "report (12).pdf");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("README", 3), "README (3)");
  EXPECT_EQ(numbered_name("download", 1), "download (1)");
  const std::string ext = "." + std::string(40, 'e');  // too long to be an extension
  EXPECT_EQ(numbered_name("x" + ext, 1), "x" + ext + " (1)");
  const std::string full = std::string(251, 'a') + ".pdf";
  for (unsigned n : {1u, 99u, 10000u}) {
    const std::string name = numbered_name(full, n);
    EXPECT_EQ(name.size(), kMaxFileNameBytes) << n;
    EXPECT_TRUE(name.ends_with(" (" + std::to_string(n) + ").pdf")) << name;
  }
  std::string chinese;
  for (int i = 0; i < 85; ++i) chinese += "字";  // 255 bytes
  const std::string cn = numbered_name(chinese, 1);
  EXPECT_LE(cn.size(), kMaxFileNameBytes);
  EXPECT_TRUE(cn.ends_with(" (1)"));
  EXPECT_EQ((cn.size() - 4) % 3, 0u) << "cut between characters";
}

TEST(PendingDownloadsTest, RequestedThenFinished) {
  PendingDownloads p;
  p.requested("https://svc.test/f", "/d/a/f.txt");
  EXPECT_EQ(p.finished("https://svc.test/f", std::nullopt), "/d/a/f.txt");
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(p.finished("https://svc.test/f", std::nullopt), std::nullopt) << "taken once";

  // Two downloads of one address: the later path replaces the earlier; the first end takes it, the
  // second finds nothing.
  p.requested("https://svc.test/f", "/d/1/f.txt");
  p.requested("https://svc.test/f", "/d/2/f.txt");
  EXPECT_EQ(p.finished("https://svc.test/f", std::nullopt), "/d/2/f.txt");
  EXPECT_EQ(p.finished("https://svc.test/f", std::nullopt), std::nullopt);

  // A path in the event wins; it drops an entry for that same file only.
  p.requested("https://svc.test/g", "/d/3/g.txt");
  EXPECT_EQ(p.finished("https://svc.test/g", "/elsewhere/g.txt"), "/elsewhere/g.txt");
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(p.finished("https://svc.test/g", "/d/3/g.txt"), "/d/3/g.txt");
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(p.finished("https://never.test/", std::nullopt), std::nullopt);
}

// ---- Download files ----

struct DownloadFiles : ::testing::Test {
  TempDir tmp;
  fs::path downloads() const { return tmp / "Downloads"; }

  // One download as the web view makes it: a private folder, the file written into it.
  PrivateFolder download(const DownloadFolder& folder, const std::string& name, const std::string& content) {
    auto made = make_private_folder(folder);
    EXPECT_TRUE(made.has_value()) << made.error();
    testing::write_file(fs::path(made->path()) / name, content);
    return std::move(*made);
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DownloadFiles, SameNameTwiceNeverTouchesTheUsersFile) {
  auto folder = open_download_folder(downloads().string());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  struct stat st{};
  ASSERT_EQ(::stat(downloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private when missing";
  testing::write_file(downloads() / "report.txt", "the user's own");
  // A dangling link at the next name is taken, not followed.
  fs::create_symlink(tmp / "nowhere", downloads() / "report (1).txt");

  for (const char* content : {"first", "second"}) {
    auto one = download(*folder, "report.txt", content);
    auto moved = move_to_free_name(one, "report.txt", "report.txt");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(testing::read_file(*moved), content);
    remove_private_folder(one);
  }
  EXPECT_EQ(testing::read_file(downloads() / "report.txt"), "the user's own");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"report (1).txt", "report (2).txt", "report (3).txt", "report.txt"}));
  EXPECT_EQ(testing::read_file(downloads() / "report (2).txt"), "first");
  EXPECT_EQ(testing::read_file(downloads() / "report (3).txt"), "second");
}

TEST_F(DownloadFiles, HostileNamesStayInsideTheFolder) {
  auto folder = open_download_folder(downloads().string());
  ASSERT_TRUE(folder.has_value());
  const std::vector<std::string> hostile = {"../../x", "a/b", ".bashrc", "\x01", "", std::string(300, 'n') + ".txt"};
  for (const std::string& suggested : hostile) {
    SCOPED_TRACE(suggested);
    const std::string name = safe_download_name(suggested);
    auto one = download(*folder, name, "data");
    auto moved = move_to_free_name(one, name, name);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(fs::path(*moved).parent_path(), downloads());
    remove_private_folder(one);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"b", "bashrc", "download", "download (1)",
                                                 std::string(251, 'n') + ".txt", "x"}));
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST_F(DownloadFiles, PrivateFolderGoesInEveryOutcome) {
  auto folder = open_download_folder(downloads().string());
  ASSERT_TRUE(folder.has_value());
  // A failed download: what the web view left is removed with the folder.
  auto failed = download(*folder, "part.bin", "half");
  testing::write_file(fs::path(failed.path()) / "part.bin.wkdownload", "temp");
  fs::create_symlink(tmp / "outside", fs::path(failed.path()) / "link");
  testing::write_file(tmp / "outside", "kept");
  struct stat st{};
  ASSERT_EQ(::stat(failed.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::path(failed.path()).filename().string().starts_with("."));
  remove_private_folder(failed);
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(testing::read_file(tmp / "outside"), "kept") << "a link inside is removed, not followed";

  // Not a regular file (a FIFO, a link): refused, left for the removal.
  auto odd = make_private_folder(*folder);
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(::mkfifo((fs::path(odd->path()) / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "outside", fs::path(odd->path()) / "link");
  EXPECT_FALSE(move_to_free_name(*odd, "fifo", "fifo").has_value());
  EXPECT_FALSE(move_to_free_name(*odd, "link", "link").has_value());
  EXPECT_FALSE(move_to_free_name(*odd, "missing", "missing").has_value());
  EXPECT_FALSE(move_to_free_name(*odd, "../x", "x").has_value());
  remove_private_folder(*odd);
  EXPECT_TRUE(listing().empty());

  EXPECT_FALSE(open_download_folder("relative/Downloads").has_value());
  EXPECT_FALSE(open_download_folder((tmp / "no" / "parent").string()).has_value());
  testing::write_file(tmp / "file", "x");
  EXPECT_FALSE(open_download_folder((tmp / "file").string()).has_value());
}

// ---- Notifications ----

TEST(NotificationRequestTest, ActionsOnlyWhenWaitingAndSupported) {
  const std::vector<std::string> full = {"actions", "body", "body-markup"};
  const std::vector<std::string> plain = {"body"};
  const std::vector<std::string> none;
  struct Case {
    bool slot;
    const std::vector<std::string>* caps;
    bool actions;
    const char* body;
  };
  const Case cases[] = {
      {true, &full, true, "a &amp; b &lt;b&gt;x&lt;/b&gt;"},
      {false, &full, false, "a &amp; b &lt;b&gt;x&lt;/b&gt;"},
      {true, &plain, false, "a & b <b>x</b>"},
      {true, &none, false, "a & b <b>x</b>"},
  };
  for (const auto& c : cases) {
    const auto r = notification_request("<i>t</i>", "a & b <b>x</b>", "com.fendralstone.tolvane-assistant", c.slot,
                                        *c.caps);
    EXPECT_EQ(r.app_name, "Tolvane助手");
    EXPECT_EQ(r.summary, "<i>t</i>") << "the summary is never markup";
    EXPECT_EQ(r.body, c.body);
    const std::vector<std::string> want_actions = c.actions ? std::vector<std::string>{"default", ""} : std::vector<std::string>{};
    EXPECT_EQ(r.actions, want_actions);
    EXPECT_EQ(r.desktop_entry, "com.fendralstone.tolvane-assistant");
    EXPECT_TRUE(r.suppress_sound);
    EXPECT_EQ(waits_for_click(c.slot, *c.caps), c.actions);
  }
  EXPECT_EQ(notification_request("", "", "id", false, none).summary, "");
}

}  // namespace
}  // namespace tolvane::shell
