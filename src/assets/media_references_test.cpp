/*
 * Checks how media references are read from text and how the walk over a JSON answer replaces
 * inline blobs and gathers remote URLs. The plain functions are tested first, mostly with tables
 * of inputs and expected results. The walk tests share a fixture: its context() hands the walk a
 * store that records every blob it accepts and numbers it. A test calls normalize_media_input on a
 * Value, then compares the changed Value, the recorded blobs and the context's findings. Lengths
 * matter throughout: base64 turns 3 bytes into 4 characters, so the byte counts given to blob()
 * decide which side of a minimum a case falls on.
 */
#include "assets/media_references.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace pelm::assets::media {
namespace {

using json::Value;

// "audio-video" holds a word of both groups and must give video, which pins video being tested
// before audio. The padded, mixed-case entry needs both the trimming and the lower-casing to
// match. The empty kind and "text" show that anything unmatched ends as an image.
TEST(MediaKindDefaultsTest, SubstringsInOrder) {
  struct Case {
    std::string kind;
    KindDefaults expected;
  };
  const Case cases[] = {
      {"video", {"video/mp4", "mp4"}},       {"  Image-To-VIDEO ", {"video/mp4", "mp4"}},
      {"audio-video", {"video/mp4", "mp4"}}, {"tts", {"audio/mpeg", "mp3"}},
      {"Speech", {"audio/mpeg", "mp3"}},     {"voice-clone", {"audio/mpeg", "mp3"}},
      {"music", {"audio/mpeg", "mp3"}},      {"AUDIO", {"audio/mpeg", "mp3"}},
      {"image", {"image/png", "png"}},       {"", {"image/png", "png"}},
      {"text", {"image/png", "png"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_kind_defaults(c.kind), c.expected) << c.kind;
}

// A hit in the MIME type beats the default, as image/png with default mp4 shows. Without a hit
// only mp4 and mp3 are taken from the default: application/pdf with "jpg" and the empty type with
// "webm" both end as png.
TEST(ExtensionForMimeTest, SubstringsThenTheKindsDefault) {
  struct Case {
    std::string mime;
    std::string default_extension;
    std::string expected;
  };
  const Case cases[] = {
      {"image/jpeg", "png", "jpg"},
      {" IMAGE/JPG ", "png", "jpg"},
      {"image/webp", "png", "webp"},
      {"image/gif", "png", "gif"},
      {"image/png", "mp4", "png"},
      {"video/mp4", "png", "mp4"},
      {"video/webm", "png", "webm"},
      {"audio/wav", "png", "wav"},
      {"audio/ogg", "png", "ogg"},
      {"audio/mpeg", "png", "mp3"},
      {"audio/mp3", "png", "mp3"},
      {"video/quicktime", "mp4", "mp4"},
      {"audio/flac", "mp3", "mp3"},
      {"application/pdf", "png", "png"},
      {"application/pdf", "jpg", "png"},
      {"", "webm", "png"},
      // "jpeg" is tested before "mpeg".
      {"image/x-mpeg-jpeg", "png", "jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension_for_mime(c.mime, c.default_extension), c.expected) << c.mime;
  }
}

const std::string kPayload40 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAf";  // 40 characters

// The second case spreads white space around the whole text, the MIME type and the payload, and
// still expects the same 40 characters, so the length is measured after the removal.
TEST(ParseDataUrlTest, MediaTypesWithLongEnoughPayloads) {
  EXPECT_EQ(parse_data_url("data:image/png;base64," + kPayload40),
            (DataUrl{"image/png", kPayload40}));
  EXPECT_EQ(parse_data_url("  data: Video/MP4 ;base64,\n" + kPayload40.substr(0, 20) + " \t" +
                           kPayload40.substr(20) + "\n"),
            (DataUrl{"video/mp4", kPayload40}));
  // Everything after the first marker is payload.
  EXPECT_EQ(parse_data_url("data:audio/wav;base64,;base64," + kPayload40),
            (DataUrl{"audio/wav", ";base64," + kPayload40}));
  // Exactly 32 characters are enough.
  EXPECT_TRUE(parse_data_url("data:image/png;base64," + kPayload40.substr(0, 32)));

  // Each entry breaks one condition: 31 characters, 20 characters that only white space brings up
  // to length, a type that is not media, "data:" in capitals, no base64 marker, no "data:" at all,
  // and text in front of it.
  for (const std::string& refused : {
           "data:image/png;base64," + kPayload40.substr(0, 31),
           "data:image/png;base64," + kPayload40.substr(0, 20) + "            ",
           "data:application/pdf;base64," + kPayload40,
           "data:text/plain;base64," + kPayload40,
           "DATA:image/png;base64," + kPayload40,
           "data:image/png," + kPayload40,
           "image/png;base64," + kPayload40,
           "x data:image/png;base64," + kPayload40,
       }) {
    EXPECT_FALSE(parse_data_url(refused)) << refused;
  }
}

TEST(ExtractHttpsUrlTest, FirstUrlUpToItsEnd) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"see https://cdn.example.com/a.png for it", "https://cdn.example.com/a.png"},
      {"(https://cdn.example.com/a.png).", "https://cdn.example.com/a.png"},
      {"done: https://cdn.example.com/a.png.,;", "https://cdn.example.com/a.png"},
      {"<img src=\"https://cdn.example.com/x.png\">", "https://cdn.example.com/x.png"},
      {"'https://cdn.example.com/y.png'", "https://cdn.example.com/y.png"},
      {"[link](https://e.com/z)", "https://e.com/z"},
      {"<https://e.com/page>", "https://e.com/page"},
      {"a https://one.example/1 then https://two.example/2", "https://one.example/1"},
      {"tab\thttps://e.com/ab\u00a0rest", "https://e.com/ab"},
      {"https://e.com/q?a=1&b=2#frag", "https://e.com/q?a=1&b=2#frag"},
      // Ten characters or fewer are not a URL.
      {"https://ab", std::nullopt},
      {"https://a.", std::nullopt},
      {"https://abc", "https://abc"},
      {"plain http://cdn.example.com/a.png only", std::nullopt},
      {"HTTPS://cdn.example.com/a.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_https_url(c.text), c.expected) << c.text;
}

// Only an absent request id becomes "invoke". An id that is present but empty is used as it is,
// which gives "m-.mp3". Every slash of the model is replaced, not just the first.
TEST(StoredMediaFileNameTest, ModelRequestAndExtension) {
  EXPECT_EQ(stored_media_file_name("vendor/model-x", std::string("r1"), "png"),
            "vendor-model-x-r1.png");
  EXPECT_EQ(stored_media_file_name("a/b/c", std::nullopt, "mp4"), "a-b-c-invoke.mp4");
  EXPECT_EQ(stored_media_file_name("m", std::string(""), "mp3"), "m-.mp3");
}

// A walk whose blob store keeps what it was given and answers ids asset_1, asset_2, ...
class NormalizeTest : public ::testing::Test {
 protected:
  struct Stored {
    std::string name;
    std::string mime;
    std::string bytes;
  };

  // The store lambda holds the fixture's this pointer, so a context must not outlive its test.
  // Several contexts made in one test share stored_, and their ids go on counting: the second
  // walk's first blob may be asset_2.
  NormalizationContext context(std::string kind = "image") {
    NormalizationContext c;
    c.kind = std::move(kind);
    c.model = "vendor/model-x";
    c.request_id = "r1";
    c.store_blob = [this](std::string_view name, std::string_view mime,
                          std::string_view bytes) -> Result<StoredMedia> {
      // Read at each call, so refuse_ takes effect whether it is set before or after the context
      // is made. A refused blob is not recorded and uses up no id.
      if (refuse_) return fail("disk_full");
      // The views are copied because the test looks at them after the walk has returned. The id
      // comes from the size after this push, so the first one is asset_1.
      stored_.push_back({std::string(name), std::string(mime), std::string(bytes)});
      const std::string id = "asset_" + std::to_string(stored_.size());
      return StoredMedia{id, std::string(mime), "/store/" + id};
    };
    return c;
  }

  // The encoded length is size / 3, rounded up, times 4: 3 bytes give 4 characters, 30 give 40 and
  // 48 give exactly 64.
  static std::string blob(std::size_t size, char fill = 'x') {
    return base64::encode(std::string(size, fill));
  }

  std::vector<Stored> stored_;
  bool refuse_ = false;
};

// The 40 characters pass the data URL minimum of 32. The text is replaced where it stands and the
// object around it gains the four members. The new "url" member holds an asset reference and not
// an http(s) URL, so remote_urls must stay empty.
TEST_F(NormalizeTest, DataUrlMemberIsStoredAndReferenced) {
  auto c = context();
  const std::string data = blob(30);  // 40 base64 characters
  Value value = {{"image", "data:image/png;base64," + data}, {"other", 1}};
  normalize_media_input(c, value);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0].name, "vendor-model-x-r1.png");
  EXPECT_EQ(stored_[0].mime, "image/png");
  EXPECT_EQ(stored_[0].bytes, std::string(30, 'x'));
  EXPECT_EQ(value, (Value{{"image", "pelm-asset://asset_1"},
                          {"other", 1},
                          {"assetId", "asset_1"},
                          {"localPath", "/store/asset_1"},
                          {"url", "pelm-asset://asset_1"},
                          {"mediaUrl", "pelm-asset://asset_1"}}));
  EXPECT_EQ(c.first_stored, (StoredMedia{"asset_1", "image/png", "/store/asset_1"}));
  EXPECT_TRUE(c.remote_urls.empty());
}

TEST_F(NormalizeTest, ShortOrForeignDataUrlsAndUndecodableBlobsStay) {
  auto c = context();
  // Two entries fail on length: blob(20) is only 28 characters, under 32, and the 40 characters
  // under "base64" are below 64. "broken" and "b64_json" are long enough but do not decode.
  // Comparing with the whole original also shows that no reference members were added.
  const Value original = {
      {"short", "data:image/png;base64," + blob(20).substr(0, 31)},
      {"pdf", "data:application/pdf;base64," + blob(30)},
      {"broken", "data:image/png;base64," + std::string(40, '!')},
      {"b64_json", std::string(64, '*')},
      {"base64", blob(30)},  // 40 characters: under 64
  };
  Value value = original;
  normalize_media_input(c, value);
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(value, original);
  EXPECT_FALSE(c.first_stored);
}

// Both ways into the store are covered, the data URL and the inline object. An object must not
// lose its data before the store has succeeded, or the blob would be gone from the answer with
// nothing to refer to.
TEST_F(NormalizeTest, FailedStoreLeavesTheReference) {
  refuse_ = true;
  auto c = context();
  const Value original = {{"image", "data:image/png;base64," + blob(30)},
                          {"inlineData", {{"data", blob(3)}}}};
  Value value = original;
  normalize_media_input(c, value);
  EXPECT_EQ(value, original);
  EXPECT_FALSE(c.first_stored);
}

// Inline data has no minimum length: blob(6) is 8 characters and is stored, with the white space
// around it ignored. Its own MIME type beats the one of the kind, which would have given mp4.
TEST_F(NormalizeTest, InlineDataObjects) {
  auto c = context("video");
  Value value = {
      {"inlineData", {{"mimeType", "video/webm"}, {"data", " " + blob(6) + "\n"}, {"keep", 1}}}};
  normalize_media_input(c, value);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0].name, "vendor-model-x-r1.webm");
  EXPECT_EQ(stored_[0].mime, "video/webm");
  const Value reference = {{"assetId", "asset_1"},
                           {"localPath", "/store/asset_1"},
                           {"url", "pelm-asset://asset_1"},
                           {"mediaUrl", "pelm-asset://asset_1"}};
  // The inner object loses only "data" and keeps its unrelated members. The same four reference
  // members appear inside and in the outer object.
  Value inner = reference;
  inner["mimeType"] = "video/webm";
  inner["keep"] = 1;
  Value expected = reference;
  expected["inlineData"] = inner;
  EXPECT_EQ(value, expected);

  // inline_data with b64_json, the kind's MIME type, every data member removed.
  auto d = context("video");
  // Only "b64_json" is stored, as it comes before "dataBase64". The unused "zzz" must go as well,
  // so that no data member remains beside the reference.
  Value snake = {{"inline_data", {{"b64_json", blob(3)}, {"dataBase64", "zzz"}}}};
  normalize_media_input(d, snake);
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(stored_[1].mime, "video/mp4");
  EXPECT_EQ(stored_[1].name, "vendor-model-x-r1.mp4");
  EXPECT_FALSE(snake["inline_data"].contains("b64_json"));
  EXPECT_FALSE(snake["inline_data"].contains("dataBase64"));
  EXPECT_EQ(snake["assetId"], "asset_2");

  // The first data member present must be text.
  auto e = context();
  // A number under "data" ends the search, and the valid "b64_json" after it is not tried. It is
  // not picked up as a plain base64 member either, since blob(3) has 4 characters and 64 are
  // needed.
  Value not_text = {{"inlineData", {{"data", 5}, {"b64_json", blob(3)}}}};
  const Value before = not_text;
  normalize_media_input(e, not_text);
  EXPECT_EQ(not_text, before);
  EXPECT_EQ(stored_.size(), 2u);
}

