#pragma once
// Media made reachable by URL for the service, which fetches media only by URL: upload_media
// asks the service for a presigned upload target, sends the bytes there (a multipart form or
// the raw bytes) and answers the stable public URL of the upload; normalize_media_inputs turns
// the media inputs of an invocation (inline base64, data URLs, downloadable URLs) into uploaded
// ones before the request body is built.
//
// The bytes of an upload are shared, never copied: a multipart form is sent as its small head,
// the bytes themselves and its tail, one after the other. Only the presign request is retried
// (inside send_request); the upload and a download are one attempt each, without the
// credential and without debug-console lines.
//
// Thread safety: plain coroutines on a shared, immutable SdkClient; any number may run at once.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/catalog.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

inline constexpr std::string_view kPresignPath = "/api/uploads/presign";

// Response texts.
inline constexpr std::string_view kPresignUploadUrlMissing = "oss_presign_upload_url_missing";
inline constexpr std::string_view kUploadHttp = "oss_upload_http";  // :<status>
inline constexpr std::string_view kPublicUrlMissingOrUnstable =
    "oss_public_url_missing_or_unstable";
inline constexpr std::string_view kMediaDownloadHttp = "media_download_http";  // :<status>
// InvalidConfiguration texts.
inline constexpr std::string_view kMediaMimeInvalid = "media_mime_invalid";
inline constexpr std::string_view kUploadMethodInvalid = "oss_upload_method_invalid";
inline constexpr std::string_view kMediaBase64Invalid = "media_base64_invalid";
inline constexpr std::string_view kMediaEmpty = "media_empty";
inline constexpr std::string_view kMediaDataUrlInvalid = "media_data_url_invalid";
inline constexpr std::string_view kMediaDataUrlBase64Required = "media_data_url_base64_required";
inline constexpr std::string_view kBlobMediaUnresolved =
    "blob_media_must_be_resolved_before_sdk_request";
inline constexpr std::string_view kMediaSourceNotResolved = "media_source_not_resolved";

// The most of an upload's answer body that is read (it is only searched for a public URL).
inline constexpr std::uint64_t kMaxUploadAnswerBytes = std::uint64_t{1} << 20;

// Member names searched in the presign answer (and its wrapper members), in order.
inline constexpr std::array<std::string_view, 9> kUploadUrlMembers{
    "upload_url", "uploadUrl", "presigned_url", "presignedUrl", "signed_url",
    "signedUrl",  "put_url",   "putUrl",        "url"};
inline constexpr std::array<std::string_view, 10> kPublicUrlMembers{
    "public_url", "publicUrl", "file_url", "fileUrl",      "object_url",
    "objectUrl",  "read_url",  "readUrl",  "download_url", "downloadUrl"};
inline constexpr std::array<std::string_view, 5> kFormFieldsMembers{
    "fields", "form_data", "formData", "form_fields", "formFields"};
inline constexpr std::array<std::string_view, 3> kUploadTokenMembers{"upload_token", "uploadToken",
                                                                     "token"};
inline constexpr std::array<std::string_view, 3> kObjectKeyMembers{"key", "object_key",
                                                                   "objectKey"};
inline constexpr std::array<std::string_view, 3> kUploadMethodMembers{"method", "upload_method",
                                                                      "uploadMethod"};
// Searched in the upload's own answer when the presign answer named no public URL.
inline constexpr std::array<std::string_view, 5> kUploadAnswerPublicUrlMembers{
    "public_url", "publicUrl", "file_url", "fileUrl", "url"};

// Bytes to upload, shared with whoever holds them; never null.
using MediaBytes = std::shared_ptr<const std::string>;

// The storage folder of a media kind (ASCII case ignored): "workspace/images",
// "workspace/videos", "workspace/audio", else "workspace/assets".
std::string_view upload_folder(std::string_view kind);

// A media type as a Content-Type value: type "/" subtype (tokens), then parameters
// `; name=value` (value a token or a quoted string), nothing else.
bool is_valid_media_type(std::string_view text);

// `text` for a quoted parameter of a multipart part header: '"', CR and LF written as "%22",
// "%0D" and "%0A", as browsers write them.
std::string escape_multipart_name(std::string_view text);

// Uploads `bytes`:
// 1. POST kPresignPath with {"content_type", "dir", "file_size", "filename", "qiniu_dir"} and
//    the credential as "x-api-key" and "x-goog-api-key" ("credential_header_invalid"), through
//    send_request; its failure is the answer.
// 2. The upload URL (kPresignUploadUrlMissing), checked by check_upload_url, and the upload
//    headers of upload_headers.
// 3. With form fields, an upload token, or the method POST: a multipart POST of the fields
//    (each as its text, or its compact JSON), "token", "key" and the file part "file" with
//    `file_name` and `content_type` (kMediaMimeInvalid); the given content-type header dropped.
//    Otherwise the raw bytes with the given method (PUT when none; kUploadMethodInvalid) and
//    `content_type` unless the headers name one.
// 4. One attempt on the client's HTTP client: Transport (credential redacted) when it fails,
//    Response "oss_upload_http:<status>" outside 200..299.
// 5. The public URL of the presign answer, else of the upload's JSON answer; it must be a stable
//    public URL other than the upload URL (kPublicUrlMissingOrUnstable).
boost::asio::awaitable<SdkResult<std::string>> upload_media(const SdkClient& client,
                                                            MediaBytes bytes, std::string file_name,
                                                            std::string content_type,
                                                            std::string kind);

// Each input in order: a stable public URL stays (without its inline data); otherwise its bytes
// come from "dataBase64" (white space removed, then standard padded base64), a base64 data URL,
// or a download of its https (or loopback http) URL, and are uploaded under the MIME type of
// default_media_mime and the file name of media_file_extension. The new input keeps "kind" and
// "assetId" and has the public URL, the MIME type and the file name. The first failure ends
// the call; what was uploaded before stays uploaded.
boost::asio::awaitable<SdkResult<std::vector<PelmMediaInput>>> normalize_media_inputs(
    const SdkClient& client, std::vector<PelmMediaInput> media);

}  // namespace pelm::sdk
