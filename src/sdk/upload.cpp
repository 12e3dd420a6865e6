/*
 * Reads a presign answer and prepares what an upload needs: its URL and text fields, its headers,
 * a MIME type and a file name. Field lookups go through unwrap_upload_payload, which searches the
 * top level and then the wrapper members, so callers need not know how deep the provider nests its
 * answer. Both URL predicates share classify_https_url, and media_file_extension builds on
 * sanitize_file_stem before it adds an extension.
 */
#include "sdk/upload.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/url/url_view.hpp>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/http_rules.hpp"
#include "net/url.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

using json::Value;

// Entries must be lower case: classify_https_url lowers the query key before it compares, so an
// entry with a capital would not match.
constexpr std::array<std::string_view, 13> kSignedQueryKeys{
    "q-sign-algorithm", "q-signature",          "x-amz-signature",  "x-amz-credential",
    "x-amz-expires",    "x-cos-security-token", "x-oss-signature",  "x-oss-credential",
    "x-oss-expires",    "ossaccesskeyid",       "x-goog-signature", "x-goog-credential",
    "x-goog-expires"};

// Group order matters, because a header from the second group overwrites the same one from the
// first. The empty string fills the fixed row of three and is dropped by upload_headers.
constexpr std::array<std::array<std::string_view, 3>, 2> kUploadHeaderGroups{{
    {"required_headers", "requiredHeaders", ""},
    {"headers", "upload_headers", "uploadHeaders"},
}};

// The file stem's longest length, in characters.
constexpr std::size_t kMaxStemCharacters = 96;

enum class HttpsUrl : std::uint8_t { None, Signed, Stable };

HttpsUrl classify_https_url(std::string_view text) {
  const auto url = net::parse_absolute_url(utf8::trim(text));
  // A text that does not parse and a scheme other than https both end as None, which makes
  // is_signed_url and is_stable_public_url both false.
  if (!url || !ascii::equals_ignoring_case(url->scheme(), "https")) return HttpsUrl::None;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  const boost::urls::url_view view = *url;
  // Only query parameters are looked at, so a signing key in the fragment leaves the URL Stable.
  // One matching key is enough, whatever its value.
  for (const auto& param : view.params(form)) {
    const std::string key = ascii::to_lower(param.key);
    if (std::ranges::find(kSignedQueryKeys, key) != kSignedQueryKeys.end()) return HttpsUrl::Signed;
  }
  return HttpsUrl::Stable;
}

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first matching part of the MIME type wins, and the kind counts only when none matches:
// "image/svg+xml" with kind "image" gives "png", while "video/mpeg" gives "mp3" whatever the kind.
std::string_view extension_of(std::string_view mime_type, std::string_view kind) {
  const std::string mime = ascii::to_lower(mime_type);
  const auto has = [&](std::string_view part) { return mime.find(part) != std::string::npos; };
  if (has("jpeg") || has("jpg")) return "jpg";
  if (has("webp")) return "webp";
  if (has("gif")) return "gif";
  if (has("png")) return "png";
  if (has("webm")) return "webm";
  if (has("quicktime")) return "mov";
  if (has("mp4")) return "mp4";
  if (has("wav")) return "wav";
  if (has("ogg")) return "ogg";
  if (has("mpeg") || has("mp3")) return "mp3";
  const std::string lower_kind = ascii::to_lower(kind);
  if (lower_kind == "image") return "png";
  if (lower_kind == "video") return "mp4";
  if (lower_kind == "audio") return "mp3";
  return "bin";
}

}  // namespace

const json::Value* unwrap_upload_payload(const json::Value& value,
                                         std::span<const std::string_view> names) {
  if (!value.is_object()) return nullptr;
  for (const std::string_view name : names) {
    const Value* found = detail::member(value, name);
    // A null member counts as absent, so {"upload_url":null,"uploadUrl":"second"} goes on to the
    // second name.
    if (found != nullptr && !found->is_null()) return found;
  }
  for (const std::string_view wrapper : kUploadWrapperMembers) {
    const Value* inner = detail::member(value, wrapper);
    if (inner == nullptr) continue;
    // Each wrapper is searched to its full depth before the next one is tried. A wrapper that is
    // no object yields null from the call and is passed over.
    if (const Value* found = unwrap_upload_payload(*inner, names)) return found;
  }
  return nullptr;
}

