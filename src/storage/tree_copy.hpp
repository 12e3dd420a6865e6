#pragma once
// Copying a folder tree into another without replacing anything already there.

#include <filesystem>

#include "base/error.hpp"

namespace pelm::storage {

// Copies `source` into `target`: folders (not links) recursively, regular files only where the
// target has nothing of that name yet, links never. A missing source copies nothing. Fails with
// the file-system error's text when the target cannot be created or a folder cannot be listed;
// a file that fails to copy is skipped. Each file appears under its name only once complete.
Result<void> copy_directory_tree(const std::filesystem::path& source,
                                 const std::filesystem::path& target);

}  // namespace pelm::storage
