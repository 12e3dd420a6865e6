#include "platform/gtk/icon_pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>

#include "platform/gtk/web_application.hpp"

namespace pelm::platform::gtk {

GdkPixbuf* pixbuf_of(const RgbaIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace pelm::platform::gtk
