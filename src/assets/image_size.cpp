#include "assets/image_size.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <webp/decode.h>

namespace pelm::assets {
namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// The first bytes handed to the PNG and WebP readers. A WebP file with a VP8X header may carry
// metadata chunks before its frame; the canvas size of the VP8X header serves when they do not
// fit.
constexpr std::size_t kHeadBytes = 64 * 1024;

std::uint32_t big_endian_32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The PNG signature, then the first chunk: length 13, "IHDR", width, height.
std::optional<ImageSize> png_size(const unsigned char* head, std::size_t size) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 24 || std::memcmp(head, kSignature, 8) != 0) return std::nullopt;
  if (big_endian_32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return std::nullopt;
  const ImageSize out{big_endian_32(head + 16), big_endian_32(head + 20)};
  if (out.width == 0 || out.height == 0) return std::nullopt;
  return out;
}

std::optional<ImageSize> webp_size(const unsigned char* head, std::size_t size) {
  if (size < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) {
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  if (WebPGetInfo(head, size, &width, &height) != 0 && width > 0 && height > 0) {
    return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  // VP8X: flags (4 bytes), then canvas width - 1 and height - 1, 24 bits each, little-endian.
  if (size >= 30 && std::memcmp(head + 12, "VP8X", 4) == 0) {
    const auto le24 = [](const unsigned char* p) {
      return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    };
    return ImageSize{le24(head + 24) + 1, le24(head + 27) + 1};
  }
  return std::nullopt;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// Reads the markers up to the first frame header. Only C objects live in this frame, so the
// long jump of an error skips no destructor.
bool jpeg_size(std::FILE* file, ImageSize& out) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.output_message = jpeg_quiet;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && info.image_width > 0 &&
                  info.image_height > 0;
  if (ok) out = ImageSize{info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return ok;
}

}  // namespace

std::optional<ImageSize> read_image_size(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::vector<unsigned char> buffer(kHeadBytes);
  const unsigned char* head = buffer.data();
  const std::size_t size = std::fread(buffer.data(), 1, buffer.size(), file.get());
  if (auto png = png_size(head, size)) return png;
  if (auto webp = webp_size(head, size)) return webp;
  if (size >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) {
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
    ImageSize out;
    if (jpeg_size(file.get(), out)) return out;
  }
  return std::nullopt;
}

}  // namespace pelm::assets
