/*
 * Decides how media files are typed, named and placed on disk, and creates and measures the
 * folders that hold them. A declared type is first reduced by effective_mime_type to one
 * normalised string, which can then be used to choose the stored extension and the category, and
 * the category in turn picks the bucket folder. The two tables serve opposite directions of lookup
 * and are plain constants, so nothing here shares mutable state. Only the folder functions at the
 * end touch the file system; guard_relative_asset_path works purely on the text of the path.
 */
#include "assets/layout.hpp"

#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace pelm::assets {
namespace {

namespace fs = std::filesystem;

// One row shape serves both tables, and the lookup direction decides which column is the key. The
// views point at string literals, so a view returned from a row stays valid for the whole run.
struct MimeExtension {
  std::string_view mime;
  std::string_view extension;
};

// MIME type to extension, first match wins.
constexpr auto kExtensionOfMime = std::to_array<MimeExtension>({
    {"image/png", "png"},         {"image/jpeg", "jpg"},       {"image/webp", "webp"},
    {"image/gif", "gif"},         {"image/svg+xml", "svg"},    {"image/avif", "avif"},
    {"image/bmp", "bmp"},         {"video/mp4", "mp4"},        {"video/quicktime", "mov"},
    {"video/webm", "webm"},       {"video/x-matroska", "mkv"}, {"video/x-msvideo", "avi"},
    {"audio/aac", "aac"},         {"audio/aiff", "aiff"},      {"audio/amr", "amr"},
    {"audio/flac", "flac"},       {"audio/mp4", "m4a"},        {"audio/x-m4a", "m4a"},
    {"audio/mpeg", "mp3"},        {"audio/ogg", "ogg"},        {"audio/opus", "opus"},
    {"audio/wav", "wav"},         {"audio/x-wav", "wav"},      {"audio/webm", "webm"},
    {"audio/x-caf", "caf"},       {"audio/x-matroska", "mka"}, {"audio/x-ms-wma", "wma"},
    {"application/json", "json"}, {"text/plain", "txt"},
});

// Extension to MIME type. Not the inverse of the table above: m4a reads as audio/mp4, md as
// text/plain, webm as video/webm. png is here too: without it a PNG imported without a declared
// type would be catalogued as application/octet-stream, unlike every other image format.
constexpr auto kMimeOfExtension = std::to_array<MimeExtension>({
    {"audio/aac", "aac"},        {"audio/aiff", "aif"},        {"audio/aiff", "aiff"},
    {"audio/amr", "amr"},        {"video/x-msvideo", "avi"},   {"image/avif", "avif"},
    {"image/bmp", "bmp"},        {"audio/x-caf", "caf"},       {"audio/flac", "flac"},
    {"image/gif", "gif"},        {"image/jpeg", "jpeg"},       {"image/jpeg", "jpg"},
    {"image/png", "png"},        {"audio/mp4", "m4a"},         {"audio/x-matroska", "mka"},
    {"video/x-matroska", "mkv"}, {"video/quicktime", "mov"},   {"audio/mpeg", "mp3"},
    {"video/mp4", "mp4"},        {"audio/ogg", "oga"},         {"audio/ogg", "ogg"},
    {"audio/opus", "opus"},      {"image/svg+xml", "svg"},     {"audio/wav", "wav"},
    {"audio/webm", "weba"},      {"video/webm", "webm"},       {"image/webp", "webp"},
    {"audio/x-ms-wma", "wma"},   {"application/json", "json"}, {"text/plain", "txt"},
    {"text/plain", "md"},
});

// Matched as substrings of a lower-cased hint, so an entry added here must itself be lower case.
constexpr std::array<std::string_view, 6> kVoiceWords = {"tts",       "voice", "speech",
                                                         "narration", "配音",  "语音"};

// The text after the last "." of the last path component; none without a ".".
std::optional<std::string_view> extension_of(std::string_view name) {
  // Stays 0 when the name holds no separator, which makes the whole name the last component. For
  // "folder.png/file" the backward scan stops at the slash and start becomes 11, so the dot in the
  // folder name is never considered.
  std::size_t start = 0;
  for (std::size_t i = name.size(); i > 0; --i) {
    if (is_path_separator(name[i - 1])) {
      start = i;
      break;
    }
  }
  const auto component = name.substr(start);
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A dot at the very end gives an empty extension rather than none: "trailing." yields "", which
  // matches no table row and so ends up like an unknown extension.
  return component.substr(dot + 1);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Compares exactly, so callers lower-case the extension first, as effective_mime_type does. The
// result points into the table, not into the argument, and so outlives a temporary passed in.
std::string_view mime_for_extension(std::string_view extension) {
  for (const auto& row : kMimeOfExtension) {
    if (row.extension == extension) return row.mime;
  }
  return {};
}

// Exact match on the bare type: upper case or a trailing "; charset=..." finds no row. Pass a type
// that effective_mime_type has already normalised.
std::string_view extension_for_mime(std::string_view mime) {
  for (const auto& row : kExtensionOfMime) {
    if (row.mime == mime) return row.extension;
  }
  return {};
}

std::string effective_mime_type(std::string_view name, std::string_view declared_mime) {
  // Without a semicolon this is npos, and substr then takes the whole declaration. "Image/PNG;
  // charset=binary" has it at 9, which leaves "Image/PNG" and then "image/png".
  const auto semicolon = declared_mime.find(';');
  const std::string declared = utf8::to_lower(utf8::trim(declared_mime.substr(0, semicolon)));
  // Wildcards and octet-stream types say too little about the content to outrank the file name, so
  // they count as a declaration only when the extension gives no answer.
  const bool specific = !declared.empty() && !declared.ends_with("/*") &&
                        declared != "application/octet-stream" && declared != "binary/octet-stream";
  if (specific) return declared;
  if (const auto extension = extension_of(name)) {
    const auto mime = mime_for_extension(utf8::to_lower(*extension));
    if (!mime.empty()) return std::string(mime);
  }
  if (!declared.empty()) return declared;
  return "application/octet-stream";
}

std::string_view asset_file_extension(std::string_view mime, std::string_view name) {
  const auto from_mime = extension_for_mime(mime);
  if (!from_mime.empty()) return from_mime;
  // Reached only for types without a table row. "application/pdf" with "cover.Jpeg" gives "jpg",
  // both JPEG spellings being folded into one, while "doc.pdf" falls through to "bin".
  const std::string lower = utf8::to_lower(name);
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "jpg";
  if (lower.ends_with(".png")) return "png";
  if (lower.ends_with(".webp")) return "webp";
  return "bin";
}

std::string_view asset_category_for(std::string_view hint, std::string_view mime) {
  const std::string type = utf8::to_lower(utf8::trim(mime));
  if (type.starts_with("image/")) return "image";
  if (type.starts_with("video/")) return "video";
  if (type.starts_with("audio/")) {
    const std::string lowered_hint = utf8::to_lower(utf8::trim(hint));
    for (const auto word : kVoiceWords) {
      if (lowered_hint.find(word) != std::string::npos) return "tts";
    }
    return "music";
  }
  return "cards";
}

std::string_view bucket_kind_for_category(std::string_view category) {
  // Returns the caller's own view for these three, so the result lives only as long as the text
  // behind the argument. "cards" and unknown names get the literal "image".
  if (category == "video" || category == "tts" || category == "music") return category;
  return "image";
}

Result<fs::path> guard_relative_asset_path(const fs::path& root, std::string_view relative) {
  // A NUL byte would cut the path short where the system reads it.
  if (relative.find('\0') != std::string_view::npos)
    return fail(std::string(kAssetPathEscapesRoot));
  // One leading separator is enough to refuse, which also covers share paths that begin with two
  // backslashes.
  if (!relative.empty() && is_path_separator(relative.front()))
    return fail(std::string(kAssetPathEscapesRoot));
  // Checked on every platform, so a stored path is judged the same wherever it is read. "C:" alone
  // and "c:x" are refused too, since both can name a drive without a following separator.
  if (relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') {
    return fail(std::string(kAssetPathEscapesRoot));
  }
  fs::path joined = root;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after a trailing separator is visited as well; it is
  // empty and adds nothing. For "./image//ab" the pieces are ".", "image", "" and "ab", of which
  // only "image" and "ab" are joined. An empty relative path returns the root itself.
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_path_separator(relative[end]))
      ++end;
    const auto component = relative.substr(start, end - start);
    // Refused even where the result would stay inside, as in "a/../b". Only a whole component
    // counts, so "a..b" passes.
    if (component == "..") return fail(std::string(kAssetPathEscapesRoot));
    if (!component.empty() && component != ".") joined /= fs::path(component);
    start = end + 1;
  }
  return joined;
}

