// The application context: who the application is, the settings window it opens at start, the
// security policy its local pages run under, what it is packaged with, the page files, the icon and
// the grants (assets.hpp, grants.hpp).
//
// Every value is a constant of the program: nothing is read from disk or the environment, and the
// context never changes once made. It names no toolkit type, so the core's tests and tools can use it
// without the desktop libraries; the shell builds its windows from it (shell/windows.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/assets.hpp"
#include "manifest/grants.hpp"

namespace tolvane::manifest {

// A version of Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // the pre-release part after "-", without it; empty when absent
  std::string build;  // the build metadata after "+", without it; empty when absent

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]": decimal numbers without leading zeros that fit 64 bits;
// PRE and BUILD are non-empty dot-separated identifiers of [0-9A-Za-z-], and a numeric PRE
// identifier has no leading zero. Anything else (surrounding spaces included) gives nothing.
std::optional<SemVer> parse_semver(std::string_view text);

enum class WindowTheme { follow_system, light, dark };

// The settings from which the shell creates a window. The defaults are the shell's own; the
// manifest's window states only where it differs.
struct WindowSpec {
  std::string_view label = "main";
  std::string_view url = "index.html";  // relative: a page on the local scheme
  std::string_view title;
  double width = 800;  // inner size in logical points
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool create = true;  // made by the shell when the loop starts
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;  // focusable, and takes the focus when shown
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  WindowTheme theme = WindowTheme::follow_system;
  std::optional<std::uint32_t> background_rgba;
  std::optional<std::string_view> user_agent;
  std::optional<std::string_view> parent;
  std::optional<std::string_view> proxy_url;
  std::optional<std::string_view> data_directory;
  bool own_data_store = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
  bool link_previews = true;
};

enum class PagePattern { plain, isolated };

struct SecurityPolicy {
  std::string_view csp;
  std::optional<std::string_view> dev_csp;  // a separate policy for development builds
  bool freeze_prototype = false;
  bool local_file_serving = false;  // serving arbitrary local files to pages
  bool extra_headers = false;
  bool inline_capabilities = false;
  bool shell_may_extend_csp = true;  // the shell adds the page script's hash
};

struct BuildSettings {
  std::string_view page_folder;  // relative to the folder that holds the manifest
  std::optional<std::string_view> dev_url;
  std::optional<std::string_view> before_dev_command;
  std::optional<std::string_view> before_build_command;
  std::optional<std::string_view> before_bundle_command;
};

// Packaging values, kept as data for a macOS packaging that is not built here.
struct BundleSettings {
  std::span<const std::string_view> icon_files;
  std::string_view minimum_macos;
};

struct ManifestConfig {
  std::string_view product_name;
  std::string_view main_binary_name;
  std::string_view version;
  std::string_view identifier;
  std::span<const WindowSpec> windows;
  SecurityPolicy security;
  bool tray_icon_entry = false;  // the menu-bar icon is made in code
  bool global_bridge = true;
  bool macos_private_api = false;
  BuildSettings build;
  BundleSettings bundle;
};

struct ProductInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The application context. Immutable once made; owned by the shell for the life of the process.
struct AppManifest {
  ManifestConfig config;
  ProductInfo package;
  PageAssetTable assets;
  DefaultIcon icon;
  PagePattern pattern = PagePattern::plain;
  GrantTables grants;
  std::span<const HostBridgeScript> bridge_scripts;
};

// The application's own configuration.
const ManifestConfig& manifest_config();

// The window of `config` labelled `label`, or null.
const WindowSpec* find_window(const ManifestConfig& config, std::string_view label);

// Makes the context from `config`; nothing when its version text is not a semantic version.
std::optional<AppManifest> make_context(const ManifestConfig& config, PageAssetTable assets);

// As make_context, but a version that does not read ends the process with exit code 101 after one
// line on standard error (it may run on a start-up thread while the main thread waits, so it ends
// the process at once, without exit handlers).
AppManifest context_or_exit(const ManifestConfig& config, PageAssetTable assets);

// The application's context from its own configuration. No input or output but the failure line.
AppManifest generated_context(PageAssetTable assets);

// The local socket of the single-instance guard: "/tmp/{}_si.sock" around `identifier` with every
// "." and "-" made "_"; no other character changes.
std::string single_instance_socket_path(std::string_view identifier);

}  // namespace tolvane::manifest
