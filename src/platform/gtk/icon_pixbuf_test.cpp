/*
 * Checks icon conversion by reading the results back through GdkPixbuf. The same two-pixel icon is
 * compared byte for byte in memory and after a PNG round trip, which shows that channel order and
 * alpha survive. Malformed icons must give null in memory and an error without a file on disk.
 */
#include "platform/gtk/icon_pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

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
  // For 2x2 the right size is 16 bytes, so 15 and 17 miss by one either way. The empty 0x0 icon
  // agrees in size and is refused only for not being positive.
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

TEST(IconPixbuf, SavesAPngFileInAFolderItMakes) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("pelm-icon-" + std::to_string(::getpid()));
  const std::filesystem::path file = root / "icons/hicolor/2x1/apps/app.png";
  const RgbaIcon icon{2, 1, std::string("\xff\x00\x00\xff\x00\x00\xff\x80", 8)};
  ASSERT_TRUE(save_icon_png(icon, file));
  GdkPixbuf* read = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(read), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(read)), 8),
            icon.pixels);
  g_object_unref(read);
  // One byte where 16 are needed: this fails before any file work, so bad.png never appears.
  auto invalid = save_icon_png(RgbaIcon{2, 2, "x"}, root / "bad.png");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "icon_invalid");
  EXPECT_FALSE(std::filesystem::exists(root / "bad.png"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pelm::platform::gtk
