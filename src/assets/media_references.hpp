#pragma once
// Media references in generation answers: inline blobs (data URLs, base64 members, inline-data
// objects) and remote URLs, with the walk that stores every blob it finds and collects the
// remote URLs. Storing is the caller's: the walk hands each decoded blob to a `BlobStore`.
//
// Thread safety: the records are plain values; one NormalizationContext serves one walk on one
// thread at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"

namespace pelm::assets::media {

// A stored asset as documents and payloads name it: "pelm-asset://" followed by its id.
inline constexpr std::string_view kAssetReferencePrefix = "pelm-asset://";
std::string asset_reference_url(std::string_view asset_id);

// A data URL's payload needs this many characters once white space is removed.
inline constexpr std::size_t kMinDataUrlPayload = 32;
// A plain base64 member needs this many.
inline constexpr std::size_t kMinBase64Member = 64;
// An https URL found in free text must be longer than this.
inline constexpr std::size_t kMinExtractedUrlLength = 10;

struct KindDefaults {
  std::string_view mime;
  std::string_view extension;
  friend bool operator==(const KindDefaults&, const KindDefaults&) = default;
};

// By the kind, trimmed and lower-cased: containing "video" -> video/mp4, mp4; containing
// "tts", "speech", "voice", "music" or "audio" -> audio/mpeg, mp3; else image/png, png.
KindDefaults media_kind_defaults(std::string_view kind);

// By substrings of the MIME type, trimmed and lower-cased, tested in this order: jpeg or jpg,
// webp, gif, png, mp4, webm, wav, ogg, mpeg or mp3. Without a hit: `default_extension` when it
// is mp4 or mp3, else png.
std::string_view extension_for_mime(std::string_view mime, std::string_view default_extension);

struct DataUrl {
  std::string mime;     // trimmed, lower-cased; image/, video/ or audio/
  std::string payload;  // base64, white space removed
  friend bool operator==(const DataUrl&, const DataUrl&) = default;
};

// "data:<mime>;base64,<payload>" (after trimming; "data:" in exactly that case) with a media
// MIME type and a payload of at least kMinDataUrlPayload characters; none otherwise.
std::optional<DataUrl> parse_data_url(std::string_view text);

// The first "https://" URL of `text`, running up to white space or one of " ' ) > ] and
// without trailing ".", "," or ";"; none unless longer than kMinExtractedUrlLength.
std::optional<std::string> extract_https_url(std::string_view text);

// "{model with "/" turned into "-"}-{request id or "invoke"}.{extension}".
std::string stored_media_file_name(std::string_view model,
                                   const std::optional<std::string>& request_id,
                                   std::string_view extension);

// What the walk needs to know of a stored blob.
struct StoredMedia {
  std::string asset_id;
  std::string mime;
  std::string local_path;  // the stored file's absolute path, or its relative path
  friend bool operator==(const StoredMedia&, const StoredMedia&) = default;
};

// Stores one decoded blob under a file name and MIME type.
using BlobStore = std::function<Result<StoredMedia>(std::string_view name, std::string_view mime,
                                                    std::string_view bytes)>;

// The state of one walk: what it was given, and what it found.
struct NormalizationContext {
  std::string kind;
  std::string model;
  std::optional<std::string> request_id;
  BlobStore store_blob;
  std::optional<StoredMedia> first_stored;  // set by the first blob stored
  std::vector<std::string> remote_urls;     // in the order found, without duplicates
};

// Walks `value`, storing every inline blob and replacing it by its reference, and collecting
// remote URLs:
// - a text that is a data URL becomes the reference; other text adds the https URL it holds;
// - an object's "inlineData" (else "inline_data") object with "data", "b64_json" or
//   "dataBase64" is stored, loses those members and gains "assetId", "localPath", "url" and
//   "mediaUrl", which the outer object gets too;
// - an object's "b64_json", "dataBase64", "data_base64", "base64" members of at least
//   kMinBase64Member characters are stored and replaced by those four members;
// - then every member in name order: arrays and objects are walked; a data URL is stored in
//   place; an http(s) URL counts under the names url, mediaUrl, imageUrl, videoUrl, audioUrl,
//   fileUri, uri and src only; other text adds the https URL it holds. The object gets the
//   four members of the last blob so stored.
// A blob that does not decode, or that fails to store, stays as it was.
void normalize_media_input(NormalizationContext& context, json::Value& value);

}  // namespace pelm::assets::media
