#pragma once
// An RgbaIcon as a GdkPixbuf, for window and tray icons. Kept apart so that the public headers
// stay free of GDK. Pure: may be called from any thread.

typedef struct _GdkPixbuf GdkPixbuf;

namespace pelm::platform::gtk {

struct RgbaIcon;

// A new pixbuf holding a copy of `icon`'s pixels; null when its sizes and pixels disagree.
GdkPixbuf* pixbuf_of(const RgbaIcon& icon);

}  // namespace pelm::platform::gtk
