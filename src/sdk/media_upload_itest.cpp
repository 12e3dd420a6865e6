/*
 * Runs media uploads and media input normalisation against a fake service and compares what comes
 * back and what the service saw with fixed texts. An upload first asks for a presign answer, then
 * sends the bytes to the URL named there, and ends with a public URL or an error text. The
 * fixtures reduce both sides to strings: the outcome of the call, and one line per upload
 * received. Tables of cases share one fake service, whose list of uploads keeps growing, so each
 * check counts from a number taken just before the call. The second fixture builds on the first
 * and adds downloads and a presign handler that echoes the file name.
 */
#include "sdk/media_upload.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "fakes/run_task.hpp"
#include "json/decode.hpp"
#include "sdk/remote_test_support.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

using fakes::json_reply;
using fakes::Reply;
using fakes::SeenUpload;
using testing::J;

// One table row below spells this URL out again inside the upload's own JSON reply, so the two
// must change together.
constexpr std::string_view kPublic = "https://cdn.example.com/workspace/images/cat.png";

// What an upload target saw, in one line: method, then the form's parts or the raw body's type,
// then the bytes.
std::string describe(const SeenUpload& seen) {
  std::string out = seen.method;
  if (seen.multipart) {
    out += " form[";
    // Each field ends in a space, which also parts the last one from the file: fields token=t0 and
    // key=k2 give "form[token=t0 key=k2 file:cat.png:image/png]".
    for (const auto& [name, value] : seen.fields)
      out += name + "=" + value + " ";
    // A missing part shows as "?", so a malformed form fails as a readable text difference instead
    // of by reading an empty optional.
    out += seen.file_field.value_or("?") + ":" + seen.file_name.value_or("?") + ":" +
           seen.file_content_type.value_or("?") + "]";
  } else {
    out += " raw(" + seen.content_type.value_or("none") + ")";
  }
  return out + " " + seen.bytes;
}

