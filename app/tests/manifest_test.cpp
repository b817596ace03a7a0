// The application manifest: identity values, the version reader, the socket path, the grant tables,
// the embedded page table (round trip, bad keys, damaged streams, the script hash and how the build
// makes it) and the icon.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "manifest/manifest.hpp"

namespace tolvane::manifest {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a shell command line and gives its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tolvane-manifest-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Identity, ValuesOfTheApplication) {
  const auto& c = manifest_config();
  EXPECT_EQ(c.product_name, "Tolvane助手");
  EXPECT_EQ(c.main_binary_name, "tolvane-assistant");
  EXPECT_EQ(c.version, "0.1.6");
  EXPECT_EQ(c.identifier, "com.fendralstone.tolvane-assistant");
  EXPECT_FALSE(c.tray_icon_entry);
  EXPECT_TRUE(c.global_bridge);
  EXPECT_FALSE(c.macos_private_api);
  EXPECT_EQ(c.build.page_folder, "../ui");
  EXPECT_FALSE(c.build.dev_url || c.build.before_dev_command || c.build.before_build_command ||
               c.build.before_bundle_command);
  const std::vector<std::string_view> icons(c.bundle.icon_files.begin(), c.bundle.icon_files.end());
  EXPECT_EQ(icons, (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                   "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.minimum_macos, "11.0");  // the executable needs macOS 11
  // Each bundle icon file is checked in beside the manifest.
  for (auto f : icons) EXPECT_TRUE(fs::is_regular_file(fs::path(TOLVANE_ICON_PNG).parent_path().parent_path() / f)) << f;
}

TEST(Identity, SettingsWindowAndPolicy) {
  const auto& c = manifest_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSpec* w = find_window(c, "main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(find_window(c, "Main"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Tolvane助手");
  EXPECT_EQ(w->width, 460);
  EXPECT_EQ(w->height, 760);
  EXPECT_EQ(w->min_width, 380);
  EXPECT_EQ(w->min_height, 520);
  EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y);
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->create);
  EXPECT_TRUE(w->resizable && w->minimizable && w->maximizable && w->closable && w->decorations && w->focus);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->always_on_bottom ||
               w->visible_on_all_workspaces || w->content_protected || w->skip_taskbar);
  EXPECT_EQ(w->theme, WindowTheme::follow_system);
  EXPECT_FALSE(w->own_data_store || w->data_directory || w->user_agent || w->proxy_url || w->parent);
  EXPECT_FALSE(w->drag_drop);  // a dropped file would become a navigation to file://
  EXPECT_FALSE(w->zoom_hotkeys);
  EXPECT_FALSE(w->incognito);
  EXPECT_TRUE(w->javascript);

  const auto& s = c.security;
  EXPECT_EQ(s.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:");
  EXPECT_EQ(s.csp.find("script-src"), std::string_view::npos);
  EXPECT_FALSE(s.dev_csp || s.freeze_prototype || s.local_file_serving || s.extra_headers || s.inline_capabilities);
  EXPECT_TRUE(s.shell_may_extend_csp);
}

