#pragma once
// Records that carry projects, workspace state, generation inputs and slots, assets and
// scene-persistence batches between the workspace store and its callers, and the three
// records of the command road (desktop_invoke's argument, the router's request and the
// control API's error answer).
//
// Member tables are in declaration order; `json::encode` writes name order (command
// answers), `json::encode_ordered` declaration order (text written straight out).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"

namespace pelm::records {

using json::Value;

// ---------------------------------------------------------------------------------------------
// The command road

// The argument `request` of desktop_invoke.
struct DesktopCommandRequest {
  std::string command;
  Value payload;  // null when absent

  static constexpr std::string_view kJsonName = "DesktopCommandRequest";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("command", &DesktopCommandRequest::command),
        field("payload", &DesktopCommandRequest::payload, Read::Default),
    };
  }
};

// The service router's request; also the body of the control API's command and stream routes.
struct DesktopIpcRequest {
  std::string command;
  Value payload;  // null when absent

  static constexpr std::string_view kJsonName = "DesktopIpcRequest";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("command", &DesktopIpcRequest::command),
        field("payload", &DesktopIpcRequest::payload, Read::Default),
    };
  }
};

inline constexpr std::string_view kControlApiVersion = "pelm.control-api.v1";

struct ControlApiErrorDetail {
  std::string code;  // snake_case error code
  std::string message;

  static constexpr std::string_view kJsonName = "ControlApiErrorDetail";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("code", &ControlApiErrorDetail::code),
        field("message", &ControlApiErrorDetail::message),
    };
  }
};

// The control API's error answer.
struct ControlApiErrorBody {
  std::string api_version{kControlApiVersion};
  ControlApiErrorDetail error;

  static constexpr std::string_view kJsonName = "ControlApiErrorBody";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("apiVersion", &ControlApiErrorBody::api_version),
        field("error", &ControlApiErrorBody::error),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Projects and workspace state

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

// ---------------------------------------------------------------------------------------------
// Generation inputs and slots

struct GenerationInputRecord {
  std::string id;
  std::string project_id;
  std::string scene_id;
  std::string node_id;
  Value input;               // what was requested for the node
  std::string requested_at;  // stored unchanged

  static constexpr std::string_view kJsonName = "GenerationInputRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &GenerationInputRecord::id),
        field("projectId", &GenerationInputRecord::project_id),
        field("sceneId", &GenerationInputRecord::scene_id),
        field("nodeId", &GenerationInputRecord::node_id),
        field("input", &GenerationInputRecord::input),
        field("requestedAt", &GenerationInputRecord::requested_at),
    };
  }
};

struct GenerationInputQuery {
  std::string project_id;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view kJsonName = "GenerationInputQuery";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("projectId", &GenerationInputQuery::project_id),
        field("nodeId", &GenerationInputQuery::node_id, Read::Optional),
        field("limit", &GenerationInputQuery::limit, Read::Optional),
    };
  }
};

struct GenerationSlotRecord {
  std::string id;
  std::string project_id;
  std::string definition_id;
  std::string instance_key;
  std::int64_t revision = 0;
  std::string edit_status;
  std::string readiness_status;
  std::string capability;
  Value object_binding;
  Value input;
  Value prompt;
  Value references;
  std::optional<Value> current_result;  // written as null when the slot has no result
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kJsonName = "GenerationSlotRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &GenerationSlotRecord::id),
        field("projectId", &GenerationSlotRecord::project_id),
        field("definitionId", &GenerationSlotRecord::definition_id),
        field("instanceKey", &GenerationSlotRecord::instance_key),
        field("revision", &GenerationSlotRecord::revision),
        field("editStatus", &GenerationSlotRecord::edit_status),
        field("readinessStatus", &GenerationSlotRecord::readiness_status),
        field("capability", &GenerationSlotRecord::capability),
        field("objectBinding", &GenerationSlotRecord::object_binding),
        field("input", &GenerationSlotRecord::input),
        field("prompt", &GenerationSlotRecord::prompt),
        field("references", &GenerationSlotRecord::references),
        field("currentResult", &GenerationSlotRecord::current_result, Read::Optional),
        field("createdAt", &GenerationSlotRecord::created_at),
        field("updatedAt", &GenerationSlotRecord::updated_at),
    };
  }
};

struct GenerationSlotSave {
  std::optional<std::string> id;  // the id for a new slot
  std::string project_id;
  std::string definition_id;
  std::string instance_key;
  std::optional<std::int64_t> base_revision;
  std::string capability;
  Value object_binding;
  Value input;
  Value prompt;
  Value references;
  std::string readiness_status;

  static constexpr std::string_view kJsonName = "GenerationSlotSave";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &GenerationSlotSave::id, Read::Optional),
        field("projectId", &GenerationSlotSave::project_id),
        field("definitionId", &GenerationSlotSave::definition_id),
        field("instanceKey", &GenerationSlotSave::instance_key),
        field("baseRevision", &GenerationSlotSave::base_revision, Read::Optional),
        field("capability", &GenerationSlotSave::capability),
        field("objectBinding", &GenerationSlotSave::object_binding),
        field("input", &GenerationSlotSave::input),
        field("prompt", &GenerationSlotSave::prompt),
        field("references", &GenerationSlotSave::references),
        field("readinessStatus", &GenerationSlotSave::readiness_status),
    };
  }
};

