#pragma once
// Test helpers: a scratch folder and tiny PNG, JPEG and WebP images built on the spot.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>

#include "base/ids.hpp"
#include "base/test_folder.hpp"

namespace pelm::assets::testing {

// A fresh private folder under the system temporary folder, removed with everything in it at
// the end.
using ScratchFolder = files::TempFolder;

// The whole content of a file ("" when it cannot be read).
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file, creating its folders.
inline void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void put_big_endian_32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A PNG signature and IHDR chunk (the CRC is not checked by the size reader), then IEND.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  put_big_endian_32(out, 13);
  out += "IHDR";
  put_big_endian_32(out, width);
  put_big_endian_32(out, height);
  out += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_big_endian_32(out, 0);                      // CRC
  put_big_endian_32(out, 0);
  out += "IEND";
  put_big_endian_32(out, 0);
  return out;
}

// A grey baseline JPEG made by libjpeg-turbo.
inline std::string jpeg_bytes(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(width * 3, 128);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A WebP by libwebp: lossless (VP8L) by default, lossy with transparency (a VP8X header
// followed by ALPH and VP8 chunks) when `extended`.
inline std::string webp_bytes(int width, int height, bool extended = false) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4), 0x80);
  std::uint8_t* output = nullptr;
  std::size_t size = 0;
  if (extended) {
    for (std::size_t i = 3; i < pixels.size(); i += 8)
      pixels[i] = 0;  // some transparent pixels
    size = WebPEncodeRGBA(pixels.data(), width, height, width * 4, 80, &output);
  } else {
    size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output);
  }
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return out;
}

}  // namespace pelm::assets::testing