Result<void> ensure_asset_folders(const fs::path& root) {
  std::error_code ec;
  files::create_folders(root, ec);
  if (ec) return fail(system_error(kCreateAssetRoot, root, ec));
  // Stops at the first folder that fails; those created before it stay in place.
  for (const auto category : kAssetCategories) {
    const fs::path folder = root / category;
    files::create_folders(folder, ec);
    if (ec) return fail(system_error(kCreateAssetCategoryDir, folder, ec));
  }
  return {};
}

Result<void> create_storage_layout(const fs::path& storage_root) {
  // Only the innermost folders are listed, because their parents "bucket", "assets" and "cache"
  // are created along with them. "assets/text" has no counterpart in kAssetCategories, so
  // ensure_asset_folders does not create it.
  static constexpr auto kFolders = std::to_array<std::string_view>(
      {"bucket/image", "bucket/video", "bucket/tts", "bucket/music", "bucket/text", "assets/image",
       "assets/video", "assets/tts", "assets/music", "assets/text", "assets/cards", "projects",
       "cache/thumbs", "cache/temp_media"});
  for (const auto folder : kFolders) {
    if (auto created = files::create_folders(storage_root / folder); !created) return created;
  }
  return {};
}

DirectoryUsage measure_directory_usage(const fs::path& folder) {
  DirectoryUsage usage;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return usage;
  // An explicit stack replaces recursion, so deep folder trees do not use up the call stack.
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Kept apart from ec, which controls the loop: one unreadable entry is skipped without
      // ending the listing of its folder.
      std::error_code entry_ec;
      // Asks about the entry itself rather than a link's target, so a link is neither a directory
      // nor a regular file here. This also keeps a link that points back to a parent from causing
      // an endless walk.
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        if (files::is_temporary_name(it->path().filename().string())) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        // Compares against the room left, because the sum itself could wrap. With bytes at kMax -
        // 10 and a size of 25, 25 > 10 holds and the total is pinned at kMax.
        usage.bytes = size > kMax - usage.bytes ? kMax : usage.bytes + size;
        if (usage.files < kMax) ++usage.files;
      }
    }
  }
  return usage;
}

}  // namespace pelm::assets
