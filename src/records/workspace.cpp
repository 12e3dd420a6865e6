#include "records/workspace.hpp"

#include <utility>

namespace pelm::records {

Value encode_project_record(const ProjectRecord& record) {
  return json::encode(record);
}
Value encode_project_records(const std::vector<ProjectRecord>& records) {
  return json::encode(records);
}
Value encode_project_summary_record(const ProjectSummaryRecord& record) {
  return json::encode(record);
}
Value encode_project_summary_records(const std::vector<ProjectSummaryRecord>& records) {
  return json::encode(records);
}
Value encode_workspace_state_record(const WorkspaceStateRecord& record) {
  return json::encode(record);
}
Value encode_generation_input_record(const GenerationInputRecord& record) {
  return json::encode(record);
}
Value encode_generation_input_records(const std::vector<GenerationInputRecord>& records) {
  return json::encode(records);
}
Value encode_generation_slot_record(const GenerationSlotRecord& record) {
  return json::encode(record);
}
Value encode_generation_slot_records(const std::vector<GenerationSlotRecord>& records) {
  return json::encode(records);
}
Value encode_asset_record(const AssetRecord& record) {
  return json::encode(record);
}
Value encode_asset_records(const std::vector<AssetRecord>& records) {
  return json::encode(records);
}
Value encode_asset_page(const AssetPage& page) {
  return json::encode(page);
}
Value encode_scene_persistence_commit_result(const ScenePersistenceCommitResult& result) {
  return json::encode(result);
}

std::string write_control_api_error_body(const ControlApiErrorBody& body) {
  return json::write(json::encode_ordered(body));
}

std::string write_control_api_error(std::string code, std::string message) {
  ControlApiErrorBody body;
  body.error.code = std::move(code);
  body.error.message = std::move(message);
  return write_control_api_error_body(body);
}

Result<DesktopCommandRequest> decode_desktop_command_request(const Value& value) {
  return json::decode<DesktopCommandRequest>(value);
}
Result<DesktopIpcRequest> decode_desktop_ipc_request(const Value& value) {
  return json::decode<DesktopIpcRequest>(value);
}
Result<DesktopIpcRequest> decode_desktop_ipc_request_text(std::string_view text) {
  return json::decode_text<DesktopIpcRequest>(text);
}

Result<GenerationInputRecord> decode_generation_input_record(const Value& value) {
  return json::decode<GenerationInputRecord>(value);
}
Result<GenerationInputQuery> decode_generation_input_query(const Value& value) {
  return json::decode<GenerationInputQuery>(value);
}
Result<GenerationSlotSave> decode_generation_slot_save(const Value& value) {
  return json::decode<GenerationSlotSave>(value);
}
Result<GenerationSlotQuery> decode_generation_slot_query(const Value& value) {
  return json::decode<GenerationSlotQuery>(value);
}
Result<AssetQuery> decode_asset_query(const Value& value) {
  return json::decode<AssetQuery>(value);
}
Result<std::vector<ScenePersistenceOperation>> decode_scene_persistence_operations(
    const Value& value) {
  return json::decode<std::vector<ScenePersistenceOperation>>(value);
}

}  // namespace pelm::records
