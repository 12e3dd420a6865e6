#pragma once
// The rules of the local-file asset scheme, apart from GTK: which paths may be served, how a
// Range header is read and which content type a file is served with.
//
// Every function here is pure: may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace pelm::platform::gtk {

inline constexpr std::string_view kAssetPathRejected = "asset_protocol_path_rejected";
inline constexpr std::string_view kAssetNotFound = "asset_file_not_found";
inline constexpr std::string_view kAssetNotRegularFile = "asset_not_regular_file";

// The file path named by the path of an asset URL: "asset://localhost/" followed by the file's
// absolute path percent-encoded (as encodeURIComponent writes it; "/" may also stay as it is).
// The decoded text must be an absolute path none of whose components is "..", else
// "asset_protocol_path_rejected": "asset://localhost/clip.mp4" names the relative path
// "clip.mp4" and is refused. Looks at the text only.
Result<std::filesystem::path> asset_path_from_url_path(std::string_view url_path);

// One byte range of a file, first and last byte included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
struct WholeFile {
  friend bool operator==(const WholeFile&, const WholeFile&) = default;
};
struct RangeNotSatisfiable {
  friend bool operator==(const RangeNotSatisfiable&, const RangeNotSatisfiable&) = default;
};
using RangeAnswer = std::variant<WholeFile, ByteRange, RangeNotSatisfiable>;

// What to answer for a Range header (none when the request has none) on a file of `size`
// bytes. One range of bytes is served ("bytes=a-b", "bytes=a-", "bytes=-n"); a header that is
// not of that form, or names several ranges, is ignored and the whole file is served, as HTTP
// allows; a range that starts at or beyond the end is not satisfiable.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

// The content type for a file, by its extension (ASCII letter case ignored);
// "application/octet-stream" for the others.
std::string_view content_type_for(const std::filesystem::path& path);

}  // namespace pelm::platform::gtk
