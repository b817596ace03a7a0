// The application's identity, its settings window and its security policy as constants, and the
// making of the application context from them.
#include "manifest/manifest.hpp"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "hand/version.hpp"

namespace tolvane::manifest {
namespace {

constexpr std::string_view kVersion = "0.1.6";
// The window and the service must never show two versions.
static_assert(std::string_view(kAgentVersion) == kVersion, "the manifest's version is the agent's");

constexpr std::string_view kProductName = "Tolvane助手";

constexpr WindowSpec kMainWindow = [] {
  WindowSpec w;
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  w.width = 460;
  w.height = 760;
  w.min_width = 380;
  w.min_height = 520;
  w.center = true;
  w.visible = false;  // start-up shows it unless started with "--hidden"
  // A file dropped on the web view becomes a navigation to file://; the window that holds the host
  // bridge must never show a file or remote page, and the page has no use for drops.
  w.drag_drop = false;
  return w;
}();
constexpr WindowSpec kWindows[] = {kMainWindow};

constexpr std::string_view kIconFiles[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

// The host bridge is a script message handler on Linux, not a request, so the connect directive
// needs no origin besides the "ipc:" scheme.
constexpr std::string_view kCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

constexpr ManifestConfig kConfig = {
    .product_name = kProductName,
    .main_binary_name = "tolvane-assistant",
    .version = kVersion,
    .identifier = "com.fendralstone.tolvane-assistant",
    .windows = kWindows,
    .security = {.csp = kCsp},
    .tray_icon_entry = false,
    .global_bridge = true,
    .macos_private_api = false,
    .build = {.page_folder = "../ui"},
    // The executable needs macOS 11; an older minimum would offer the app where it cannot start.
    .bundle = {.icon_files = kIconFiles, .minimum_macos = "11.0"},
};

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// A numeric identifier: digits without a leading zero ("0" itself is fine), within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; pre-release numbers have no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  for (;;) {
    const auto dot = s.find('.');
    const auto id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = build;
    text = text.substr(0, plus);
  }
  if (const auto minus = text.find('-'); minus != std::string_view::npos) {
    const auto pre = text.substr(minus + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = pre;
    text = text.substr(0, minus);
  }
  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = read_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

const ManifestConfig& manifest_config() { return kConfig; }

const WindowSpec* find_window(const ManifestConfig& config, std::string_view label) {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::optional<AppManifest> make_context(const ManifestConfig& config, PageAssetTable assets) {
  auto version = parse_semver(config.version);
  if (!version) return std::nullopt;
  return AppManifest{
      .config = config,
      .package = {.name = config.product_name,
                  .version = std::move(*version),
                  .authors = "",
                  .description = config.product_name,
                  .package_name = "tolvane-hand-app"},
      .assets = assets,
      .icon = default_icon(),
      .pattern = PagePattern::plain,
      .grants = grant_tables(),
      .bridge_scripts = host_bridge_scripts(),
  };
}

AppManifest context_or_exit(const ManifestConfig& config, PageAssetTable assets) {
  auto m = make_context(config, assets);
  if (!m) {
    // The main thread is waiting in a join; exit handlers and static destructors must not run
    // under it, so the process ends here at once.
    std::fputs("failed to create the application context: the version is not a semantic version\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*m);
}

AppManifest generated_context(PageAssetTable assets) { return context_or_exit(kConfig, assets); }

std::string single_instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return "/tmp/" + name + "_si.sock";
}

}  // namespace tolvane::manifest
