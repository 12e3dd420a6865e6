/*
 * Works out, from text and numbers alone, how a request for a local file is to be answered: which
 * path it names, which bytes it wants and which content type fits. The functions share no state
 * and open nothing, so the caller brings the file's real size. Bad input is treated in two ways: a
 * path that breaks the rules is an error, while a Range header that cannot be read falls back to
 * the whole file.
 */
#include "platform/gtk/asset_files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/ascii.hpp"
#include "base/form_urlencoded.hpp"
#include "platform/asset_path.hpp"

namespace pelm::platform::gtk {
namespace {

// Takes decimal digits only: from_chars accepts no blank or sign for an unsigned type, and the
// check of the end refuses "5x". A number too big for 64 bits gives none instead of wrapping.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::filesystem::path> asset_path_from_url_path(std::string_view url_path) {
  // The first "/" only separates the host; what follows is the file path, percent-encoded.
  std::string_view encoded = url_path;
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  // A path holds no NUL byte, escaped or not.
  auto decoded = form_urlencoded::percent_decode(encoded);
  // Checked after decoding, so that a ".." or a NUL written as escapes is caught too. The error
  // carries the path as it came, still encoded.
  if (!decoded || decoded->find('\0') != std::string::npos || !is_asset_protocol_path(*decoded))
    return fail(kAssetPathRejected, url_path);
  return std::filesystem::path(std::move(*decoded));
}

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return WholeFile{};
  std::string_view spec = *header;
  constexpr std::string_view kUnit = "bytes=";
  if (spec.size() < kUnit.size() ||
      !ascii::equals_ignoring_case(spec.substr(0, kUnit.size()), kUnit))
    return WholeFile{};
  spec.remove_prefix(kUnit.size());
  while (!spec.empty() && spec.front() == ' ')
    spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ')
    spec.remove_suffix(1);
  // Split at the first dash; a second one, as in "1-2-3", stays in the last part, where
  // parse_count refuses it.
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
    return WholeFile{};
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // A suffix: the last n bytes.
    const auto count = parse_count(last_text);
    if (!count) return WholeFile{};
    if (*count == 0 || size == 0) return RangeNotSatisfiable{};
    // A suffix longer than the file means all of it: 30 of 10 bytes gives length 10, so 0 to 9.
    const std::uint64_t length = std::min(*count, size);
    return ByteRange{size - length, size - 1};
  }
  const auto first = parse_count(first_text);
  if (!first) return WholeFile{};
  // Zero for an empty file only keeps size - 1 from wrapping; the check of first against size
  // refuses that range anyway.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_count(last_text);
    // Compared before the end is cut to the file, so "10-20" on 10 bytes counts as well formed and
    // is then not satisfiable.
    if (!given || *given < *first) return WholeFile{};
    last = std::min(*given, last);
  }
  if (*first >= size) return RangeNotSatisfiable{};
  return ByteRange{*first, last};
}

std::string_view content_type_for(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".bmp", "image/bmp"},
      {".avif", "image/avif"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
      {".obj", "model/obj"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
  }};
  const std::string extension = ascii::to_lower(path.extension().string());
  for (const auto& [ending, type] : kTypes) {
    if (extension == ending) return type;
  }
  return "application/octet-stream";
}

}  // namespace pelm::platform::gtk
