#pragma once
// Width and height of PNG, JPEG and WebP files, read from their headers alone.
//
// Thread safety: plain functions and values.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelm::assets {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size of the image in `file`, recognised by its first bytes (PNG signature and IHDR,
// RIFF/WEBP through libwebp, JPEG through libjpeg-turbo's header read). None for any other
// format, an unreadable file or a damaged header; pixels are never decoded.
std::optional<ImageSize> read_image_size(const std::filesystem::path& file);

}  // namespace pelm::assets
