#include "platform/gtk/icon_pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/web_application.hpp"

namespace pelm::platform::gtk {
namespace {

TEST(IconPixbuf, KeepsTheRgbaPixelsOfAWellFormedIcon) {
  // Two pixels side by side: opaque red, then half-transparent blue.
  const RgbaIcon icon{2, 1, std::string("\xff\x00\x00\xff\x00\x00\xff\x80", 8)};
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 1);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), 8), icon.pixels);
  g_object_unref(pixbuf);
}

TEST(IconPixbuf, AnIconWhoseSizesAndPixelsDisagreeGivesNone) {
  const RgbaIcon cases[] = {
      {2, 2, std::string(15, '\x7f')},
      {2, 2, std::string(17, '\x7f')},
      {0, 0, ""},
      {-1, -4, std::string(4, '\x7f')},
  };
  for (const auto& icon : cases) {
    SCOPED_TRACE(std::to_string(icon.width) + "x" + std::to_string(icon.height) + " " +
                 std::to_string(icon.pixels.size()));
    EXPECT_EQ(pixbuf_of(icon), nullptr);
  }
}

}  // namespace
}  // namespace pelm::platform::gtk
