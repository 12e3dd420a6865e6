#include "json/file.hpp"

#include "base/files.hpp"

namespace pelm::json {

Result<void> write_pretty_file(const std::filesystem::path& target, const Value& value) {
  return files::write_file_atomic(target, write_pretty(value));
}

Result<void> write_pretty_file(const std::filesystem::path& target, const OrderedValue& value) {
  return files::write_file_atomic(target, write_pretty(value));
}

}  // namespace pelm::json
