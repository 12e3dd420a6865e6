/*
 * Checks the path, range and content type rules with fixed inputs; no file is created, since the
 * functions look only at text and sizes. The path and range tests walk a table and name the
 * current input in a trace, so that a failure tells which row it came from. The content type test
 * is a plain list of expectations.
 */
#include "platform/gtk/asset_files.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelm::platform::gtk {
namespace {

TEST(AssetPath, AnAbsolutePathWithoutParentStepsIsServed) {
  struct Case {
    std::string_view url_path;
    std::optional<std::string> file;  // none: refused
  };
  // The leading "/" goes before decoding, so "//home" and "/%2Fhome" both lead to "/home". Only a
  // whole component ".." is refused, which is why "..b" and "c.." pass.
  const std::vector<Case> cases = {
      {"/%2Fhome%2Fu%2Fclip.mp4", "/home/u/clip.mp4"},
      {"//home/u/clip.mp4", "/home/u/clip.mp4"},
      {"/%2Fdata%2F%E9%A1%B9%E7%9B%AE%20a.png", "/data/项目 a.png"},
      {"/%2Fa%2F..b%2Fc..", "/a/..b/c.."},
      {"/%2Fa%2F.%2Fb", "/a/./b"},
      {"/clip.mp4", std::nullopt},  // relative once the host's "/" is taken off
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/%2Fa%2F..%2Fetc%2Fpasswd", std::nullopt},
      {"//a/../etc/passwd", std::nullopt},
      {"/%2Fa%2F%2E%2E%2Fb", std::nullopt},  // ".." written as escapes
      {"/%2Fa%2F..", std::nullopt},
      {"/%2Fa%00b", std::nullopt},  // an escaped NUL byte
      {"/%2Fa%2", std::nullopt},    // a broken escape
      {"/%2Fa%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path);
    auto path = asset_path_from_url_path(c.url_path);
    if (c.file) {
      // An ASSERT ends the whole test, not just the row, and so keeps the next line from reading a
      // value that is not there.
      ASSERT_TRUE(path.has_value()) << path.error().message();
      EXPECT_EQ(path->string(), *c.file);
    } else {
      ASSERT_FALSE(path.has_value()) << path->string();
      EXPECT_TRUE(path.error().is(kAssetPathRejected));
    }
  }
}

TEST(AssetRange, OneRangeIsServedAndEverythingElseGetsTheWholeFile) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangeAnswer answer;
  };
  // Last bytes are inclusive: the final 500 of 1000 start at 1000 - 500 = 500 and end at 999. The
  // long row of nines does not fit in 64 bits, so it is ignored as unreadable instead of being
  // refused as beyond the end.
  const std::vector<Case> cases = {
      {std::nullopt, 10, WholeFile{}},
      {"bytes=0-0", 10, ByteRange{0, 0}},
      {"bytes=0-", 10, ByteRange{0, 9}},  // a media player's first request
      {"bytes=100-199", 1000, ByteRange{100, 199}},
      {"bytes=-500", 1000, ByteRange{500, 999}},
      {"bytes=2-5", 10, ByteRange{2, 5}},
      {"bytes=7-", 10, ByteRange{7, 9}},
      {"bytes=5-100", 10, ByteRange{5, 9}},  // the end is cut to the file's
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"Bytes= 1-2 ", 10, ByteRange{1, 2}},
      {"bytes=10-", 10, RangeNotSatisfiable{}},
      {"bytes=10-20", 10, RangeNotSatisfiable{}},
      {"bytes=-0", 10, RangeNotSatisfiable{}},
      {"bytes=0-", 0, RangeNotSatisfiable{}},
      {"bytes=5-2", 10, WholeFile{}},      // backwards: ignored
      {"bytes=0-1,4-5", 10, WholeFile{}},  // several ranges: ignored
      {"bytes=a-b", 10, WholeFile{}},
      {"bytes=-", 10, WholeFile{}},
      {"items=0-1", 10, WholeFile{}},
      {"bytes=99999999999999999999-", 10, WholeFile{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // Variants are equal only if they hold the same alternative, so a ByteRange over all the bytes
    // does not pass for WholeFile.
    EXPECT_EQ(answer_range(c.header, c.size), c.answer);
  }
}

TEST(AssetContentType, ByExtensionIgnoringLetterCase) {
  EXPECT_EQ(content_type_for("/a/clip.MP4"), "video/mp4");
  EXPECT_EQ(content_type_for("/a/b.webm"), "video/webm");
  EXPECT_EQ(content_type_for("/a/b.Jpeg"), "image/jpeg");
  EXPECT_EQ(content_type_for("/a/model.glb"), "model/gltf-binary");
  EXPECT_EQ(content_type_for("/a/noext"), "application/octet-stream");
  // Only the last extension counts, here ".part", which the table does not list.
  EXPECT_EQ(content_type_for("/a/b.mp4.part"), "application/octet-stream");
}

}  // namespace
}  // namespace pelm::platform::gtk
