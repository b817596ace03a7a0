// "read": windows, limits, paging across characters cut by a window (from every offset, with every
// window size, in UTF-8 and GB18030), offsets inside a character, the binary test, encodings, and
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "content_fixture.hpp"
#include "perms/path_policy.hpp"
#include "text/decode.hpp"
#include "text/utf8.hpp"

namespace tolvane::ops::test {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

class ReadTest : public ContentOpsTest {
 protected:
  json read(const fs::path& p, json extra = json::object()) {
    extra["path"] = p.string();
    return ok("read", extra);
  }
  // A text file of `bytes` in the writable folder.
  fs::path file(std::string_view name, std::string_view bytes) {
    write_file(rw() / name, bytes);
    return rw() / name;
  }
};

TEST_F(ReadTest, WindowsOffsetsAndLimits) {
  const fs::path f = file("hello.txt", "hello world");
  struct Case {
    json args;
    std::uint64_t offset;
    std::string content;
    bool truncated;
  };
  const Case cases[] = {
      {json::object(), 0, "hello world", false},
      {{{"offset", 6}}, 6, "world", false},
      {{{"offset", 100}}, 11, "", false},
      {{{"limit", 0}}, 0, "h", true},
      {{{"limit", 5}}, 0, "hello", true},
      {{{"offset", 10.5}}, 0, "hello world", false},
      {{{"offset", "10"}}, 0, "hello world", false},
      {{{"offset", -1}, {"limit", -5}}, 0, "hello world", false},
      {{{"offset", 3}, {"limit", 2}}, 3, "lo", true},
  };
  for (const Case& c : cases) {
    json r = read(f, c.args);
    EXPECT_EQ(r["path"], f.string());
    EXPECT_EQ(r["size"], 11);
    EXPECT_EQ(r["offset"], c.offset) << c.args.dump();
    EXPECT_EQ(r["content"], c.content) << c.args.dump();
    EXPECT_EQ(r["length"], c.content.size()) << c.args.dump();
    EXPECT_EQ(r["truncated"], c.truncated) << c.args.dump();
    EXPECT_EQ(r["encoding"], "utf-8");
  }

  json empty = read(file("empty", ""));
  EXPECT_EQ(empty, (json{{"path", (rw() / "empty").string()}, {"size", 0}, {"offset", 0}, {"length", 0},
                         {"truncated", false}, {"encoding", "utf-8"}, {"content", ""}}));

  const fs::path big = file("big", std::string(2 * kReadMaxBytes, 'x'));
  EXPECT_EQ(read(big, {{"limit", 5'000'000}})["length"], kReadMaxBytes) << "the cap";
  EXPECT_EQ(read(big)["length"], 262144) << "the default";
}

TEST_F(ReadTest, WindowsCutInsideACharacterPageOnWholeCharacters) {
  const fs::path f = file("cut.txt", "ab中文");  // 2 + 3 + 3 bytes
  json first = read(f, {{"limit", 4}});
  EXPECT_EQ(first["content"], "ab");
  EXPECT_EQ(first["length"], 2) << "the cut character is left for the next window";
  EXPECT_EQ(first["truncated"], true);
  json next = read(f, {{"offset", 2}, {"limit", 4}});
  EXPECT_EQ(next["content"], "中") << "the next window begins with it";
  EXPECT_EQ(next["length"], 3);

  const fs::path tail = file("tail.txt", "ab\xE4\xB8");
  json end = read(tail);
  EXPECT_EQ(end["content"], "ab");
  EXPECT_EQ(end["length"], 4) << "at the end of the file every byte read counts";
  EXPECT_EQ(end["truncated"], false);

  json one = read(file("one.txt", "中"), {{"limit", 1}});
  EXPECT_EQ(one["content"], kFffd);
  EXPECT_EQ(one["encoding"], "utf-8(有乱码)");
  EXPECT_EQ(one["length"], 1);
  EXPECT_EQ(one["truncated"], true);
}

// Paging with a limit that cuts characters of every length joins to the whole text, for UTF-8 and
// for GB18030 (whose four-byte characters are cut too).
TEST_F(ReadTest, PagingJoinsToTheWholeText) {
  std::string utf8;
  for (int i = 0; i < 500; ++i) utf8 += "中文 text é 😀 汉字\n";
  // "中文€" and U+00E9 (2 bytes), U+0080 (4 bytes) in GB18030, then ASCII.
  std::string gb;
  for (int i = 0; i < 500; ++i) gb += "\xD6\xD0\xCE\xC4\x80\xA8\xA6\x81\x30\x81\x30 ab\n";
  const std::string gb_text_line = "中文€é\u0080 ab\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    const char* encoding;
  };
  std::string gb_text;
  for (int i = 0; i < 500; ++i) gb_text += gb_text_line;
  const Case cases[] = {{"utf8.txt", utf8, utf8, "utf-8"}, {"gb.txt", gb, gb_text, "gb18030"}};
  for (const Case& c : cases) {
    const fs::path f = file(c.name, c.bytes);
    for (std::uint64_t limit : {997u, 1000u, 1001u, 1002u}) {
      std::string joined;
      std::uint64_t offset = 0;
      int pages = 0;
      for (bool more = true; more && pages < 1000; ++pages) {
        json r = read(f, {{"offset", offset}, {"limit", limit}});
        EXPECT_EQ(r["encoding"], c.encoding) << c.name << " at " << offset;
        joined += r["content"].get<std::string>();
        offset += r["length"].get<std::uint64_t>();
        more = r["truncated"].get<bool>();
      }
      EXPECT_EQ(offset, c.bytes.size()) << c.name << " limit " << limit;
      EXPECT_EQ(joined, c.text) << c.name << " limit " << limit;
    }
  }
}

