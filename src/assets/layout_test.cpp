/*
 * Checks the pure decision functions of the layout code: effective type, category, stored
 * extension, bucket folder and the path guard. Most tests run a table of inputs through one
 * function and print the failing input, so a new rule usually needs only a new row. Nothing here
 * reads or writes the file system, and the root used for the guard does not have to exist.
 */
#include "assets/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelm::assets {
namespace {

TEST(EffectiveMimeTypeTest, DeclarationThenExtensionThenDeclarationAgain) {
  struct Case {
    std::string name;
    std::string declared;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"x.bin", "Image/PNG; charset=binary", "image/png"},
      {"x", "  video/MP4  ", "video/mp4"},
      {"photo.JPG", "*/*", "image/jpeg"},
      {"photo.JPG", "image/*", "image/jpeg"},
      {"photo.JPG", "application/octet-stream", "image/jpeg"},
      {"photo.JPG", "binary/octet-stream", "image/jpeg"},
      {"notes.md", "", "text/plain"},
      {"picture", "image/*", "image/*"},
      {"data.unknown", "application/octet-stream", "application/octet-stream"},
      {"noext", "", "application/octet-stream"},
      {"clip.MOV", "application/octet-stream", "video/quicktime"},
      {"voice.m4a", "", "audio/mp4"},
      {"song.webm", "", "video/webm"},
      {"a.weba", "", "audio/webm"},
      {"sound.AIF", ";", "audio/aiff"},
      {"folder.png/file", "", "application/octet-stream"},  // the extension of the last component
      {"dir\\shot.webp", "", "image/webp"},
      {"trailing.", "", "application/octet-stream"},
      {"Shot.PNG", "", "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_mime_type(c.name, c.declared), c.expected) << c.name << " / " << c.declared;
  }
}

TEST(AssetCategoryTest, ByTypeAndVoiceWords) {
  struct Case {
    std::string hint;
    std::string mime;
    std::string expected;
  };
  // The voice words matter only for audio types. The hints vary in case and position, and two are
  // Chinese, to pin down substring matching on the lower-cased name.
  const std::vector<Case> cases = {
      {"a.png", "image/png", "image"},
      {"x", " IMAGE/*", "image"},
      {"clip", "video/mp4", "video"},
      {"Chapter 1 Narration.mp3", "audio/mpeg", "tts"},
      {"my-TTS-take", "audio/wav", "tts"},
      {"旁白配音", "audio/mpeg", "tts"},
      {"语音消息", "audio/ogg", "tts"},
      {"theme song", "audio/mpeg", "music"},
      {"doc.pdf", "application/pdf", "cards"},
      {"readme", "text/plain", "cards"},
      {"x", "", "cards"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_category_for(c.hint, c.mime), c.expected) << c.hint << " / " << c.mime;
  }
}

TEST(AssetFileExtensionTest, TableThenNameThenBin) {
  struct Case {
    std::string mime;
    std::string name;
    std::string expected;
  };
  // The type wins over the name when the table knows it: "notes.md" as text/plain is stored as
  // "txt". The application/pdf rows have no table entry and so exercise the name fallback and
  // "bin".
  const std::vector<Case> cases = {
      {"image/jpeg", "x", "jpg"},
      {"audio/x-m4a", "x", "m4a"},
      {"text/plain", "notes.md", "txt"},
      {"audio/webm", "x", "webm"},
      {"application/pdf", "cover.WEBP", "webp"},
      {"application/pdf", "cover.Jpeg", "jpg"},
      {"application/pdf", "cover.png", "png"},
      {"image/*", "picture", "bin"},
      {"application/pdf", "doc.pdf", "bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_file_extension(c.mime, c.name), c.expected) << c.mime << " / " << c.name;
  }
  // A specific non-image type with a .webp name: kept, catalogued as a card, stored as webp.
  const std::string mime = effective_mime_type("cover.webp", "application/pdf");
  // Chains the three functions as an import might, to show that category and extension are decided
  // independently: the declared type makes it a card although the name gives it an image
  // extension.
  EXPECT_EQ(mime, "application/pdf");
  EXPECT_EQ(asset_category_for("cover.webp", mime), "cards");
  EXPECT_EQ(asset_file_extension(mime, "cover.webp"), "webp");
}

TEST(BucketKindTest, ImagesAndCardsShareTheImageBucket) {
  EXPECT_EQ(bucket_kind_for_category("image"), "image");
  EXPECT_EQ(bucket_kind_for_category("cards"), "image");
  EXPECT_EQ(bucket_kind_for_category("video"), "video");
  EXPECT_EQ(bucket_kind_for_category("tts"), "tts");
  EXPECT_EQ(bucket_kind_for_category("music"), "music");
}

TEST(GuardRelativeAssetPathTest, StaysBelowTheRoot) {
  const std::filesystem::path root = "/store/assets";
  struct Accepted {
    std::string relative;
    std::filesystem::path expected;
  };
  // Backslashes, doubled separators and "." components must all collapse to the same joined path,
  // and dots inside a longer component must survive unchanged.
  const std::vector<Accepted> accepted = {
      {"image/ab/abcd.png", "/store/assets/image/ab/abcd.png"},
      {"image\\ab\\abcd.png", "/store/assets/image/ab/abcd.png"},
      {"./image//ab/./abcd.png", "/store/assets/image/ab/abcd.png"},
      {"a..b/c...d", "/store/assets/a..b/c...d"},
      {"image/C:x", "/store/assets/image/C:x"},
  };
  for (const auto& c : accepted) {
    const auto guarded = guard_relative_asset_path(root, c.relative);
    // Asserts instead of expecting, because the next line dereferences the result and a refused
    // path holds no value.
    ASSERT_TRUE(guarded) << c.relative;
    EXPECT_EQ(*guarded, c.expected) << c.relative;
  }
  // The last entry passes its length explicitly; built from the bare literal, the string would end
  // at the NUL and become "image", which the guard accepts. Several others, such as "a/../b" and
  // "image/ab/..", would resolve inside the root and are refused all the same.
  const std::vector<std::string> refused = {
      "/etc/passwd",
      "\\windows\\system32",
      "\\\\server\\share\\x",
      "C:\\x",
      "c:x",
      "C:",
      "..",
      "../x",
      "image/../../x",
      "image\\..\\..\\x",
      "image/ab/..",
      "a/../b",
      std::string("image\0/x", 9),
  };
  for (const auto& relative : refused) {
    const auto guarded = guard_relative_asset_path(root, relative);
    ASSERT_FALSE(guarded) << relative;
    EXPECT_EQ(guarded.error().message(), "asset path escapes root") << relative;
  }
}

}  // namespace
}  // namespace pelm::assets
