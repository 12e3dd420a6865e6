#pragma once
// An RgbaIcon as a GdkPixbuf, for window and tray icons, and as a PNG file. Kept apart so that the
// public headers stay free of GDK. Pure: may be called from any thread.

#include <filesystem>

#include "base/error.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace pelm::platform::gtk {

struct RgbaIcon;

// A new pixbuf holding a copy of `icon`'s pixels; null when its sizes and pixels disagree.
GdkPixbuf* pixbuf_of(const RgbaIcon& icon);

// Writes `icon` as a PNG file (atomically), creating its folder. Fails with "icon_invalid" when
// its sizes and pixels disagree, "icon_encode_failed" or the file writer's errors.
Result<void> save_icon_png(const RgbaIcon& icon, const std::filesystem::path& file);

}  // namespace pelm::platform::gtk