// 48 bytes make 64 characters, exactly the minimum, and 60 make 80. Both are stored, "b64_json"
// first, and the object ends with the reference of the second while first_stored keeps the first.
// The blank "data_base64" is too short and stays.
TEST_F(NormalizeTest, Base64MembersInOrderTheLastOneWins) {
  auto c = context("tts");
  Value value = {{"b64_json", blob(48)},
                 {"base64", blob(60, 'y')},
                 {"data_base64", "   "},
                 {"mime", "audio/wav"}};
  normalize_media_input(c, value);
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(stored_[0].bytes, std::string(48, 'x'));
  EXPECT_EQ(stored_[0].name, "vendor-model-x-r1.wav");
  EXPECT_EQ(stored_[0].mime, "audio/wav");
  EXPECT_EQ(stored_[1].bytes, std::string(60, 'y'));
  EXPECT_FALSE(value.contains("b64_json"));
  EXPECT_FALSE(value.contains("base64"));
  EXPECT_EQ(value["data_base64"], "   ");
  EXPECT_EQ(value["assetId"], "asset_2");
  EXPECT_EQ(c.first_stored->asset_id, "asset_1");

  // mimeType wins over mime_type and mime; without any the kind's default.
  auto d = context("music");
  Value typed = {{"dataBase64", blob(48)}, {"mime_type", "audio/ogg"}, {"mime", "audio/wav"}};
  normalize_media_input(d, typed);
  EXPECT_EQ(stored_.back().mime, "audio/ogg");
  auto e = context("music");
  Value bare = {{"base64", blob(48)}};
  normalize_media_input(e, bare);
  EXPECT_EQ(stored_.back().mime, "audio/mpeg");
  EXPECT_EQ(stored_.back().name, "vendor-model-x-r1.mp3");
}

