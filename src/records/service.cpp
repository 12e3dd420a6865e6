/*
 * Gives the records plain functions over the json codec templates, in three groups. The encode
 * functions return JSON values, the write functions return indented text, and the decode functions
 * take either a parsed value or raw text and return the record or an error.
 */
#include "records/service.hpp"

namespace pelm::records {

// Walks the table of kinds and texts until the kind matches: UserToken passes the api-key row and
// returns user-token from the next.
std::string_view credential_kind_text(CredentialKind kind) {
  for (const auto& [value, text] : json::EnumTexts<CredentialKind>::kTexts) {
    if (value == kind) return text;
  }
  // Reached for a value that has no row, such as an integer cast to the enum.
  // CredentialKind::Unknown has its own row and returns from the loop with the same text.
  return "unknown";
}

Value encode_credential_kind(CredentialKind kind) {
  return json::encode(kind);
}
Value encode_pelm_session_state(const PelmSessionState& state) {
  return json::encode(state);
}
Value encode_pelm_model(const PelmModel& model) {
  return json::encode(model);
}
Value encode_pelm_model_contract(const PelmModelContract& contract) {
  return json::encode(contract);
}
Value encode_pelm_operation(const PelmOperation& operation) {
  return json::encode(operation);
}
Value encode_pelm_async_status(const PelmAsyncStatus& status) {
  return json::encode(status);
}
Value encode_pelm_invoke_result(const PelmInvokeResult& result) {
  return json::encode(result);
}
Value encode_pelm_invoke_progress(const PelmInvokeProgress& progress) {
  return json::encode(progress);
}
Value encode_pelm_model_metadata_bundle(const PelmModelMetadataBundle& bundle) {
  return json::encode(bundle);
}
Value encode_installed_package(const InstalledPackage& package) {
  return json::encode(package);
}
Value encode_local_agent_detection_record(const LocalAgentDetectionRecord& record) {
  return json::encode(record);
}
Value encode_local_agent_detection_records(const std::vector<LocalAgentDetectionRecord>& records) {
  return json::encode(records);
}
Value encode_local_agent_model_record(const LocalAgentModelRecord& record) {
  return json::encode(record);
}

std::string write_pelm_session_state_json(const PelmSessionState& state) {
  // encode_ordered keeps the members in declared order where encode sorts them, so reordering a
  // record's json_fields changes this text.
  return json::write_pretty(json::encode_ordered(state));
}

std::string write_registry_state_json(const RegistryState& registry) {
  return json::write_pretty(json::encode_ordered(registry));
}

// Errors from a parsed value name the problem without a position, unlike those of the two text
// decoders at the end.
Result<CredentialKind> decode_credential_kind(const Value& value) {
  return json::decode<CredentialKind>(value);
}
Result<PelmModelMetadataBundle> decode_pelm_model_metadata_bundle(const Value& value) {
  return json::decode<PelmModelMetadataBundle>(value);
}
Result<AutomationConfiguration> decode_automation_configuration(const Value& value) {
  return json::decode<AutomationConfiguration>(value);
}
Result<PelmMediaInput> decode_pelm_media_input(const Value& value) {
  return json::decode<PelmMediaInput>(value);
}
Result<std::vector<PelmMediaInput>> decode_pelm_media_inputs(const Value& value) {
  return json::decode<std::vector<PelmMediaInput>>(value);
}

Result<PelmSessionState> decode_pelm_session_state_json(std::string_view text) {
  return json::decode_text<PelmSessionState>(text);
}
// Text without the logs member, for example, fails with a missing field error that gives the line
// and column where reading stopped.
Result<RegistryState> decode_registry_state_json(std::string_view text) {
  return json::decode_text<RegistryState>(text);
}

}  // namespace pelm::records