// Gives the value of the first header whose name matches in any letter case. An absent header is
// nullopt, which differs from a header sent with an empty value; the credential test relies on
// this to prove absence.
std::optional<std::string> seen_header(const SeenUpload& seen, std::string_view name) {
  for (const auto& [key, value] : seen.headers) {
    if (ascii::equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// Fixture that joins the fake service to upload_media. Its helpers return plain strings, so a test
// can put a success and a failure in the same table column.
class MediaUpload : public testing::RemoteClientTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the next line already configures the service it
    // provides.
    RemoteClientTest::SetUp();
    service_.set_upload_target("/bucket/put");
  }

  // Built from the running service's base URL, so tests splice it into their JSON at run time and
  // cannot hold it as a constant.
  std::string target() const { return service_.base_url() + "/bucket/put"; }

  // No upload since the fake had seen `before` of them when `seen` is empty; else exactly one,
  // whose describe() is `seen`.
  void expect_upload_since(std::size_t before, const std::string& seen) const {
    const auto uploads = service_.uploads();
    if (seen.empty()) {
      EXPECT_EQ(uploads.size(), before);
    } else {
      // Must be an ASSERT: with no upload recorded, back() on the next line would read an empty
      // vector. It leaves this helper only, so the calling test goes on to its next case.
      ASSERT_EQ(uploads.size(), before + 1);
      EXPECT_EQ(describe(uploads.back()), seen);
    }
  }

  // The outcome of one upload: the public URL or the error's display text.
  std::string upload(std::string bytes, std::string file_name = "cat.png",
                     std::string content_type = "image/png", std::string kind = "image") {
    // The bytes move into a shared, constant string that the upload can hold for as long as it
    // runs. The outer value() unwraps the finished task; what remains is the upload's own result,
    // a URL or an error.
    auto result = fakes::run_task(upload_media(client(), std::make_shared<const std::string>(bytes),
                                               file_name, content_type, kind))
                      .value();
    // The display text also tells kinds of error apart: some carry the prefix "PelmAPI response
    // error: ", while others, such as oss_upload_method_invalid, are the bare code.
    return result ? *result : result.error().display();
  }
};

// Each row pairs one presign answer with the result and the request it must lead to. Failures come
// in two sorts: those with an empty `seen` must stop before any byte is sent, while a bad public
// URL or a 403 shows only after the upload has happened.
TEST_F(MediaUpload, PresignAnswersDecideTheUpload) {
  struct Case {
    const char* name;
    std::string presign;  // "{target}" stands for the upload URL, "{public}" for kPublic
    std::string outcome;
    std::string seen;  // describe() of the upload, empty when nothing was uploaded
    // The default reply holds no public URL, so a row that leaves it alone can succeed only
    // through the URL of its presign answer.
    Reply upload_reply = json_reply(200, "{}");
  };
  // In the row with form fields, the expected line has OSSAccessKeyId before policy although the
  // answer lists them the other way, the number 200 turns into the text "200", and the separate
  // key follows the fields. The nested row puts spaces round {target}, so it passes only if the
  // URL is trimmed. Letter case of a method does not matter: "patch" is sent as PATCH.
  const std::vector<Case> cases = {
      {"only an upload URL: a PUT of the raw bytes",
       R"({"upload_url":"{target}","public_url":"{public}"})", std::string(kPublic),
       "PUT raw(image/png) PNG"},
      {"found through nested wrappers",
       R"({"data":{"upload":{"uploadUrl":" {target} ","publicUrl":"{public}"}}})",
       std::string(kPublic), "PUT raw(image/png) PNG"},
      {"found under result, then data",
       R"({"result":{"data":{"presignedUrl":"{target}"}},"fileUrl":"{public}"})",
       std::string(kPublic), "PUT raw(image/png) PNG"},
      {"form fields and a key: a multipart POST even without a method",
       R"({"url":"{target}","key":"k/1.png","fields":{"policy":"p","OSSAccessKeyId":"id","status":200},"public_url":"{public}"})",
       std::string(kPublic),
       "POST form[OSSAccessKeyId=id policy=p status=200 key=k/1.png file:cat.png:image/png] PNG"},
      {"an upload token: a multipart POST with token and key",
       R"({"put_url":"{target}","uploadToken":"t0","objectKey":"k2","readUrl":"{public}"})",
       std::string(kPublic), "POST form[token=t0 key=k2 file:cat.png:image/png] PNG"},
      {"the method POST alone: a multipart POST",
       R"({"signed_url":"{target}","method":"post","downloadUrl":"{public}"})",
       std::string(kPublic), "POST form[file:cat.png:image/png] PNG"},
      {"a method and a content type of the answer's headers",
       R"({"upload_url":"{target}","upload_method":"patch","public_url":"{public}","required_headers":{"Content-Type":"image/webp","Host":"evil","Content-Length":"1"}})",
       std::string(kPublic), "PATCH raw(image/webp) PNG"},
      {"the public URL of the upload's own answer", R"({"upload_url":"{target}"})",
       std::string(kPublic), "PUT raw(image/png) PNG",
       json_reply(200,
                  R"({"data":{"file_url":"https://cdn.example.com/workspace/images/cat.png"}})")},
      {"a signed public URL fails after the upload",
       R"({"upload_url":"{target}","public_url":"{public}?X-Amz-Signature=abc"})",
       "PelmAPI response error: oss_public_url_missing_or_unstable", "PUT raw(image/png) PNG"},
      {"a public URL over plain http fails after the upload",
       R"({"upload_url":"{target}","public_url":"http://cdn.example.com/a.png"})",
       "PelmAPI response error: oss_public_url_missing_or_unstable", "PUT raw(image/png) PNG"},
      {"no public URL anywhere, and an answer that is not JSON", R"({"upload_url":"{target}"})",
       "PelmAPI response error: oss_public_url_missing_or_unstable", "PUT raw(image/png) PNG",
       Reply::text(200, "stored")},
      {"the upload refused", R"({"upload_url":"{target}","public_url":"{public}"})",
       "PelmAPI response error: oss_upload_http:403", "PUT raw(image/png) PNG",
       Reply::text(403, "denied")},
      {"no upload URL", R"({"public_url":"{public}","fields":{}})",
       "PelmAPI response error: oss_presign_upload_url_missing", ""},
      {"an upload URL that is not a string", R"({"upload_url":7,"url":"{target}"})",
       "PelmAPI response error: oss_presign_upload_url_missing", ""},
      {"plain http to another host", R"({"upload_url":"http://example.com/put"})",
       "PelmAPI response error: oss_upload_url_insecure", ""},
      {"an upload URL that does not parse", R"({"upload_url":"not a url"})",
       "PelmAPI response error: oss_upload_url_invalid", ""},
      {"a method that is no token", R"({"upload_url":"{target}","method":"PU T"})",
       "oss_upload_method_invalid", ""},
      {"a header that cannot be sent", R"({"upload_url":"{target}","headers":{"x-meta":"a\nb"}})",
       "PelmAPI response error: oss_upload_header_invalid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the placeholder is replaced, so text round it stays: "{public}?X-Amz-Signature=abc"
    // becomes the full public URL with a signature query.
    std::string presign = detail::replace_all(c.presign, "{target}", target());
    presign = detail::replace_all(presign, "{public}", kPublic);
    service_.set_presign(presign);
    // Set anew for each row, so that a reply such as the 403 of one row does not answer the upload
    // of the next.
    service_.set_upload_target("/bucket/put", c.upload_reply);
    // Taken inside the loop because uploads of earlier rows stay on the list.
    const std::size_t before = service_.uploads().size();
    EXPECT_EQ(upload("PNG"), c.outcome);
    expect_upload_since(before, c.seen);
  }
}

// Follows one upload through both requests: the presign request carries the key and the
// description of the file, the upload itself must not carry the key.
TEST_F(MediaUpload, PresignRequestNamesTheFileAndCarriesTheCredential) {
  // The replies are used in order: 503 for the first presign request, then the usable answer. The
  // upload can therefore succeed only by asking twice.
  service_.script("POST", std::string(kPresignPath),
                  {Reply::text(503, "busy"),
                   json_reply(200, R"({"upload_url":")" + target() +
                                       R"(","public_url":"https://cdn.example.com/v.mp4"})")});
  // The kind is given in capitals and must still lead to workspace/videos in the request body,
  // while file_size must be the 1000 bytes built here.
  EXPECT_EQ(upload(std::string(1000, 'v'), "clip.mp4", "video/mp4", "VIDEO"),
            "https://cdn.example.com/v.mp4");
  const auto presigns = service_.requests_to(kPresignPath);
  ASSERT_EQ(presigns.size(), 2u);  // the presign request is retried
  EXPECT_EQ(J(presigns[1].body),
            J(R"({"content_type":"video/mp4","dir":"workspace/videos","file_size":1000,)"
              R"("filename":"clip.mp4","qiniu_dir":"workspace/videos"})"));
  // The same key goes out under three header names, and only authorization puts "Bearer " before
  // it.
  EXPECT_EQ(presigns[1].header("x-api-key"), "sk-test-key");
  EXPECT_EQ(presigns[1].header("x-goog-api-key"), "sk-test-key");
  EXPECT_EQ(presigns[1].header("authorization"), "Bearer sk-test-key");
  // The upload goes without the credential.
  const auto uploads = service_.uploads();
  // Two presign requests still make a single upload. The ASSERT also guards the indexing below.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(seen_header(uploads[0], "authorization"), std::nullopt);
  EXPECT_EQ(seen_header(uploads[0], "x-api-key"), std::nullopt);

  // "Image" shows that letter case is ignored, and "model", which is none of image, video or
  // audio, lands in workspace/assets.
  for (const auto& [kind, folder] :
       {std::pair{"Image", "workspace/images"}, std::pair{"audio", "workspace/audio"},
        std::pair{"model", "workspace/assets"}}) {
    EXPECT_EQ(upload_folder(kind), folder);
  }
}

// Covers text that could break out of a form's header lines, and bytes that could be taken for the
// form's own structure.
TEST_F(MediaUpload, MultipartFileNameIsEscapedAndHeadersOfTheAnswerAreSent) {
  service_.set_presign(
      R"({"upload_url":")" + target() +
      R"(","fields":{"a\"b":"1"},"headers":{"Content-Type":"text/plain","x-oss-meta":5},)"
      R"("public_url":"https://cdn.example.com/x.png"})");
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The ten bytes are NUL, CR, LF, two dashes, "pelm" and 0xFF; the line break with dashes
  // resembles a form boundary, yet must arrive as content.
  const std::string bytes("\0\r\n--pelm\xff", 10);
  EXPECT_EQ(upload(bytes, "a \"quoted\"\r\nname.png"), "https://cdn.example.com/x.png");
  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const SeenUpload& seen = uploads[0];
  ASSERT_TRUE(seen.multipart);
  // The JSON name a\"b is the three characters a"b. A bare quote would end the quoted name in the
  // part's header, so it travels as %22.
  EXPECT_EQ(seen.fields, (std::vector<std::pair<std::string, std::string>>{{"a%22b", "1"}}));
  // Quotes become %22, CR becomes %0D and LF becomes %0A, while spaces stay as they are.
  EXPECT_EQ(seen.file_name, "a %22quoted%22%0D%0Aname.png");
  EXPECT_EQ(seen.bytes, bytes);
  // The answer gives this header as the JSON number 5; it is sent as its text.
  EXPECT_EQ(seen_header(seen, "x-oss-meta"), "5");
  // The form's own content type replaces the answer's.
  EXPECT_TRUE(seen.content_type->starts_with("multipart/form-data; boundary="))
      << *seen.content_type;
}

// Checks which content types given by the caller are accepted, and when the given one is looked
// at.
TEST_F(MediaUpload, ContentTypeMustBeAMediaType) {
  struct Case {
    // Spliced in just before the closing brace of the presign answer, so a text that is not empty
    // must start with a comma.
    std::string presign_extra;
    std::string content_type;
    std::string outcome;
  };
  const std::string ok = "https://cdn.example.com/ok.bin";
  // Parameters and even a bare trailing semicolon pass; a missing slash, text after the subtype
  // and a line break do not. With form fields the given type labels the file part, so a bad one
  // still fails there, whereas a raw upload can take its type from the answer's headers.
  const std::vector<Case> cases = {
      {"", "image/png; charset=\"a b\"", ok},
      {"", "image/png;", ok},
      {"", "image", "media_mime_invalid"},
      {"", "image/png x", "media_mime_invalid"},
      {"", "image/\r\npng", "media_mime_invalid"},
      {R"(,"fields":{})", "image png", "media_mime_invalid"},
      // The answer names the content type: the given one is not used for the raw upload.
      {R"(,"headers":{"content-type":"image/png"})", "image png", ok},
  };
  for (const Case& c : cases) {
    service_.set_presign(R"({"upload_url":")" + target() + R"(","public_url":")" + ok + "\"" +
                         c.presign_extra + "}");
    EXPECT_EQ(upload("x", "f.bin", c.content_type), c.outcome) << c.content_type;
  }
}

// Adds to the upload fixture the sources that media inputs may point at, and a presign answer that
// depends on the request.
class NormalizeMedia : public MediaUpload {
 protected:
  void SetUp() override {
    MediaUpload::SetUp();
    // Each upload's public URL names the uploaded file.
    service_.on("POST", std::string(kPresignPath), [this](const fakes::RecordedRequest& request) {
      const json::Value body = J(request.body);
      // The name goes back in the public URL, so the expected URLs also prove which file name the
      // normalisation chose. It is placed in the JSON unescaped, so names used with this fixture
      // must hold no quotes or backslashes.
      const std::string name = body["filename"].get<std::string>();
      return json_reply(200, R"({"upload_url":")" + target() +
                                 R"(","public_url":"https://cdn.example.com/)" + name + "\"}");
    });
    // The charset parameter is there to be dropped: the upload and the normalised input are
    // expected to say plain image/webp.
    fakes::Reply image = Reply::text(200, "downloaded", "image/webp; charset=binary");
    service_.server().on("GET", "/media/cat", image);
    service_.server().on("GET", "/media/missing", Reply::text(404, "no"));
    service_.server().on("GET", "/media/empty", Reply::text(200, "", "image/png"));
  }

  // Gives the whole list as JSON text or only the error's text, so a failing list shows nothing of
  // the inputs that had already succeeded.
  std::string normalize(std::vector<PelmMediaInput> inputs) {
    auto result = fakes::run_task(normalize_media_inputs(client(), std::move(inputs))).value();
    return result ? json::write(json::encode(*result)) : result.error().display();
  }
};

// An argument left out stays unset, which is not the same as empty: data of "" means data is
// present but has no bytes, and one case expects media_empty for it.
PelmMediaInput media_input(std::string kind, std::string url, std::optional<std::string> data = {},
                           std::optional<std::string> mime = {},
                           std::optional<std::string> name = {}) {
  PelmMediaInput input;
  input.kind = std::move(kind);
  input.url = std::move(url);
  input.data_base64 = std::move(data);
  input.mime_type = std::move(mime);
  input.file_name = std::move(name);
  return input;
}

// Each case passes a single input, so its outcome is a JSON array of one or an error. Rows that
// fail must also leave the upload count unchanged.
TEST_F(NormalizeMedia, EachInputBecomesAPublicUrl) {
  struct Case {
    const char* name;
    PelmMediaInput input;
    std::string outcome;  // the normalised input as JSON, or the error
    std::string seen;     // describe() of the upload, empty when nothing was uploaded
  };
  // Downloads are served by the fake itself, which is accepted as a source, while the row with
  // plain http to example.com is refused.
  const std::string local = service_.base_url();
  // Names are made fit for a URL: in "holiday photo (2).jpg" the space and both brackets turn into
  // underscores, giving "holiday_photo__2_.jpg". A missing extension comes from the MIME type, so
  // "clip" with video/quicktime becomes clip.mov; where the type says nothing, as with
  // application/octet-stream, the kind audio gives mp3. In the data, "aGk=" decodes to "hi";
  // without its padding it is an error.
  const std::vector<Case> cases = {
      {"a stable https URL stays, without its data",
       media_input("image", " https://cdn.example.com/a.png ", "aGk="),
       R"([{"kind":"image","url":" https://cdn.example.com/a.png "}])", ""},
      {"inline base64 with white space, named by kind", media_input("image", "", "aGVs\n bG8=\t"),
       R"([{"fileName":"media.png","kind":"image","mimeType":"image/png","url":"https://cdn.example.com/media.png"}])",
       "PUT raw(image/png) hello"},
      {"a data URL with the marker in capitals",
       media_input("image", "data:image/jpeg;BASE64,aGk=", std::nullopt, std::nullopt,
                   "holiday photo (2).jpg"),
       R"([{"fileName":"holiday_photo__2_.jpg","kind":"image","mimeType":"image/jpeg","url":"https://cdn.example.com/holiday_photo__2_.jpg"}])",
       "PUT raw(image/jpeg) hi"},
      {"the input's own MIME type wins over the data URL's",
       media_input("video", "data:image/jpeg;base64,aGk=", std::nullopt, "video/quicktime", "clip"),
       R"([{"fileName":"clip.mov","kind":"video","mimeType":"video/quicktime","url":"https://cdn.example.com/clip.mov"}])",
       "PUT raw(video/quicktime) hi"},
      {"audio without a name", media_input("audio", "", "aGk=", "application/octet-stream"),
       R"([{"fileName":"media.mp3","kind":"audio","mimeType":"application/octet-stream","url":"https://cdn.example.com/media.mp3"}])",
       "PUT raw(application/octet-stream) hi"},
      {"a download's content type is the hint", media_input("image", local + "/media/cat"),
       R"([{"fileName":"media.webp","kind":"image","mimeType":"image/webp","url":"https://cdn.example.com/media.webp"}])",
       "PUT raw(image/webp) downloaded"},
      {"a data URL without the marker", media_input("image", "data:image/png,aGk="),
       "media_data_url_base64_required", ""},
      {"a data URL without a comma", media_input("image", "data:image/png;base64"),
       "media_data_url_invalid", ""},
      {"a data URL that does not decode", media_input("image", "data:;base64,a$=="),
       "media_data_url_invalid", ""},
      {"an empty data URL", media_input("image", "data:;base64,"), "media_empty", ""},
      {"base64 that does not decode", media_input("image", "", "aGk"), "media_base64_invalid", ""},
      {"empty base64", media_input("image", "https://cdn.example.com/a.png?x-oss-signature=1", ""),
       "media_empty", ""},
      {"a blob URL", media_input("image", "blob:http://localhost/1"),
       "blob_media_must_be_resolved_before_sdk_request", ""},
      {"plain http elsewhere", media_input("image", "http://example.com/a.png"),
       "media_source_not_resolved", ""},
      {"a file path", media_input("image", "/tmp/a.png"), "media_source_not_resolved", ""},
      {"a download answered 404", media_input("image", local + "/media/missing"),
       "PelmAPI response error: media_download_http:404", ""},
      {"an empty download", media_input("image", local + "/media/empty"), "media_empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service_.uploads().size();
    EXPECT_EQ(normalize({c.input}), c.outcome);
    // An upload is compared by its decoded bytes, so this also proves that base64 and downloads
    // arrive intact.
    expect_upload_since(before, c.seen);
  }
}

TEST_F(NormalizeMedia, OrderIsKeptAndTheFirstFailureEndsTheList) {
  // The kind "Image" must come back in the same spelling, although the type image/png is derived
  // from it or the name.
  PelmMediaInput with_asset = media_input("Image", "", "aGk=", std::nullopt, "a.png");
  with_asset.asset_id = "asset_1";
  // The first input needs an upload and the second passes through untouched, yet the results must
  // stand in the order given.
  EXPECT_EQ(normalize({with_asset, media_input("video", "https://cdn.example.com/v.mp4")}),
            R"([{"assetId":"asset_1","fileName":"a.png","kind":"Image","mimeType":"image/png",)"
            R"("url":"https://cdn.example.com/a.png"},)"
            R"({"kind":"video","url":"https://cdn.example.com/v.mp4"}])");

  const std::size_t before = service_.uploads().size();
  // The blob URL in the middle fails the list. The third input is valid, so a count of two uploads
  // would show that work went on after the failure.
  EXPECT_EQ(normalize({media_input("image", "", "aGk="), media_input("image", "blob:x"),
                       media_input("image", "", "aGk=")}),
            "blob_media_must_be_resolved_before_sdk_request");
  EXPECT_EQ(service_.uploads().size(), before + 1);  // the first upload stays done
}

}  // namespace
}  // namespace pelm::sdk
