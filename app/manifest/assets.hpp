// The settings page's files as the program carries them, and the window icon.
//
// The page files (index.html, app.js, style.css) are compressed with Brotli when the program is
// built, by the asset tool beside this file, into a generated table of immutable data; the table also
// holds the content security policy's hash of the page script, computed from the very bytes that are
// stored, so a changed script always comes with its own hash. Nothing here reads the disk at run time
// and nothing changes after start: every member may be read from any thread without a lock.
//
// Brotli carries no checksum, and a damaged stream often decodes to other bytes without an error. So
// each asset also records its plain length and SHA-256, and `lookup_asset` gives nothing unless the
// decoded bytes match both: a damaged table serves nothing rather than wrong bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::manifest {

// One stored file. `key` is its path on the shell's local scheme with a leading "/", matched exactly
// (case-sensitive); `data` is one complete Brotli stream (RFC 7932).
struct PageAsset {
  std::string_view key;
  std::span<const std::uint8_t> data;
  std::size_t plain_size = 0;
  std::array<std::uint8_t, 32> plain_sha256{};
};

enum class HashKind { script, style };

// One source expression for the content security policy, in the policy's own syntax:
// "'sha256-" + standard base64 with padding + "'".
struct PolicyHash {
  HashKind kind = HashKind::script;
  std::string_view text;

  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

// The hashes that apply to one page only.
struct PageHashes {
  std::string_view page;
  std::span<const PolicyHash> hashes;
};

// A descriptor of immutable tables: copying it copies three views, never the data. The generated
// tables are sorted by key, which lookups rely on (binary search).
class PageAssetTable {
 public:
  constexpr PageAssetTable() = default;
  constexpr PageAssetTable(std::span<const PageAsset> assets, std::span<const PolicyHash> global,
                           std::span<const PageHashes> per_page)
      : assets_(assets), global_(global), per_page_(per_page) {}

  // The plain bytes of the asset stored under `key`, decompressed into a new buffer owned by the
  // caller (through a fixed 4,096-byte window; nothing decompressed is kept). Empty for an unknown
  // key, and for a stream that fails to decode, stops early, has bytes after its end, or decodes to
  // other than the recorded length and SHA-256. Never throws but for memory, never logs.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;

  // The hashes a page is served with: the global entries, then the page's own (if it has any).
  std::vector<PolicyHash> page_hashes(std::string_view key) const;

  std::span<const PageAsset> assets() const { return assets_; }
  std::span<const PolicyHash> global_hashes() const { return global_; }
  std::span<const PageHashes> per_page_hashes() const { return per_page_; }

 private:
  std::span<const PageAsset> assets_;
  std::span<const PolicyHash> global_;
  std::span<const PageHashes> per_page_;
};

// The window icon: straight (not premultiplied) RGBA, rows from the top, in read-only data.
struct DefaultIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The tables generated from app/ui and the icon generated from icons/32x32.png.
PageAssetTable page_asset_table();
DefaultIcon default_icon();

// The content security policy an HTML page is served with: `policy` plus a script directive holding
// 'self' and every script hash of `hashes`. Style hashes are not added: the style directive already
// allows inline styles, and a hash beside 'unsafe-inline' makes browsers ignore 'unsafe-inline'.
std::string page_policy(std::string_view policy, std::span<const PolicyHash> hashes);

// "text/html; charset=utf-8" and its kin for the page files, by the key's extension;
// "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view key);

}  // namespace tolvane::manifest
