/*
 * Checks the upload helpers with tables of inputs and expected results, one table per concern:
 * payload search, headers, URL checks, URL classes, MIME choice and file names. JSON cases are
 * written as text and parsed by J, and results are compared as text, with errors in their display
 * form, so one column can hold successes and failures alike. Most checks print the input of the
 * failing row, since a loop runs many rows through the same line.
 */
#include "sdk/upload.hpp"
#include "sdk/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace pelm::sdk {
namespace {

using json::Value;

using testing::J;

// The order is the priority within one level: "upload_url" is tried before "uploadUrl", and "url"
// comes last.
constexpr std::array<std::string_view, 3> kUrlNames{"upload_url", "uploadUrl", "url"};

// The first row shows that level beats name order: a top-level "url" wins over the preferred
// "upload_url" inside "data". In the fourth, "data" holds no match, so the search moves on to
// "result", which comes before "upload".
TEST(UploadPayload, NamesFirstThenWrappersInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"top","data":{"upload_url":"inner"}})", R"("top")"},
      {R"({"upload_url":null,"uploadUrl":"second"})", R"("second")"},
      {R"({"result":{"data":{"uploadUrl":"deep"}}})", R"("deep")"},
      {R"({"data":{"x":1},"result":{"url":"r"},"upload":{"url":"u"}})", R"("r")"},
      {R"({"payload":{"url":5}})", "5"},
      {R"({"data":"text","result":null})", nullptr},
      {R"(["url"])", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    // The parsed answer is kept in a variable because the pointer found refers into it.
    const Value answer = J(text);
    const Value* found = unwrap_upload_payload(answer, kUrlNames);
    if (expected == nullptr) {
      EXPECT_EQ(found, nullptr) << text;
    } else {
      // An assertion that ends the test, because the next check dereferences the pointer.
      ASSERT_NE(found, nullptr) << text;
      EXPECT_EQ(json::write(*found), expected) << text;
    }
  }
}

// The rows with "later" pin that a blank or numeric first hit stops the search instead of falling
// through to "url".
TEST(UploadPayload, TextFields) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"data":{"url":"  https://x/y  "}})", "https://x/y"},
      {R"({"upload_url":"   ","url":"later"})", std::nullopt},
      {R"({"upload_url":7,"url":"later"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(upload_text_field(J(text), kUrlNames), expected) << text;
  }
}

// The third row sends "X-A" and "x-a" from different groups: they become one header and the value
// of the later group stays. The last row shows that a line break in a value fails the whole
// answer, whereas a bad name only drops its own member.
TEST(UploadHeaders, GroupsSkipsAndFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"required_headers":{"Content-Length":"9","Host":"h","Content-Type":"image/png"}})",
       "content-type=image/png"},
      {R"({"data":{"headers":{"x-oss-meta":5,"x-list":[1,"a"],"bad name":"v"}}})",
       R"(x-list=[1,"a"];x-oss-meta=5)"},
      {R"({"requiredHeaders":{"X-A":"required"},"uploadHeaders":{"x-a":"later","x-b":"b"}})",
       "x-a=later;x-b=b"},
      {R"({"headers":"not an object"})", ""},
      {R"({"headers":{"x-a":"line\nbreak"}})", "PelmAPI response error: oss_upload_header_invalid"},
  };
  for (const auto& [text, expected] : cases) {
    auto headers = upload_headers(J(text));
    std::string got;
    if (headers) {
      // Joins the headers as "name=value" with ";" between them. The expected texts rely on the
      // map being walked in name order, so "x-list" comes before "x-oss-meta" although the input
      // has them the other way round.
      for (const auto& [name, value] : *headers)
        got += (got.empty() ? "" : ";") + name + "=" + value;
    } else {
      got = headers.error().display();
    }
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(UploadUrls, CheckedForTheEndpointRule) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://bucket.example/o?x=1 ", "https://bucket.example/o?x=1"},
      {"http://localhost:9000/up", "http://localhost:9000/up"},
      {"http://[::1]/up", "http://[::1]/up"},
      {"http://bucket.example/up", "PelmAPI response error: oss_upload_url_insecure"},
      {"ftp://localhost/up", "PelmAPI response error: oss_upload_url_insecure"},
      // The URL parser refuses a host that runs on past a loopback address.
      {"http://127.0.0.1.evil.example/up", "PelmAPI response error: oss_upload_url_invalid"},
      {"not a url", "PelmAPI response error: oss_upload_url_invalid"},
  };
  for (const auto& [text, expected] : cases) {
    auto url = check_upload_url(text);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error().display(), expected) << text;
  }
}