TEST(Identity, ContextFromTheConstants) {
  const AppManifest m = generated_context(page_asset_table());
  EXPECT_EQ(m.package.name, "Tolvane助手");
  EXPECT_EQ(m.package.version, (SemVer{0, 1, 6, "", ""}));
  EXPECT_EQ(m.package.authors, "");
  EXPECT_EQ(m.package.description, "Tolvane助手");
  EXPECT_EQ(m.package.package_name, "tolvane-hand-app");
  EXPECT_EQ(m.pattern, PagePattern::plain);
  EXPECT_EQ(m.assets.assets().size(), 3u);
  EXPECT_EQ(m.icon.rgba.data(), default_icon().rgba.data());  // referred to in place, not copied
  EXPECT_EQ(m.grants.allowed.size(), 96u);
  ASSERT_EQ(m.bridge_scripts.size(), 4u);
  const char* names[] = {"core", "autostart", "dialog", "opener"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(m.bridge_scripts[i].name, names[i]);
}

TEST(Identity, InvalidVersionEndsStartUpWith101) {
  ManifestConfig bad = manifest_config();
  bad.version = "0.1";
  EXPECT_FALSE(make_context(bad, page_asset_table()));
  EXPECT_EXIT(context_or_exit(bad, page_asset_table()), testing::ExitedWithCode(101),
              "^failed to create the application context[^\n]*\n$");
}

TEST(Identity, DesktopEntryNamesTheApplication) {
  const std::string entry = read_text(TOLVANE_DESKTOP_ENTRY);
  const auto& c = manifest_config();
  EXPECT_EQ(fs::path(TOLVANE_DESKTOP_ENTRY).filename().string(), std::string(c.identifier) + ".desktop");
  EXPECT_NE(entry.find("\nName=" + std::string(c.product_name) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=" + std::string(c.main_binary_name) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=" + std::string(c.identifier) + "\n"), std::string::npos);
}

TEST(SemVer, Table) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> want;
  };
  const Case cases[] = {
      {"0.1.6", SemVer{0, 1, 6, "", ""}},
      {"1.2.3-rc.1+b5", SemVer{1, 2, 3, "rc.1", "b5"}},
      {"10.20.30", SemVer{10, 20, 30, "", ""}},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", SemVer{1, 0, 0, "alpha-a.b-c-somethinglong", "build.1-aef.1-its-okay"}},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", SemVer{1, 0, 0, "", "0.build.1-rc.10000aaa-kk-0.1"}},
      {"1.0.0-0A.is.legal", SemVer{1, 0, 0, "0A.is.legal", ""}},
      {"1.0.0+001", SemVer{1, 0, 0, "", "001"}},  // build metadata may have leading zeros
      {"18446744073709551615.0.0", SemVer{18446744073709551615u, 0, 0, "", ""}},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.03", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-01", std::nullopt},  // numeric pre-release identifier with a leading zero
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3-a.", std::nullopt},
      {"1.2.3+a+b", std::nullopt},
      {"1.2.3-a_b", std::nullopt},
      {"1.2.3-é", std::nullopt},
      {"", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},  // past 64 bits
      {std::string_view("1.2.3\0", 6), std::nullopt},
      {std::string_view("1.2.3-a\0b", 9), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << testing::PrintToString(std::string(c.text));
  // Length far past the normal: a long pre-release of many identifiers still reads, in one pass.
  std::string long_pre = "1.2.3-";
  for (int i = 0; i < 100000; ++i) long_pre += "a.";
  long_pre += "z";
  ASSERT_TRUE(parse_semver(long_pre));
  EXPECT_EQ(parse_semver(long_pre + "."), std::nullopt);
}

TEST(SingleInstance, SocketPathFromTheIdentifier) {
  EXPECT_EQ(single_instance_socket_path(manifest_config().identifier), "/tmp/com_fendralstone_tolvane_assistant_si.sock");
  EXPECT_EQ(single_instance_socket_path("abc"), "/tmp/abc_si.sock");
  EXPECT_EQ(single_instance_socket_path("a.b-c_D/é"), "/tmp/a_b_c_D/é_si.sock");  // nothing else changes
}

TEST(Grants, NinetySixLocalGrantsForMainInByteOrder) {
  const GrantTables t = grant_tables();
  ASSERT_EQ(t.allowed.size(), 96u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  std::map<std::string, int> per_facility;
  for (std::size_t i = 0; i < t.allowed.size(); ++i) {
    const auto& e = t.allowed[i];
    if (i > 0) {
      EXPECT_LT(t.allowed[i - 1].key, e.key);
    }
    const auto bar = e.key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << e.key;
    ++per_facility[std::string(e.key.substr(0, bar))];
    ASSERT_EQ(e.grants.size(), 1u) << e.key;
    const CommandGrant& g = e.grants[0];
    EXPECT_EQ(g.context, GrantContext::local) << e.key;
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0], "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_EQ(g.scope, nullptr);
  }
  const std::map<std::string, int> want = {
      {"app", 8},  {"dialog", 3}, {"event", 4},     {"image", 5}, {"menu", 22},    {"opener", 1},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_facility, want);
}

