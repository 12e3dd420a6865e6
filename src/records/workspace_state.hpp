#pragma once
// Workspace state: revisioned key/value entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"

namespace pelm::records {

using json::Value;

// One revisioned key/value entry of workspace state.
struct WorkspaceStateRecord {
  std::string key;
  Value value;
  std::int64_t revision = 0;
  std::string updated_at;

  static constexpr std::string_view kJsonName = "WorkspaceStateRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("key", &WorkspaceStateRecord::key),
        field("value", &WorkspaceStateRecord::value),
        field("revision", &WorkspaceStateRecord::revision),
        field("updatedAt", &WorkspaceStateRecord::updated_at),
    };
  }
};

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const WorkspaceStateRecord& record);

}  // namespace pelm::records