// A signed URL is valid for a limited time and must not be kept; a stable public URL may be
// passed to the service as it is. Plain http and unparsable texts are neither.
TEST(UploadUrls, SignedAndStablePublicUrls) {
  // Two flags per row are needed because the predicates are not opposites: for http and data URLs
  // both are false.
  const struct {
    const char* url;
    bool is_signed;
    bool is_stable;
  } cases[] = {
      {"https://b.example/o.png?X-Amz-Signature=abc&X-Amz-Expires=60", true, false},
      {" https://b.example/o.png?q-sign-algorithm=sha1 ", true, false},
      {"https://b.example/o.png?OSSAccessKeyId=k&Signature=s", true, false},
      {"https://b.example/o.png?x-goog-credential=c", true, false},
      {"https://b.example/o.png?width=5", false, true},
      {"https://b.example/o.png", false, true},
      {"https://b.example/o.png#x-amz-signature=1", false, true},
      {"http://b.example/o.png?x-amz-signature=abc", false, false},
      {"http://localhost/o.png", false, false},
      {"data:image/png;base64,AAAA", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_signed_url(c.url), c.is_signed) << c.url;
    EXPECT_EQ(is_stable_public_url(c.url), c.is_stable) << c.url;
  }
}

// The first row keeps the leading space of " image/webp", which pins that a given type is passed
// on untrimmed. Blank texts count as missing both for the input and for the detected type.
TEST(MediaMime, InputThenDetectedThenKind) {
  const struct {
    const char* kind;
    std::optional<std::string> mime;
    std::optional<std::string_view> detected;
    const char* expected;
  } cases[] = {
      {"image", " image/webp", "image/gif", " image/webp"},
      {"image", "  ", "image/gif", "image/gif"},
      {"Image", std::nullopt, " ", "image/png"},
      {"VIDEO", std::nullopt, std::nullopt, "video/mp4"},
      {"audio", std::nullopt, std::nullopt, "audio/mpeg"},
      {"model", std::nullopt, std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    PelmMediaInput input;
    input.kind = c.kind;
    input.mime_type = c.mime;
    EXPECT_EQ(default_media_mime(input, c.detected), c.expected) << c.kind;
  }
}

// In "my photo (1).jpeg" the space and both brackets become "_", and "jpeg" stays although the
// MIME type says png. " ( ) [ ] " turns into underscores only, is trimmed to nothing and falls
// back to "media".
TEST(MediaFileNames, StemsAndExtensions) {
  const struct {
    const char* base;
    const char* mime;
    const char* kind;
    const char* name;
  } cases[] = {
      {"my photo (1).jpeg", "image/png", "image", "my_photo__1_.jpeg"},
      {" ( ) [ ] ", "image/png", "image", "media.png"},
      {"", "audio/ogg", "audio", "media.ogg"},
      {"clip.verylongx", "video/mp4", "video", "clip.verylongx.mp4"},
      {"a.b", "video/quicktime", "video", "a.b.mov"},
      {"voice", "audio/x-wav", "audio", "voice.wav"},
      {"v", "video/mpeg", "video", "v.mp3"},
      {"logo", "image/svg+xml", "image", "logo.png"},
      {"logo", "IMAGE/JPG", "image", "logo.jpg"},
      {"x", "text/plain", "doc", "x.bin"},
      {"x", "", "AUDIO", "x.mp3"},
      {"_é漢字٣_", "image/webp", "image", "é漢字٣.webp"},
      {"a/b\\c:d", "image/gif", "image", "a_b_c_d.gif"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_file_extension(c.base, c.mime, c.kind), c.name) << c.base;
  }
  // The cut applies to the stem alone: 120 letters shrink to 96, and ".png" is added on top.
  EXPECT_EQ(media_file_extension(std::string(120, 'a'), "image/png", "image"),
            std::string(96, 'a') + ".png");
  // The 100 control characters and the ill-formed byte all become "_" and are trimmed before the
  // cut, so "b" survives. "b" is a literal of its own because it would otherwise be read as a
  // further digit of the hex escape.
  EXPECT_EQ(media_file_extension(std::string(100, 0x01) + "\xff" + "b", "image/png", "image"),
            "b.png");
  // The ill-formed byte gives a single "_", and the stem is neither trimmed nor given an extension
  // at this stage.
  EXPECT_EQ(sanitize_file_stem("a b\xff-c.d_e"), "a_b_-c.d_e");
}

}  // namespace
}  // namespace pelm::sdk