TEST(Grants, LookupIsExact) {
  const auto allowed = grant_tables().allowed;
  struct Case {
    std::string_view key;
    bool granted;
  };
  const Case cases[] = {
      {"dialog|message", true},      {"dialog|open", true},          {"dialog|save", true},
      {"event|listen", true},        {"event|unlisten", true},       {"opener|open_url", true},
      {"window|title", true},        {"window|set_title", false},    {"window|close", false},
      {"opener|open_path", false},   {"opener|reveal_item_in_dir", false},
      {"autostart|enable", false},   {"autostart|is_enabled", false},
      {"Dialog|open", false},        {"dialog|Open", false},         {"dialog|open ", false},
      {"dialog", false},             {"", false},                    {"get_state", false},
      {std::string_view("dialog|open\0", 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(!find_grants(allowed, c.key).empty(), c.granted) << c.key;
}

TEST(PageAssets, EveryKeyRoundTripsToItsFile) {
  const PageAssetTable table = page_asset_table();
  ASSERT_EQ(table.assets().size(), 3u);
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    const std::string want = read_text(fs::path(TOLVANE_PAGE_DIR) / name);
    ASSERT_FALSE(want.empty()) << name;
    const auto got = table.lookup_asset(std::string("/") + name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(as_text(*got), want) << name;  // byte-identical, and so of the same length
    // Decompressed anew each time: two lookups give two buffers.
    const auto again = table.lookup_asset(std::string("/") + name);
    ASSERT_TRUE(again);
    EXPECT_NE(again->data(), got->data());
  }
}

TEST(PageAssets, BadKeysGiveNothing) {
  const PageAssetTable table = page_asset_table();
  const std::string_view keys[] = {
      "index.html", "/INDEX.HTML", "/Index.html", "/App.js", "/STYLE.CSS", "/", "", "//index.html",
      "/index.html/", "/./index.html", "/index.htm", "/index.html ", " /index.html", "/ui/index.html",
      std::string_view("/index.html\0", 12), std::string_view("/app.js\0.css", 12), std::string_view("\0", 1),
  };
  for (auto k : keys) EXPECT_FALSE(table.lookup_asset(k)) << testing::PrintToString(std::string(k));
  const std::string long_key = "/" + std::string(1 << 20, 'a');
  EXPECT_FALSE(table.lookup_asset(long_key));
}

// The same table over a damaged copy of one stored stream.
struct DamagedTable {
  std::vector<std::uint8_t> bytes;
  PageAsset asset;
  PageAssetTable table() const { return PageAssetTable(std::span<const PageAsset>(&asset, 1), {}, {}); }
};

DamagedTable damaged(const PageAsset& original, std::vector<std::uint8_t> bytes) {
  DamagedTable d{std::move(bytes), original};
  d.asset.data = d.bytes;
  return d;
}

TEST(PageAssets, CutOrFlippedStreamsGiveNothing) {
  const PageAssetTable table = page_asset_table();
  for (const PageAsset& a : table.assets()) {
    const std::vector<std::uint8_t> stored(a.data.begin(), a.data.end());
    ASSERT_TRUE(damaged(a, stored).table().lookup_asset(a.key)) << a.key;  // the undamaged copy reads
    for (std::size_t cut = 0; cut < stored.size(); cut += 97) {
      const auto d = damaged(a, std::vector<std::uint8_t>(stored.begin(), stored.begin() + static_cast<long>(cut)));
      EXPECT_FALSE(d.table().lookup_asset(a.key)) << a.key << " cut at " << cut;
    }
    EXPECT_FALSE(damaged(a, std::vector<std::uint8_t>(stored.begin(), stored.end() - 1)).table().lookup_asset(a.key));
    for (std::size_t at = 0; at < stored.size(); at += 97) {
      for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
        auto bytes = stored;
        bytes[at] ^= mask;
        EXPECT_FALSE(damaged(a, std::move(bytes)).table().lookup_asset(a.key))
            << a.key << " byte " << at << " ^ " << int(mask);
      }
    }
    auto last = stored;
    last.back() ^= 0x01;
    EXPECT_FALSE(damaged(a, std::move(last)).table().lookup_asset(a.key));
    // Bytes after the end of the stream, and a second stream appended, are damage too.
    auto trailing = stored;
    trailing.push_back(0);
    EXPECT_FALSE(damaged(a, std::move(trailing)).table().lookup_asset(a.key));
    auto twice = stored;
    twice.insert(twice.end(), stored.begin(), stored.end());
    EXPECT_FALSE(damaged(a, std::move(twice)).table().lookup_asset(a.key));
    // A record that disagrees with the stream: the right bytes under a wrong length or digest.
    auto wrong_size = damaged(a, stored);
    wrong_size.asset.plain_size -= 1;
    EXPECT_FALSE(wrong_size.table().lookup_asset(a.key));
    auto wrong_digest = damaged(a, stored);
    wrong_digest.asset.plain_sha256[31] ^= 1;
    EXPECT_FALSE(wrong_digest.table().lookup_asset(a.key));
  }
}

std::string openssl_hash(const fs::path& file) {
  const auto [out, status] = run("openssl dgst -sha256 -binary " + quoted(file.string()) + " | base64");
  EXPECT_EQ(status, 0);
  return "'sha256-" + out.substr(0, out.find('\n')) + "'";
}

TEST(PageAssets, ScriptHashIsTheDigestOfAppJs) {
  const PageAssetTable table = page_asset_table();
  const auto hashes = table.page_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, HashKind::script);
  EXPECT_EQ(hashes[0].text.size(), 53u);
  EXPECT_TRUE(hashes[0].text.starts_with("'sha256-") && hashes[0].text.ends_with("='"));
  EXPECT_EQ(hashes[0].text, openssl_hash(fs::path(TOLVANE_PAGE_DIR) / "app.js"));
  // Any other key gets the same global entry; the per-page list of "/index.html" is empty.
  EXPECT_EQ(table.page_hashes("/app.js"), hashes);
  EXPECT_EQ(table.page_hashes("/nothing"), hashes);
  ASSERT_EQ(table.per_page_hashes().size(), 1u);
  EXPECT_EQ(table.per_page_hashes()[0].page, "/index.html");
  EXPECT_TRUE(table.per_page_hashes()[0].hashes.empty());
}

TEST(PageAssets, PolicyAndContentTypes) {
  const PageAssetTable table = page_asset_table();
  const auto hashes = table.page_hashes("/index.html");
  EXPECT_EQ(page_policy(manifest_config().security.csp, hashes),
            std::string(manifest_config().security.csp) + "; script-src 'self' " + std::string(hashes[0].text));
  const PolicyHash mixed[] = {{HashKind::style, "'sha256-style'"}, {HashKind::script, "'sha256-a'"},
                              {HashKind::script, "'sha256-b'"}};
  EXPECT_EQ(page_policy("default-src 'self'", mixed), "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/x.HTML"), "application/octet-stream");
  EXPECT_EQ(content_type_for(""), "application/octet-stream");
}

