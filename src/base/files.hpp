#pragma once
// Whole-file writes that are atomic (readers see the old content or the new, never a part) and
// bounded whole-file reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::files {

// Writes `bytes` to a new temporary file beside `target` (".<name>.tmp-<random>", created
// exclusively with the target's current permission bits, or 0644 less the umask for a new
// file), flushes it to disk, then renames it over `target`. On any failure the temporary is
// removed and `target` is left as it was. Fails with "write_file_failed:<target>", the reason
// in the cause.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The whole content of `path`, reading at most `max_bytes` + 1 bytes. Fails with
// "file_too_large:<path>" when the file holds more than `max_bytes`, and with
// "read_file_failed:<path>" (the reason in the cause) when it cannot be read.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions. Returns 0 or
// an errno.
int write_all(int fd, std::string_view bytes);

// Flushes a folder's entries, so that a file renamed into it survives a crash. Best effort:
// some file systems refuse fsync on folders.
void sync_folder(const std::filesystem::path& folder);

}  // namespace pelm::files
