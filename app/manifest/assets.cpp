// Reading the generated page tables: decompressing a stored stream and checking it against the
// recorded length and digest, and the hashes and policy a page is served with.
#include "manifest/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace tolvane::manifest {
namespace {

// The decompression window: each step writes at most this much before it is appended.
constexpr std::size_t kDecodeChunk = 4096;

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

bool digest_matches(const std::vector<std::uint8_t>& bytes, const std::array<std::uint8_t, 32>& want) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return false;
  return len == want.size() && std::equal(want.begin(), want.end(), md.begin());
}

std::optional<std::vector<std::uint8_t>> decode(const PageAsset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(asset.plain_size);
  std::array<std::uint8_t, kDecodeChunk> window;
  const std::uint8_t* next_in = asset.data.data();
  std::size_t avail_in = asset.data.size();
  for (;;) {
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    const auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = window.size() - avail_out;
    // A damaged stream may decode to more than was stored; stop before holding it.
    if (produced > asset.plain_size - out.size()) return std::nullopt;
    out.insert(out.end(), window.data(), window.data() + produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    // NEEDS_MORE_INPUT: all input is given, so the stream ended early.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
  if (avail_in != 0 || out.size() != asset.plain_size || !digest_matches(out, asset.plain_sha256))
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PageAssetTable::lookup_asset(std::string_view key) const {
  const auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                                   [](const PageAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets_.end() || it->key != key) return std::nullopt;
  return decode(*it);
}

std::vector<PolicyHash> PageAssetTable::page_hashes(std::string_view key) const {
  std::vector<PolicyHash> out(global_.begin(), global_.end());
  for (const auto& p : per_page_)
    if (p.page == key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::string page_policy(std::string_view policy, std::span<const PolicyHash> hashes) {
  std::string out(policy);
  out += "; script-src 'self'";
  for (const auto& h : hashes) {
    if (h.kind != HashKind::script) continue;
    out += ' ';
    out += h.text;
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
  };
  for (const auto& t : kTypes)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace tolvane::manifest
