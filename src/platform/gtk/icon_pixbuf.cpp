/*
 * Turns RGBA icons into GdkPixbuf objects and PNG files. Saving goes through pixbuf_of, so both
 * share one size check; it then encodes in memory and hands the finished bytes to the atomic
 * writer.
 */
#include "platform/gtk/icon_pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <string>

#include "base/files.hpp"
#include "platform/gtk/web_application.hpp"

namespace pelm::platform::gtk {

GdkPixbuf* pixbuf_of(const RgbaIcon& icon) {
  // Four bytes a pixel: 2x1 needs 8. The sign check is needed because 0x0 with no pixels would
  // pass the size test.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  // The pixbuf keeps its own reference to the bytes.
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<void> save_icon_png(const RgbaIcon& icon, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  if (pixbuf == nullptr) return fail(std::string("icon_invalid"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    Error failed("icon_encode_failed", Error(error != nullptr ? error->message : "unknown"));
    if (error != nullptr) g_error_free(error);
    return fail(std::move(failed));
  }
  // Copied by size, as PNG data holds zero bytes; the GLib buffer is then freed before any return
  // below.
  const std::string bytes(buffer, size);
  g_free(buffer);
  if (file.has_parent_path()) {
    if (auto made = files::create_folders(file.parent_path()); !made) return made;
  }
  return files::write_file_atomic(file, bytes);
}

}  // namespace pelm::platform::gtk