// A window that starts inside a UTF-8 character skips the rest of it when the bytes before the
// offset prove the cut: they end in the first bytes of a character that the window's first bytes
// complete, after valid UTF-8. GB18030 characters may begin with the same bytes (0x81-0xBF lead
// them), and are never skipped without that proof.
TEST_F(ReadTest, AnOffsetInsideACharacterSkipsOnlyWhatTheBytesBeforeProve) {
  const std::string han32 = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4" "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4"
                            "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4" "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";  // 中文测试 x4
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t offset, limit;
    std::string content;
    const char* encoding;
    std::uint64_t length;
  };
  const Case cases[] = {
      // UTF-8: 中 is E4 B8 AD.
      {"utf8 two bytes in", "中文abc中", 1, 8, "文abc", "utf-8", 8},
      {"utf8 one byte in", "中文abc中", 2, 100, "文abc中", "utf-8", 10},
      {"utf8 ascii rest", "中abc", 1, 100, "abc", "utf-8", 5},
      {"utf8 window inside the rest", "中x", 1, 2, "", "utf-8", 2},
      {"utf8 emoji", "a😀b", 2, 100, "b", "utf-8", 4},
      // GB18030: 啊 is B0 A1, 不 B2 BB, 为 CE AA, 好 BA C3, 变 B1 E4, 腑 B8 AD.
      {"gb after ascii", "xx\xB0\xA1" "abc", 2, 100, "啊abc", "gb18030", 5},
      {"gb twice after ascii", "xx\xB0\xA1\xB0\xA1" "abc", 2, 100, "啊啊abc", "gb18030", 7},
      {"gb paged by 4", "abcd\xB2\xBB\xCE\xAA" "xyz", 4, 4, "不为", "gb18030", 4},
      // 变 ends in E4, the start of a UTF-8 character that 腑's bytes complete; what comes before
      // is no UTF-8, at the start of the file or after other text.
      {"gb cut lookalike", "\xBA\xC3\xB1\xE4\xB8\xAD" "abc", 4, 100, "腑abc", "gb18030", 5},
      {"gb cut lookalike after text", han32 + "\xBA\xC3\xB1\xE4\xB8\xAD" "abc", 36, 100, "腑abc", "gb18030", 5},
      {"gb cut lookalike after ascii", "abc\xBA\xC3\xB1\xE4\xB8\xAD" "abc", 7, 100, "腑abc", "gb18030", 5},
      // Continuation bytes followed by something that is not UTF-8: all bytes decoded as they are.
      {"lossy", "x\x80\xFF" "a", 1, 100, "\x80\xFF" "a", "utf-8(有乱码)", 3},
  };
  for (const Case& c : cases) {
    json r = read(file(c.name, c.bytes), {{"offset", c.offset}, {"limit", c.limit}});
    const bool lossy = c.encoding == std::string_view("utf-8(有乱码)");
    const std::string want = lossy ? text::decode_lossy(c.content) : c.content;
    EXPECT_EQ(r["content"], want) << c.name;
    EXPECT_EQ(r["encoding"], c.encoding) << c.name;
    EXPECT_EQ(r["length"], c.length) << c.name << ": skipped bytes count as read";
    EXPECT_EQ(r["truncated"], c.offset + c.length < c.bytes.size()) << c.name;
  }
}