std::optional<std::string> upload_text_field(const json::Value& value,
                                             std::span<const std::string_view> names) {
  const Value* found = unwrap_upload_payload(value, names);
  // The first non-null member decides: if it is a number or blank, the result is nullopt even when
  // a later name holds usable text.
  const std::string* text = found ? detail::as_text(*found) : nullptr;
  if (text == nullptr || utf8::is_blank(*text)) return std::nullopt;
  return std::string(utf8::trim(*text));
}

SdkResult<HeaderMap> upload_headers(const json::Value& answer) {
  HeaderMap headers;
  for (const auto& group : kUploadHeaderGroups) {
    std::vector<std::string_view> names;
    for (const std::string_view name : group) {
      if (!name.empty()) names.push_back(name);
    }
    // One object is taken per group: when "headers" is found, "uploadHeaders" at the same level is
    // not merged in.
    const Value* found = unwrap_upload_payload(answer, names);
    if (found == nullptr || !found->is_object()) continue;
    for (const auto& [name, value] : found->items()) {
      std::string lower = ascii::to_lower(name);
      // Compared in lower case, so "Host" and "Content-Length" are dropped however they are
      // spelled.
      if (lower == "host" || lower == "content-length") continue;
      if (!net::is_valid_header_name(name)) continue;
      const std::string* text = detail::as_text(value);
      std::string header_value = text ? *text : json::write(value);
      if (!net::is_valid_header_value(header_value)) {
        return sdk_fail(SdkError::response(std::string(kUploadHeaderInvalid)));
      }
      // The lower-case key makes "X-A" and "x-a" one header, and the later one replaces the
      // earlier.
      headers.insert_or_assign(std::move(lower), std::move(header_value));
    }
  }
  return headers;
}

SdkResult<boost::urls::url> check_upload_url(std::string_view text) {
  auto url = net::parse_absolute_url(utf8::trim(text));
  if (!url) return sdk_fail(SdkError::response(std::string(kUploadUrlInvalid)));
  if (!net::is_allowed_endpoint(url->scheme(), url->encoded_host())) {
    return sdk_fail(SdkError::response(std::string(kUploadUrlInsecure)));
  }
  return std::move(*url);
}

bool is_signed_url(std::string_view text) {
  return classify_https_url(text) == HttpsUrl::Signed;
}

bool is_stable_public_url(std::string_view text) {
  return classify_https_url(text) == HttpsUrl::Stable;
}

std::string default_media_mime(const PelmMediaInput& input,
                               std::optional<std::string_view> detected) {
  // Blankness is only tested; the text is returned with its surrounding spaces.
  if (input.mime_type && !utf8::is_blank(*input.mime_type)) return *input.mime_type;
  if (detected && !utf8::is_blank(*detected)) return std::string(*detected);
  const std::string kind = ascii::to_lower(input.kind);
  if (kind == "image") return "image/png";
  if (kind == "video") return "video/mp4";
  if (kind == "audio") return "audio/mpeg";
  return "application/octet-stream";
}

std::string sanitize_file_stem(std::string_view text) {
  // Decoding first turns ill-formed bytes into replacement characters, which are not alphanumeric
  // and so end as "_".
  const std::string valid = utf8::decode_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(valid.size());
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(valid.data(), at, length, c);
    if (c == '-' || c == '.' || c == '_' || (c >= 0 && is_alphanumeric(c))) {
      // U8_NEXT has moved `at` behind the character, so start to `at` covers all of its bytes and
      // a multi-byte letter is copied whole.
      out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string media_file_extension(std::string_view base_name, std::string_view mime_type,
                                 std::string_view kind) {
  const std::string sanitized = sanitize_file_stem(base_name);
  std::string_view stem = sanitized;
  // Trimming comes before the cut, so a long run of leading "_" does not use up the 96 characters.
  while (stem.starts_with('_'))
    stem.remove_prefix(1);
  while (stem.ends_with('_'))
    stem.remove_suffix(1);
  std::string name(utf8::cut_code_points(stem, kMaxStemCharacters));
  if (name.empty()) name = "media";
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::size_t extension_bytes = name.size() - dot - 1;
    // The length is counted in bytes behind the last dot: "jpeg" (4) is kept, while "a.b" (1) and
    // "clip.verylongx" (9) get a further extension. That extension comes after the cut, so the
    // name can exceed 96 characters.
    if (extension_bytes >= 2 && extension_bytes <= 8) return name;
  }
  name.push_back('.');
  name.append(extension_of(mime_type, kind));
  return name;
}

}  // namespace pelm::sdk
