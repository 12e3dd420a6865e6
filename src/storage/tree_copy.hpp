#pragma once
// Copying a folder tree into another without replacing anything already there.
//
// Thread safety: a plain function.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pelm::storage {

inline constexpr std::string_view kReadFolderFailed = "read_folder_failed";  // :<folder>

// Copies `source` into `target`: folders (not links) recursively, regular files only where the
// target has nothing of that name yet, links never. A missing source copies nothing. Fails with
// "create_folder_failed:<folder>" when a target folder cannot be created and with
// "read_folder_failed:<folder>" when a folder cannot be listed (the system's text as the
// cause); a file that fails to copy is skipped. Each file appears under its name only once
// complete. With `made`, each folder and file the copy makes is added to it (a new folder
// alone, without what the copy puts inside it), so that the copy can be taken away again.
Result<void> copy_directory_tree(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 std::vector<std::filesystem::path>* made = nullptr);

}  // namespace pelm::storage