// Paging from every offset with every window size, for UTF-8 and GB18030 samples (CJK, emoji,
// ASCII between). For every window size: paging ends, the lengths add up to the rest of the file,
// and every content is valid UTF-8. With windows of at least 4 bytes (the longest character in
// either encoding; shorter windows read a cut character leniently, or as a GB18030 character, by
// the decoding rules), the joined text is the text of the whole file, less the characters that
// begin before the first offset:
// - UTF-8 from any offset: a cut first character is skipped, nothing else is lost;
// - GB18030 from any character boundary, as long as no window holds bytes above ASCII that happen
//   to be valid UTF-8: the decoding rules read such a window as UTF-8, so pagings that meet one are
//   left out of the comparison (they must stay a minority).
TEST_F(ReadTest, PagingFromEveryOffsetWithEveryWindowJoinsToTheText) {
  struct Sample {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chars;  // (text, bytes) of each character run
    const char* encoding;
  };
  const Sample samples[] = {
      {"utf8-mixed.txt",
       {{"a", "a"}, {"中", "中"}, {"文", "文"}, {"é", "é"}, {"€", "€"}, {"b", "b"}, {"😀", "😀"}, {"c", "c"},
        {"汉", "汉"}, {"字", "字"}, {"\n", "\n"}, {"末", "末"}},
       "utf-8"},
      {"utf8-emoji.txt",
       {{"😀", "😀"}, {"🎉", "🎉"}, {"x", "x"}, {"ok", "ok"}, {"𐀀", "𐀀"}, {"é", "é"}, {"!", "!"}},
       "utf-8"},
      {"gb-short.txt", {{"abcd", "abcd"}, {"不", "\xB2\xBB"}, {"为", "\xCE\xAA"}, {"xyz", "xyz"}}, "gb18030"},
      {"gb-mixed.txt",
       {{"你", "\xC4\xE3"}, {"好", "\xBA\xC3"}, {",", ","}, {"世", "\xCA\xC0"}, {"界", "\xBD\xE7"}, {"!", "!"},
        {"不", "\xB2\xBB"}, {"为", "\xCE\xAA"}, {"xyz", "xyz"}, {"中", "\xD6\xD0"}, {"不", "\xB2\xBB"},
        {"é", "\xA8\xA6"}, {"😀", "\x94\x39\xFC\x36"}, {"末", "\xC4\xA9"}},
       "gb18030"},
      {"gb-lookalike.txt", {{"中", "\xD6\xD0"}, {"好", "\xBA\xC3"}, {"变", "\xB1\xE4"}, {"腑", "\xB8\xAD"},
                            {"ab", "ab"}, {"啊", "\xB0\xA1"}, {"c", "c"}}, "gb18030"},
  };
  const perms::PathPolicy policy = perms::build_policy(*hand);
  for (const Sample& sm : samples) {
    std::string bytes, text;
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (byte offset, text offset) of each character
    for (const auto& [t, b] : sm.chars) {
      const bool utf8 = sm.encoding == std::string_view("utf-8");
      for (std::size_t i = 0; i < b.size(); ++i) {
        // Multi-character ASCII runs start a character at every byte; a UTF-8 run at every lead.
        if (utf8 ? !text::is_utf8_continuation(static_cast<unsigned char>(b[i])) : (i == 0 || b == t)) {
          starts.emplace_back(bytes.size() + i, text.size() + (b == t ? i : 0));
        }
      }
      bytes += b;
      text += t;
    }
    const fs::path f = file(sm.name, bytes);
    const bool is_utf8 = sm.encoding == std::string_view("utf-8");
    int compared = 0, left_out = 0;
    for (std::uint64_t limit = 1; limit <= bytes.size() + 1; ++limit) {
      for (std::uint64_t from = 0; from <= bytes.size(); ++from) {
        std::string joined;
        std::uint64_t offset = from;
        bool read_as_sample = true, more = true;
        for (std::size_t pages = 0; more && pages <= bytes.size() + 1; ++pages) {
          auto r = fs_read(policy, {{"path", f.string()}, {"offset", offset}, {"limit", limit}});
          ASSERT_TRUE(r.has_value()) << sm.name;
          const std::string content = (*r)["content"];
          ASSERT_TRUE(text::is_valid_utf8(content)) << sm.name << " at " << offset << " by " << limit;
          const std::uint64_t length = (*r)["length"];
          const std::string_view window = std::string_view(bytes).substr(offset, limit);
          if (is_utf8) {
            read_as_sample = read_as_sample && (*r)["encoding"] == sm.encoding;
          } else if (text::decode_output(window).encoding == text::kEncodingUtf8 &&
                     std::any_of(window.begin(), window.end(), [](unsigned char ch) { return ch >= 0x80; })) {
            read_as_sample = false;  // by rule UTF-8; the pages after it no longer start on GB18030 boundaries
          }
          ASSERT_TRUE(length > 0 || offset == bytes.size()) << sm.name << " stuck at " << offset << " by " << limit;
          joined += content;
          offset += length;
          more = (*r)["truncated"];
        }
        ASSERT_FALSE(more) << sm.name << " from " << from << " by " << limit << " never ends";
        ASSERT_EQ(offset, bytes.size()) << sm.name << " from " << from << " by " << limit;
        if (limit < 4) continue;
        // The text from the first character that begins at `from` or after.
        auto first = std::find_if(starts.begin(), starts.end(), [&](const auto& st) { return st.first >= from; });
        if (!is_utf8 && (first == starts.end() || first->first != from)) continue;  // not a boundary
        const std::string want = first == starts.end() ? "" : text.substr(first->second);
        if (is_utf8) {
          EXPECT_TRUE(read_as_sample) << sm.name << " from " << from << " by " << limit << ": read as another encoding";
        } else if (!read_as_sample) {
          ++left_out;
          continue;
        }
        ++compared;
        EXPECT_EQ(joined, want) << sm.name << " from " << from << " by " << limit;
      }
    }
    EXPECT_GT(compared, 2 * left_out) << sm.name << ": too few pages read as " << sm.encoding;
  }
}