TEST_F(NormalizeTest, TheMimeTypeIsTheFirstOfItsMembersThatIsText) {
  // A null or a number in an earlier member does not end the search.
  struct Case {
    Value members;
    std::string mime;
  };
  // In the last case no member is text, so the type falls back to the default of the kind "music".
  // The 48-byte blob added in the loop reaches the minimum, so each case stores one blob and
  // back() is that case's own.
  const std::vector<Case> cases = {
      {{{"mimeType", nullptr}, {"mime_type", "audio/ogg"}, {"mime", "audio/wav"}}, "audio/ogg"},
      {{{"mimeType", 3}, {"mime_type", false}, {"mime", "audio/wav"}}, "audio/wav"},
      {{{"mimeType", Value::object()}, {"mime", nullptr}}, "audio/mpeg"},
  };
  for (const auto& c : cases) {
    auto d = context("music");
    Value value = c.members;
    value["dataBase64"] = blob(48);
    normalize_media_input(d, value);
    EXPECT_EQ(stored_.back().mime, c.mime) << c.members.dump();
  }
  // The same inside inline data, whose members are mimeType and mime_type.
  auto e = context("video");
  Value inline_data = {
      {"inlineData", {{"mimeType", nullptr}, {"mime_type", "video/webm"}, {"data", blob(6)}}}};
  normalize_media_input(e, inline_data);
  EXPECT_EQ(stored_.back().mime, "video/webm");
  EXPECT_EQ(stored_.back().name, "vendor-model-x-r1.webm");
}