struct GenerationSlotQuery {
  std::string project_id;
  std::optional<std::string> definition_id;
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view kJsonName = "GenerationSlotQuery";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("projectId", &GenerationSlotQuery::project_id),
        field("definitionId", &GenerationSlotQuery::definition_id, Read::Optional),
        field("limit", &GenerationSlotQuery::limit, Read::Optional),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Assets

// One asset of the content-addressed store.
struct AssetRecord {
  std::string id;
  std::optional<std::string> project_id;  // absent for a global asset
  std::string name;
  std::string kind;
  std::string hash;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> duration_ms;
  std::string relative_path;
  std::string created_at;

  static constexpr std::string_view kJsonName = "AssetRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &AssetRecord::id),
        field("projectId", &AssetRecord::project_id, Read::Optional, Write::OmitWhenAbsent),
        field("name", &AssetRecord::name),
        field("kind", &AssetRecord::kind),
        field("hash", &AssetRecord::hash),
        field("mime", &AssetRecord::mime),
        field("size", &AssetRecord::size),
        field("width", &AssetRecord::width, Read::Optional, Write::OmitWhenAbsent),
        field("height", &AssetRecord::height, Read::Optional, Write::OmitWhenAbsent),
        field("durationMs", &AssetRecord::duration_ms, Read::Optional, Write::OmitWhenAbsent),
        field("relativePath", &AssetRecord::relative_path),
        field("createdAt", &AssetRecord::created_at),
    };
  }
};

// The payload of assets.query; every member may be absent.
struct AssetQuery {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> query;  // a name filter
  std::optional<std::string> kind;
  std::optional<std::string> project_id;
  std::optional<std::string> scope;  // "project" or "global"; anything else selects none

  static constexpr std::string_view kJsonName = "AssetQuery";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("offset", &AssetQuery::offset, Read::Optional),
        field("limit", &AssetQuery::limit, Read::Optional),
        field("query", &AssetQuery::query, Read::Optional),
        field("kind", &AssetQuery::kind, Read::Optional),
        field("projectId", &AssetQuery::project_id, Read::Optional),
        field("scope", &AssetQuery::scope, Read::Optional),
    };
  }
};

struct AssetPage {
  std::vector<AssetRecord> items;
  std::uint64_t total = 0;  // rows matching the filters
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool has_more = false;  // offset + items.size() < total

  static constexpr std::string_view kJsonName = "AssetPage";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("items", &AssetPage::items),      field("total", &AssetPage::total),
        field("offset", &AssetPage::offset),    field("limit", &AssetPage::limit),
        field("hasMore", &AssetPage::has_more),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Scene persistence

// One recorded scene operation of a batch committed with a scene snapshot.
struct ScenePersistenceOperation {
  std::string operation_id;
  std::string scene_id;
  std::int64_t base_revision = 0;
  std::int64_t next_revision = 0;
  std::vector<Value> operations;  // the scene edits, stored unchanged
  std::string created_at;

  static constexpr std::string_view kJsonName = "ScenePersistenceOperation";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("operationId", &ScenePersistenceOperation::operation_id),
        field("sceneId", &ScenePersistenceOperation::scene_id),
        field("baseRevision", &ScenePersistenceOperation::base_revision),
        field("nextRevision", &ScenePersistenceOperation::next_revision),
        field("operations", &ScenePersistenceOperation::operations),
        field("createdAt", &ScenePersistenceOperation::created_at),
    };
  }
};

struct ScenePersistenceCommitResult {
  std::string project_id;
  std::string scene_id;
  std::int64_t snapshot_revision = 0;
  std::uint64_t inserted_operations = 0;  // operations newly stored by the batch

  static constexpr std::string_view kJsonName = "ScenePersistenceCommitResult";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("projectId", &ScenePersistenceCommitResult::project_id),
        field("sceneId", &ScenePersistenceCommitResult::scene_id),
        field("snapshotRevision", &ScenePersistenceCommitResult::snapshot_revision),
        field("insertedOperations", &ScenePersistenceCommitResult::inserted_operations),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Encoders: JSON values with members in name order. Any record encodes with json::encode; this
// is the encoder other parts of the system call by name.

Value encode_project_record(const ProjectRecord& record);

// The control API's error answer as compact text, members in declared order:
// {"apiVersion":"pelm.control-api.v1","error":{"code":...,"message":...}}
std::string write_control_api_error_body(const ControlApiErrorBody& body);
// The same for a code and a message.
std::string write_control_api_error(std::string code, std::string message);

// ---------------------------------------------------------------------------------------------
// Decoders: the record or the reader's error text. Value sources give the bare text; text
// sources add " at line L column C". Any record decodes with json::decode<T> or
// json::decode_text<T>; these are the decoders other parts of the system call by name.

Result<GenerationInputRecord> decode_generation_input_record(const Value& value);
Result<GenerationInputQuery> decode_generation_input_query(const Value& value);
Result<GenerationSlotSave> decode_generation_slot_save(const Value& value);
Result<GenerationSlotQuery> decode_generation_slot_query(const Value& value);
Result<AssetQuery> decode_asset_query(const Value& value);
// A JSON array of operations, element by element; the first failing element fails the list.
Result<std::vector<ScenePersistenceOperation>> decode_scene_persistence_operations(
    const Value& value);

}  // namespace pelm::records
