#pragma once
// JSON documents written whole to files.

#include <filesystem>

#include "base/error.hpp"
#include "base/files.hpp"
#include "json/json.hpp"

namespace pelm::json {

// Writes the value as two-space indented text, atomically (see files::write_file_atomic).
Result<void> write_pretty_file(const std::filesystem::path& target, const Value& value,
                               files::Durability durability = files::Durability::kFlushed);
Result<void> write_pretty_file(const std::filesystem::path& target, const OrderedValue& value,
                               files::Durability durability = files::Durability::kFlushed);

}  // namespace pelm::json
