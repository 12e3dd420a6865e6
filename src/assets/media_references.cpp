/*
 * Walks a JSON value, hands embedded base64 media to the context's store hook and puts asset
 * references in its place, collecting remote URLs on the way. normalize_media_input dispatches on
 * the value's type and calls itself for array elements; objects go to normalize_object, which
 * calls back for nested members. The context travels through the whole walk and gathers the
 * results: the distinct remote URLs and the first blob stored. Media that cannot be decoded or
 * stored is left as it was, so one bad blob does not stop the rest.
 */
#include "assets/media_references.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace pelm::assets::media {
namespace {

// The code point that starts at `text[at]` (`length` bytes, as utf8::sequence_length gave).
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length) {
  // The cast matters where char is signed: a byte such as 0xE3 would otherwise turn negative and
  // spoil the shifts.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // Each lead byte loses its length bits and each following byte adds six. 0xE3 0x80 0x80 gives
  // 0x3 << 12 = U+3000, the ideographic space. The length must be 1 to 4, since anything else
  // would land in the four-byte case.
  switch (length) {
    case 1: return byte(0);
    case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Length of the white-space code point at `text[at]`, 0 when there is none there.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const std::size_t length = utf8::sequence_length(text, at);
  // Returns before decoding, because code_point_at has no case for a length of 0.
  if (length == 0) return 0;
  return utf8::is_white_space(code_point_at(text, at, length)) ? length : 0;
}

// Lets line-wrapped base64 reach the decoder as one run, and makes the minimum-length checks count
// payload characters only.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t skip = white_space_at(text, at); skip > 0) {
      at += skip;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string trimmed_lower(std::string_view text) {
  return utf8::to_lower(utf8::trim(text));
}

// The pointer refers to the text inside the object, so it must not be used once that member is
// erased or reassigned.
const std::string* text_member(const json::Value& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The first member of `names` that the object has; its text, or none when it is not text.
std::optional<std::string> first_present_text(const json::Value& object,
                                              std::initializer_list<std::string_view> names) {
  // A present member of the wrong type ends the search: with "data" set to a number and "b64_json"
  // to a text, the result is none. first_text would go on to the text.
  for (const auto name : names) {
    const auto found = object.find(name);
    if (found == object.end()) continue;
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  return std::nullopt;
}

// The text of the first member of `names` that holds a text; members of other types are
// passed over.
std::optional<std::string> first_text(const json::Value& object,
                                      std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (const std::string* text = text_member(object, name)) return *text;
  }
  return std::nullopt;
}

void add_remote(NormalizationContext& context, std::string url) {
  // The linear search keeps the URLs in the order they were first met, which a set would lose.
  if (std::find(context.remote_urls.begin(), context.remote_urls.end(), url) ==
      context.remote_urls.end()) {
    context.remote_urls.push_back(std::move(url));
  }
}

// Decodes and stores one blob; none when it does not decode or the store refuses it.
std::optional<StoredMedia> store_blob(NormalizationContext& context, std::string_view base64,
                                      std::string_view mime) {
  auto bytes = base64::decode(base64);
  if (!bytes) return std::nullopt;
  // The kind's default extension is only a fallback for a type that extension_for_mime does not
  // recognise.
  const auto extension = extension_for_mime(mime, media_kind_defaults(context.kind).extension);
  // This calls the store hook held by the context, not the enclosing function.
  auto stored = context.store_blob(
      stored_media_file_name(context.model, context.request_id, extension), mime, *bytes);
  if (!stored) return std::nullopt;
  // Set once and never replaced, so it names the first blob stored in walk order, whatever depth
  // it came from.
  if (!context.first_stored) context.first_stored = *stored;
  return std::move(*stored);
}

// Overwrites these four members if they exist. Callers use it only after a successful store, so an
// object never points at an asset that was not stored.
void set_reference_members(json::Value& object, const StoredMedia& stored) {
  const std::string reference = asset_reference_url(stored.asset_id);
  object["assetId"] = stored.asset_id;
  object["localPath"] = stored.local_path;
  object["url"] = reference;
  object["mediaUrl"] = reference;
}

constexpr std::array<std::string_view, 8> kRemoteUrlMembers = {
    "url", "mediaUrl", "imageUrl", "videoUrl", "audioUrl", "fileUri", "uri", "src"};

void normalize_object(NormalizationContext& context, json::Value& object) {
  // Stands in for a missing type on inline and plain base64 members; a data URL always brings its
  // own.
  const std::string default_mime(media_kind_defaults(context.kind).mime);

  // Inline-data objects.
  auto inline_data = object.find("inlineData");
  if (inline_data == object.end()) inline_data = object.find("inline_data");
  if (inline_data != object.end() && inline_data->is_object()) {
    json::Value& inner = *inline_data;
    const auto data = first_present_text(inner, {"data", "b64_json", "dataBase64"});
    if (data) {
      const std::string mime = first_text(inner, {"mimeType", "mime_type"}).value_or(default_mime);
      if (const auto stored = store_blob(context, without_white_space(*data), mime)) {
        // The payload is removed only now that the store has succeeded. All three spellings go,
        // since the object may carry the same data under more than one name.
        for (const char* name : {"data", "b64_json", "dataBase64"})
          inner.erase(name);
        // The inner object is finished before the outer one gains members, so inner is not used
        // after its parent has changed.
        set_reference_members(inner, *stored);
        set_reference_members(object, *stored);
      }
    }
  }

  // Plain base64 members.
  for (const char* name : {"b64_json", "dataBase64", "data_base64", "base64"}) {
    const std::string* text = text_member(object, name);
    if (text == nullptr) continue;
    const std::string payload = without_white_space(*text);
    // Short texts under these names are left alone, as they are unlikely to be media.
    if (payload.size() < kMinBase64Member) continue;
    const std::string mime =
        first_text(object, {"mimeType", "mime_type", "mime"}).value_or(default_mime);
    if (const auto stored = store_blob(context, payload, mime)) {
      // The payload was copied above, so erasing the member that text points to does no harm. If
      // several of these members are stored, the last one determines the reference members.
      object.erase(name);
      set_reference_members(object, *stored);
    }
  }

  // Every member, in name order, as the object now stands.
  std::vector<std::string> names;
  names.reserve(object.size());
  for (const auto& [name, member] : object.items())
    names.push_back(name);
  // Holds the last data URL stored from this object's own members and is applied after the loop,
  // so no member is inserted during the walk. With data URLs in "image" and "thumb", each gets its
  // own reference, while "assetId" and "url" describe "thumb".
  std::optional<StoredMedia> latest;
  for (const auto& name : names) {
    json::Value& member = object[name];
    if (member.is_array() || member.is_object()) {
      normalize_media_input(context, member);
      continue;
    }
    if (!member.is_string()) continue;
    const std::string& text = member.get_ref<const std::string&>();
    // A recognised data URL that fails to store stays unchanged and is not searched for links,
    // because the later branches are skipped.
    if (const auto data_url = parse_data_url(text)) {
      if (auto stored = store_blob(context, data_url->payload, data_url->mime)) {
        member = asset_reference_url(stored->asset_id);
        latest = std::move(stored);
      }
    } else if (text.starts_with("https://") || text.starts_with("http://")) {
      // A text that starts as a link counts as media only under one of these names; elsewhere it
      // is ignored. Links inside longer texts are picked up by the next branch under any name.
      if (std::find(kRemoteUrlMembers.begin(), kRemoteUrlMembers.end(), name) !=
          kRemoteUrlMembers.end()) {
        add_remote(context, text);
      }
    } else if (auto url = extract_https_url(text)) {
      add_remote(context, std::move(*url));
    }
  }
  if (latest) set_reference_members(object, *latest);
}

}  // namespace

std::string asset_reference_url(std::string_view asset_id) {
  return std::string(kAssetReferencePrefix) + std::string(asset_id);
}

// Video is tested first, so a kind that mentions both video and audio is treated as video. An
// empty or unknown kind falls back to PNG.
KindDefaults media_kind_defaults(std::string_view kind) {
  const std::string lowered = trimmed_lower(kind);
  if (contains(lowered, "video")) return {"video/mp4", "mp4"};
  for (const auto word : {"tts", "speech", "voice", "music", "audio"}) {
    if (contains(lowered, word)) return {"audio/mpeg", "mp3"};
  }
  return {"image/png", "png"};
}

// Unlike the single-argument function of the same name in pelm::assets, this one searches for
// substrings and never returns an empty text. "video/quicktime" matches nothing and takes the
// default "mp4"; a default other than "mp4" or "mp3" becomes "png".
std::string_view extension_for_mime(std::string_view mime, std::string_view default_extension) {
  const std::string lowered = trimmed_lower(mime);
  if (contains(lowered, "jpeg") || contains(lowered, "jpg")) return "jpg";
  for (const std::string_view known : {"webp", "gif", "png", "mp4", "webm", "wav", "ogg"}) {
    if (contains(lowered, known)) return known;
  }
  if (contains(lowered, "mpeg") || contains(lowered, "mp3")) return "mp3";
  if (default_extension == "mp4" || default_extension == "mp3") return default_extension;
  return "png";
}

std::optional<DataUrl> parse_data_url(std::string_view text) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  const std::string_view trimmed = utf8::trim(text);
  if (!trimmed.starts_with(kScheme)) return std::nullopt;
  const auto marker = trimmed.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  DataUrl url;
  // The marker cannot lie inside "data:", so the subtraction never underflows. For
  // "data:image/png;base64,..." the marker is at 14, and the 9 characters from position 5 are
  // "image/png".
  url.mime = trimmed_lower(trimmed.substr(kScheme.size(), marker - kScheme.size()));
  if (!url.mime.starts_with("image/") && !url.mime.starts_with("video/") &&
      !url.mime.starts_with("audio/")) {
    return std::nullopt;
  }
  url.payload = without_white_space(trimmed.substr(marker + kMarker.size()));
  // Measured after white space is removed, so padding cannot lift a tiny payload over the limit.
  if (url.payload.size() < kMinDataUrlPayload) return std::nullopt;
  return url;
}