// The generated source's hash literal.
std::string hash_in(const std::string& source) {
  const auto at = source.find("'sha256-");
  if (at == std::string::npos) return "";
  return source.substr(at, source.find('\'', at + 1) + 1 - at);
}

TEST(AssetTool, AChangedScriptGetsAnotherHash) {
  TempDir dir;
  for (const char* name : {"index.html", "app.js", "style.css"})
    fs::copy_file(fs::path(TOLVANE_PAGE_DIR) / name, dir.path() / name);
  auto tool = [&](const std::string& out) {
    return run(quoted(TOLVANE_ASSET_TOOL) + " --out " + quoted((dir.path() / out).string()) +
               " --table t --dir " + quoted(dir.path().string()) + " index.html app.js style.css 2>&1");
  };
  ASSERT_EQ(tool("a.cpp").second, 0);
  const std::string first = hash_in(read_text(dir.path() / "a.cpp"));
  EXPECT_EQ(first, std::string(page_asset_table().global_hashes()[0].text));

  std::string script = read_text(dir.path() / "app.js");
  script[script.size() / 2] ^= 0x01;
  write_text(dir.path() / "app.js", script);
  ASSERT_EQ(tool("b.cpp").second, 0);
  const std::string second = hash_in(read_text(dir.path() / "b.cpp"));
  EXPECT_EQ(second.size(), 53u);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, openssl_hash(dir.path() / "app.js"));
}

