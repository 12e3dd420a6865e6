#pragma once
// Helpers of the media upload: searching the storage provider's presign answer (member lists
// and wrapper members), the headers the upload must carry, the checks on upload URLs, telling a
// signed URL from a stable public one, and the MIME type and file name of an uploaded medium.
//
// Thread safety: plain functions on the caller's values.

#include <boost/url/url.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

// Members searched, in this order, when the wanted ones are not on the top level.
inline constexpr std::array<std::string_view, 4> kUploadWrapperMembers{"data", "result", "upload",
                                                                       "payload"};

// The first of `names` that the object holds with a non-null value, else the same search in
// each wrapper member in turn; null when `value` is no object or nothing is found.
const json::Value* unwrap_upload_payload(const json::Value& value,
                                         std::span<const std::string_view> names);

// The trimmed text that unwrap_upload_payload finds, when it is a text that is not blank.
std::optional<std::string> upload_text_field(const json::Value& value,
                                             std::span<const std::string_view> names);

// The headers of the upload: the objects found under "required_headers"/"requiredHeaders",
// then "headers"/"upload_headers"/"uploadHeaders", members in name order; "host",
// "content-length" and invalid names skipped; a non-text value as its compact JSON. A value
// that cannot be sent (CR, LF or NUL) fails with Response "oss_upload_header_invalid".
SdkResult<HeaderMap> upload_headers(const json::Value& answer);

// The trimmed text as a URL ("oss_upload_url_invalid"); https, or http to a loopback host
// ("oss_upload_url_insecure").
SdkResult<boost::urls::url> check_upload_url(std::string_view text);

// True for an https URL whose query names a signing key of a storage provider
// ("x-amz-signature", "q-signature", "x-goog-expires", ... in any letter case): a URL signed
// for a limited time.
bool is_signed_url(std::string_view text);
// True for an https URL whose query names none of those keys: a stable public URL that needs
// no upload. A text that is not an https URL is neither signed nor stable.
bool is_stable_public_url(std::string_view text);

// The input's MIME type when not blank, else `detected` when not blank, else by kind:
// image/png, video/mp4, audio/mpeg, application/octet-stream.
std::string default_media_mime(const PelmMediaInput& input,
                               std::optional<std::string_view> detected);

// Every character but letters, digits (any script), "-", "." and "_" replaced by "_".
std::string sanitize_file_stem(std::string_view text);

// The file name of an upload: the sanitised base name without leading and trailing "_", at
// most 96 characters ("media" when empty); kept as it is when it ends in an extension of 2 to
// 8 bytes, else with the extension of the MIME type (or of the kind) added.
std::string media_file_extension(std::string_view base_name, std::string_view mime_type,
                                 std::string_view kind);

}  // namespace pelm::sdk
