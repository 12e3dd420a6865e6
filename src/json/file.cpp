/*
 * Builds the whole indented text in memory first, then hands it to files::write_file_atomic and
 * returns that call's result unchanged, for sorted and ordered values alike.
 */
#include "json/file.hpp"

namespace pelm::json {

Result<void> write_pretty_file(const std::filesystem::path& target, const Value& value,
                               files::Durability durability) {
  return files::write_file_atomic(target, write_pretty(value), durability);
}

Result<void> write_pretty_file(const std::filesystem::path& target, const OrderedValue& value,
                               files::Durability durability) {
  return files::write_file_atomic(target, write_pretty(value), durability);
}

}  // namespace pelm::json