TEST(AssetTool, RefusesWhatIsNotAPage) {
  TempDir dir;
  for (const char* name : {"index.html", "app.js", "style.css"})
    fs::copy_file(fs::path(TOLVANE_PAGE_DIR) / name, dir.path() / name);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");
  const std::string base = quoted(TOLVANE_ASSET_TOOL) + " --out " + quoted((dir.path() / "out.cpp").string()) +
                           " --table t --dir " + quoted(dir.path().string()) + " ";
  struct Case {
    std::string args;
    std::string why;
  };
  const Case cases[] = {
      {"index.html style.css", "no app.js, so no script hash"},
      {"index.html app.js fifo", "a FIFO, refused without hanging"},
      {"index.html app.js sub", "a folder"},
      {"index.html app.js missing.css", "a missing file"},
      {"app.js ../app.js", "a name with a folder"},
      {"app.js app.js", "a name twice"},
      {"app.js --icon " + quoted((dir.path() / "app.js").string()), "--icon without --icon-function"},
      {"app.js --icon " + quoted((dir.path() / "app.js").string()) + " --icon-function i", "an icon that is no PNG"},
      {"app.js --icon " + quoted((fs::path(TOLVANE_ICON_PNG).parent_path() / "128x128.png").string()) +
           " --icon-function i",
       "an icon that is not 32 x 32"},
  };
  for (const auto& c : cases) {
    const auto [out, status] = run(base + c.args + " 2>&1");
    EXPECT_EQ(status, 1) << c.why << ": " << out;
    EXPECT_FALSE(fs::exists(dir.path() / "out.cpp")) << c.why;
    EXPECT_FALSE(fs::exists(dir.path() / "out.cpp.tmp")) << c.why;
  }
}

#ifdef TOLVANE_NINJA
// The build graph: the generated table has each page file and the icon as inputs, so a change to
// any of them rebuilds the table and its hash.
TEST(AssetTool, GeneratedSourceDependsOnThePageFiles) {
  const auto [out, status] = run(quoted(TOLVANE_NINJA) + " -C " + quoted(TOLVANE_BUILD_ROOT) + " -t query " +
                                 quoted(TOLVANE_PAGE_ASSETS_IN_BUILD) + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  for (const char* input : {"/app/ui/app.js", "/app/ui/index.html", "/app/ui/style.css", "/app/manifest/icons/32x32.png",
                            "tolvane-asset-tool"}) {
    const auto inputs = out.substr(0, out.find("outputs:"));
    EXPECT_NE(inputs.find(input), std::string::npos) << input << " in\n" << out;
  }
}
#endif

TEST(Icon, ThirtyTwoSquareStraightRgba) {
  const DefaultIcon icon = default_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](unsigned x, unsigned y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  EXPECT_EQ(pixel(16, 16)[3], 255);
  // Blue square, white letter and star, anti-aliased edges: opaque blue and white pixels, and some
  // that are neither fully clear nor opaque.
  int blue = 0, white = 0, partial = 0;
  for (unsigned i = 0; i < 1024; ++i) {
    const auto p = icon.rgba.subspan(i * 4, 4);
    if (p[3] == 255 && p[2] > 150 && p[0] < 80) ++blue;
    if (p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
    if (p[3] > 0 && p[3] < 255) ++partial;
  }
  EXPECT_GT(blue, 500);
  EXPECT_GT(white, 60);
  EXPECT_GT(partial, 8);
}

}  // namespace
}  // namespace tolvane::manifest