// The expected order follows the member names and not the order written here: description, images,
// list, src, z. The caption is a whole URL under a name that does not count, so it is skipped,
// while the URL inside the description's sentence is taken. The plain http URL counts under "src"
// but not inside the note. The URL that occurs twice under "images" is listed once.
TEST_F(NormalizeTest, RemoteUrlsByMemberNameAndFromFreeText) {
  auto c = context();
  Value value = {
      {"note", "plain http://cdn.example.com/n.png is not collected"},
      {"src", "http://cdn.example.com/src.png"},
      {"caption", "https://ignored.example.com/whole-text-url.png"},
      {"description", "made from https://cdn.example.com/d.png)."},
      {"images",
       {{{"url", "https://cdn.example.com/0.png"}},
        {{"imageUrl", "https://cdn.example.com/0.png"}}}},
      {"list", {"see https://cdn.example.com/list.png"}},
      {"z", {{"fileUri", "https://cdn.example.com/z.png"}}},
  };
  const Value before = value;
  normalize_media_input(c, value);
  EXPECT_EQ(value, before);
  EXPECT_EQ(c.remote_urls, (std::vector<std::string>{
                               "https://cdn.example.com/d.png", "https://cdn.example.com/0.png",
                               "https://cdn.example.com/list.png", "http://cdn.example.com/src.png",
                               "https://cdn.example.com/z.png"}));
  EXPECT_TRUE(stored_.empty());
}

