#pragma once
// Projects as the workspace store keeps and lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"

namespace pelm::records {

using json::Value;

struct ProjectRecord {
  std::string id;
  std::string name;
  std::int64_t schema_version = 0;
  std::int64_t revision = 0;
  Value document;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kJsonName = "ProjectRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &ProjectRecord::id),
        field("name", &ProjectRecord::name),
        field("schemaVersion", &ProjectRecord::schema_version),
        field("revision", &ProjectRecord::revision),
        field("document", &ProjectRecord::document),
        field("createdAt", &ProjectRecord::created_at),
        field("updatedAt", &ProjectRecord::updated_at),
    };
  }
};

// A project without its document.
struct ProjectSummaryRecord {
  std::string id;
  std::string name;
  std::int64_t schema_version = 0;
  std::int64_t revision = 0;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kJsonName = "ProjectSummaryRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &ProjectSummaryRecord::id),
        field("name", &ProjectSummaryRecord::name),
        field("schemaVersion", &ProjectSummaryRecord::schema_version),
        field("revision", &ProjectSummaryRecord::revision),
        field("createdAt", &ProjectSummaryRecord::created_at),
        field("updatedAt", &ProjectSummaryRecord::updated_at),
    };
  }
};

// Encoders: JSON values with members in name order, or the text named. Any record encodes with
// json::encode (json/decode.hpp); these compile the codec once, here, for the other parts of
// the system.

Value encode_project_record(const ProjectRecord& record);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const ProjectRecord& record);
Value encode(const std::vector<ProjectRecord>& list);
Value encode(const std::vector<ProjectSummaryRecord>& list);

}  // namespace pelm::records
