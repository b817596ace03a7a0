// Build-time tool: turns the page files and the window icon into a C++ source of immutable tables.
//
//   tolvane-asset-tool --out FILE --table FUNCTION --dir DIR [--icon PNG --icon-function FUNCTION] NAME...
//
// Each NAME (a file in DIR) is stored under the key "/NAME" as a Brotli stream (quality 11), with its
// plain length and SHA-256 so the reader can tell a damaged stream from the right bytes. The global
// script hash of the content security policy is computed from the plain "app.js", which must be among
// the names: the hash in the table always belongs to the bytes in the table. Every ".html" page gets
// a per-page entry with no hashes of its own (the pages have no inline script or style). The icon, a
// 32 x 32 PNG, is stored as straight RGBA.
//
// The output is written to a temporary file and renamed over FILE, so a failed run never leaves a
// half-written source for the build to compile. The tool runs on the build machine only.
#include <brotli/encode.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// No page file comes near this; a larger input is a mistake in the build, not a page.
constexpr off_t kMaxInputBytes = 16 * 1024 * 1024;
constexpr unsigned kIconSide = 32;

struct Failure {
  std::string what;
};

[[noreturn]] void fail(std::string what) { throw Failure{std::move(what)}; }

std::vector<std::uint8_t> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) fail(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInputBytes) {
    ::close(fd);
    fail(path + ": not a regular file of at most 16 MiB");
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fail(path + ": short read");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return data;
}

std::array<std::uint8_t, 32> sha256(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != md.size())
    fail("SHA-256 failed");
  return md;
}

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
  std::array<unsigned char, 4 * ((32 + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain) {
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(plain.size()), 64);
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                             plain.data(), &size, out.data()))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> read_icon(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) fail(path + ": " + image.message);
  if (image.width != kIconSide || image.height != kIconSide) {
    png_image_free(&image);
    fail(path + ": the icon must be 32 x 32 pixels");
  }
  // 8-bit sRGB with alpha: libpng gives straight (not premultiplied) alpha in this format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) fail(path + ": " + image.message);
  return rgba;
}

// A C++ string literal holding `s` (ASCII, no quote or backslash in any input this tool writes).
std::string literal(std::string_view s) {
  for (char c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      fail("unexpected character in a key: " + std::string(s));
  return "\"" + std::string(s) + "\"";
}

void write_bytes(std::string& out, const std::string& name, const std::uint8_t* data, std::size_t n) {
  out += "alignas(16) constexpr std::uint8_t " + name + "[" + std::to_string(std::max<std::size_t>(n, 1)) + "] = {";
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 20 == 0) out += "\n   ";
    out += ' ' + std::to_string(data[i]) + ',';
  }
  out += "\n};\n";
}

struct Asset {
  std::string key;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> stored;
  std::array<std::uint8_t, 32> digest;
};

struct Options {
  std::string out, table, dir, icon, icon_function;
  std::vector<std::string> names;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--out") o.out = value();
    else if (a == "--table") o.table = value();
    else if (a == "--dir") o.dir = value();
    else if (a == "--icon") o.icon = value();
    else if (a == "--icon-function") o.icon_function = value();
    else if (a.starts_with("--")) fail("unknown option " + std::string(a));
    else o.names.emplace_back(a);
  }
  if (o.out.empty() || o.table.empty() || o.dir.empty() || o.names.empty() ||
      o.icon.empty() != o.icon_function.empty())
    fail("usage: --out FILE --table FUNCTION --dir DIR [--icon PNG --icon-function FUNCTION] NAME...");
  return o;
}

std::string generate(const Options& o) {
  std::vector<Asset> assets;
  for (const auto& name : o.names) {
    if (name.empty() || name.find('/') != std::string::npos) fail("a page name is a file name: " + name);
    Asset a;
    a.key = "/" + name;
    a.plain = read_file(o.dir + "/" + name);
    a.stored = compress(a.plain);
    a.digest = sha256(a.plain);
    assets.push_back(std::move(a));
  }
  // Lookups search the table: byte order of the keys.
  std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.key < y.key; });
  for (std::size_t i = 1; i < assets.size(); ++i)
    if (assets[i - 1].key == assets[i].key) fail("page named twice: " + assets[i].key);
  const auto script = std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.key == "/app.js"; });
  if (script == assets.end()) fail("app.js must be among the pages: the policy's script hash is its digest");
  const std::string script_hash = "'sha256-" + base64(script->digest) + "'";

  std::string out;
  out += "// Generated by tolvane-asset-tool from the page files; do not edit.\n";
  out += "#include <cstdint>\n\n#include \"manifest/assets.hpp\"\n\nnamespace tolvane::manifest {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += "// " + assets[i].key + ": " + std::to_string(assets[i].plain.size()) + " bytes, " +
           std::to_string(assets[i].stored.size()) + " stored\n";
    write_bytes(out, "kStored" + std::to_string(i), assets[i].stored.data(), assets[i].stored.size());
  }
  out += "\nconstexpr PageAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    out += "    {" + literal(a.key) + ", std::span<const std::uint8_t>(kStored" + std::to_string(i) + ", " +
           std::to_string(a.stored.size()) + "), " + std::to_string(a.plain.size()) + ", {";
    for (std::size_t j = 0; j < a.digest.size(); ++j) out += (j ? ", " : "") + std::to_string(a.digest[j]);
    out += "}},\n";
  }
  out += "};\n\n";
  out += "constexpr PolicyHash kGlobalHashes[] = {{HashKind::script, " + literal(script_hash) + "}};\n\n";
  out += "constexpr PageHashes kPerPageHashes[] = {\n";
  for (const auto& a : assets)
    if (a.key.ends_with(".html")) out += "    {" + literal(a.key) + ", {}},\n";
  out += "};\n";
  if (!o.icon.empty()) {
    const auto rgba = read_icon(o.icon);
    out += "\n// " + std::to_string(kIconSide) + " x " + std::to_string(kIconSide) + " straight RGBA, rows from the top\n";
    write_bytes(out, "kIconRgba", rgba.data(), rgba.size());
  }
  out += "\n}  // namespace\n\n";
  out += "PageAssetTable " + o.table + "() { return {kAssets, kGlobalHashes, kPerPageHashes}; }\n";
  if (!o.icon.empty())
    out += "\nDefaultIcon " + o.icon_function + "() { return {" + std::to_string(kIconSide) + ", " +
           std::to_string(kIconSide) + ", kIconRgba}; }\n";
  out += "\n}  // namespace tolvane::manifest\n";
  return out;
}

void write_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) fail(tmp + ": " + std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    fail(tmp + ": write failed");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    fail(path + ": " + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse_args(argc, argv);
    write_atomically(o.out, generate(o));
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "tolvane-asset-tool: %s\n", f.what.c_str());
    return 1;
  }
}