// A text that is itself an array element is replaced in place, as there is no object to take the
// four members. The blob further down gives its reference to the candidate that holds the inline
// data. Numbers and nulls pass through the walk.
TEST_F(NormalizeTest, NestedBlobsAndTopLevelTexts) {
  auto c = context();
  Value candidate = Value::object();
  candidate["inlineData"] = Value{{"data", blob(3)}};
  Value answer = Value::object();
  answer["candidates"] = Value::array({candidate});
  Value value = Value::array();
  value.push_back("data:image/jpeg;base64," + blob(30));
  value.push_back(answer);
  value.push_back("https://cdn.example.com/top-level.png");
  value.push_back(42);
  value.push_back(nullptr);
  normalize_media_input(c, value);
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(stored_[0].name, "vendor-model-x-r1.jpg");
  EXPECT_EQ(value[0], "pelm-asset://asset_1");
  EXPECT_EQ(value[1]["candidates"][0]["assetId"], "asset_2");
  EXPECT_EQ(value[3], 42);
  EXPECT_EQ(c.first_stored->asset_id, "asset_1");
  EXPECT_EQ(c.remote_urls, (std::vector<std::string>{"https://cdn.example.com/top-level.png"}));
}

// The outer object takes asset_2 although asset_3 is stored later: a blob inside "nested" gives
// its members to that object only.
TEST_F(NormalizeTest, ObjectTakesTheLastStoredMember) {
  auto c = context();
  Value value = {{"a", "data:image/png;base64," + blob(30)},
                 {"b", "data:image/gif;base64," + blob(33, 'z')},
                 {"nested", {{"c", "data:image/webp;base64," + blob(30, 'w')}}}};
  normalize_media_input(c, value);
  ASSERT_EQ(stored_.size(), 3u);
  EXPECT_EQ(value["a"], "pelm-asset://asset_1");
  EXPECT_EQ(value["b"], "pelm-asset://asset_2");
  EXPECT_EQ(value["assetId"], "asset_2");
  EXPECT_EQ(value["nested"]["assetId"], "asset_3");
  EXPECT_EQ(stored_[1].name, "vendor-model-x-r1.gif");
}

}  // namespace
}  // namespace pelm::assets::media
