#pragma once
// A GIO input stream over an open file descriptor that ends after a given number of bytes:
// the body of a byte-range answer. Kept apart so that GLib's type macros stay in one file.
//
// The stream is read by one thread at a time, as GIO streams are.

#include <cstdint>

typedef struct _GInputStream GInputStream;

namespace pelm::platform::gtk {

// Takes `fd` (positioned where reading starts) and closes it with the stream. Answers a new
// reference.
GInputStream* bounded_file_stream(int fd, std::uint64_t length);

}  // namespace pelm::platform::gtk