std::optional<std::string> extract_https_url(std::string_view text) {
  // Only the first link in the text is considered, even when that one turns out too short.
  const auto start = text.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < text.size()) {
    const char c = text[end];
    // Quotes and closing brackets end the link, so one written in Markdown or inside quotes comes
    // out without its delimiter. white_space_at also stops at multi-byte spaces.
    if (c == '"' || c == '\'' || c == ')' || c == '>' || c == ']' ||
        white_space_at(text, end) > 0) {
      break;
    }
    ++end;
  }
  std::string_view url = text.substr(start, end - start);
  // Strips sentence punctuation repeatedly, so a link followed by ".;" loses both characters.
  while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ';')) {
    url.remove_suffix(1);
  }
  if (url.size() <= kMinExtractedUrlLength) return std::nullopt;
  return std::string(url);
}

std::string stored_media_file_name(std::string_view model,
                                   const std::optional<std::string>& request_id,
                                   std::string_view extension) {
  std::string name(model);
  // A slash in the model name would otherwise read as a folder separator. "org/model-a" without a
  // request id and with "png" becomes "org-model-a-invoke.png".
  std::replace(name.begin(), name.end(), '/', '-');
  name += '-';
  name += request_id ? *request_id : std::string("invoke");
  name += '.';
  name += extension;
  return name;
}

// Edits the value in place. Numbers, booleans and null pass through untouched, and the recursion
// goes as deep as the JSON is nested.
void normalize_media_input(NormalizationContext& context, json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (const auto data_url = parse_data_url(text)) {
      if (const auto stored = store_blob(context, data_url->payload, data_url->mime)) {
        value = asset_reference_url(stored->asset_id);
      }
    } else if (auto url = extract_https_url(text)) {
      add_remote(context, std::move(*url));
    }
  } else if (value.is_array()) {
    for (auto& element : value)
      normalize_media_input(context, element);
  } else if (value.is_object()) {
    normalize_object(context, value);
  }
}

}  // namespace pelm::assets::media