TEST_F(ReadTest, TheBinaryTestLooksAtTheFirst8000BytesOfTheWindow) {
  std::string at7999(9000, 'a');
  at7999[7999] = '\0';
  const fs::path bin = file("bin", at7999);
  EXPECT_EQ(read(bin), (json{{"path", bin.string()}, {"size", 9000}, {"binary", true}, {"content", nullptr},
                             {"note", "这是二进制文件,不能当文本读。要处理它请用 computer_copy 复制到工作区"}}));
  json later = read(bin, {{"offset", 8000}});
  EXPECT_EQ(later["content"], std::string(1000, 'a')) << "the window after the zero byte is text";

  std::string at8000(9000, 'a');
  at8000[8000] = '\0';
  json text = read(file("text", at8000));
  EXPECT_EQ(text["encoding"], "utf-8");
  EXPECT_EQ(text["content"], at8000) << "a zero byte past the probe stays in the text";
}

TEST_F(ReadTest, EncodingsOfWholeFiles) {
  json gb = read(file("gb.txt", "\xD6\xD0\xCE\xC4" "abc"));
  EXPECT_EQ(gb["encoding"], "gb18030");
  EXPECT_EQ(gb["content"], "中文abc");
  json bad = read(file("bad.txt", "a\xFF" "b"));
  EXPECT_EQ(bad["encoding"], "utf-8(有乱码)");
  EXPECT_EQ(bad["content"], std::string("a") + std::string(kFffd) + "b");
}

TEST_F(ReadTest, Refusals) {
  OpError folder = fails("read", {{"path", rw().string()}});
  EXPECT_EQ(folder, OpError::bad_request(rw().string() + " 是文件夹(列目录用 ls)"));
  EXPECT_EQ(fails("read", json::object()).message, rw().string() + " 是文件夹(列目录用 ls)")
      << "no path is the default working folder";
  EXPECT_EQ(fails("read", {{"path", (rw() / "gone").string()}}), OpError::not_found("文件或文件夹不存在"));
  EXPECT_EQ(fails("read", {{"path", (tmp / "outside").string()}}).code, OpCode::denied);
  EXPECT_EQ(fails("read", {{"path", (tmp / "config" / "config.json").string()}}).code, OpCode::denied);
  write_file(ro() / "r.txt", "read-only roots can be read");
  EXPECT_EQ(read(ro() / "r.txt")["content"], "read-only roots can be read");
}

}  // namespace
}  // namespace tolvane::ops::test
