#pragma once
// The remote session and what it caches: the session record (also session.json), the remote
// model catalog and the model contracts, and the model metadata bundle kept in workspace state.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"

namespace pelm::records {

using json::Value;

enum class CredentialKind : std::uint8_t { ApiKey, UserToken, Unknown };

std::string_view credential_kind_text(CredentialKind kind);

inline constexpr std::string_view kPelmSessionSchemaVersion = "pelm.desktop.sdk-session.v1";
inline constexpr std::string_view kPelmModelMetadataSchemaVersion =
    "pelm.desktop.model-metadata.v1";

}  // namespace pelm::records

// CredentialKind is written as one of three texts.
namespace pelm::json {
template <>
struct EnumTexts<records::CredentialKind> {
  using Kind = records::CredentialKind;
  static constexpr std::array<std::pair<Kind, std::string_view>, 3> kTexts{{
      {Kind::ApiKey, "api-key"},
      {Kind::UserToken, "user-token"},
      {Kind::Unknown, "unknown"},
  }};
};
}  // namespace pelm::json

namespace pelm::records {

// One entry of the remote model catalog; members travel in snake_case. Members it does not
// declare are kept and written back after the declared ones.
struct PelmModel {
  std::string id;
  std::optional<std::string> object;
  std::optional<std::string> owned_by;
  std::optional<std::string> model_type;
  std::optional<std::string> display_name;
  std::optional<std::string> billing_unit;
  Value capabilities;
  std::optional<std::string> contract_url;
  Value pricing;
  Value::object_t extra;

  static constexpr std::string_view kJsonName = "PelmModel";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &PelmModel::id),
        field("object", &PelmModel::object, Read::Optional),
        field("owned_by", &PelmModel::owned_by, Read::Optional),
        field("model_type", &PelmModel::model_type, Read::Optional),
        field("display_name", &PelmModel::display_name, Read::Optional),
        field("billing_unit", &PelmModel::billing_unit, Read::Optional),
        field("capabilities", &PelmModel::capabilities, Read::Default),
        field("contract_url", &PelmModel::contract_url, Read::Optional),
        field("pricing", &PelmModel::pricing, Read::Default),
    };
  }
};

// How to poll an asynchronous operation.
struct PelmAsyncStatus {
  std::string method{"GET"};
  std::string path_template;
  std::optional<std::string> content_path_template;
  std::vector<std::string> identifier_fields;
  std::vector<std::string> status_fields;
  std::vector<std::string> progress_fields;
  std::vector<std::string> pending_states;
  std::vector<std::string> success_states;
  std::vector<std::string> failure_states;
  std::vector<std::string> final_media_fields;
  Value headers;
  Value::object_t extra;

  static constexpr std::string_view kJsonName = "PelmAsyncStatus";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("method", &PelmAsyncStatus::method, Read::Default),
        field("path_template", &PelmAsyncStatus::path_template),
        field("content_path_template", &PelmAsyncStatus::content_path_template, Read::Optional),
        field("identifier_fields", &PelmAsyncStatus::identifier_fields, Read::Default),
        field("status_fields", &PelmAsyncStatus::status_fields, Read::Default),
        field("progress_fields", &PelmAsyncStatus::progress_fields, Read::Default),
        field("pending_states", &PelmAsyncStatus::pending_states, Read::Default),
        field("success_states", &PelmAsyncStatus::success_states, Read::Default),
        field("failure_states", &PelmAsyncStatus::failure_states, Read::Default),
        field("final_media_fields", &PelmAsyncStatus::final_media_fields, Read::Default),
        field("headers", &PelmAsyncStatus::headers, Read::Default),
    };
  }
};

// One operation of a model contract.
struct PelmOperation {
  std::string operation;
  std::optional<std::string> protocol;
  std::string method{"POST"};
  std::string path;
  std::optional<std::string> execution_mode;
  bool is_default = false;  // "default"
  std::vector<std::string> input_types;
  std::vector<std::string> output_types;
  Value headers;
  Value request_schema;
  std::vector<Value> request_examples;
  Value response_schema;
  Value ui_schema;
  std::optional<PelmAsyncStatus> status;
  Value::object_t extra;

  static constexpr std::string_view kJsonName = "PelmOperation";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("operation", &PelmOperation::operation),
        field("protocol", &PelmOperation::protocol, Read::Optional),
        field("method", &PelmOperation::method, Read::Default),
        field("path", &PelmOperation::path),
        field("execution_mode", &PelmOperation::execution_mode, Read::Optional),
        field("default", &PelmOperation::is_default, Read::Default),
        field("input_types", &PelmOperation::input_types, Read::Default),
        field("output_types", &PelmOperation::output_types, Read::Default),
        field("headers", &PelmOperation::headers, Read::Default),
        field("request_schema", &PelmOperation::request_schema, Read::Default),
        field("request_examples", &PelmOperation::request_examples, Read::Default),
        field("response_schema", &PelmOperation::response_schema, Read::Default),
        field("ui_schema", &PelmOperation::ui_schema, Read::Default),
        field("status", &PelmOperation::status, Read::Optional),
    };
  }
};

// The contract of one model.
struct PelmModelContract {
  std::string id;
  std::optional<std::string> object;
  Value pricing;
  std::vector<PelmOperation> operations;
  std::optional<std::uint64_t> schema_version;
  Value version;
  std::optional<std::string> updated_at;
  Value::object_t extra;

  static constexpr std::string_view kJsonName = "PelmModelContract";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &PelmModelContract::id),
        field("object", &PelmModelContract::object, Read::Optional),
        field("pricing", &PelmModelContract::pricing, Read::Default),
        field("operations", &PelmModelContract::operations),
        field("schema_version", &PelmModelContract::schema_version, Read::Optional),
        field("version", &PelmModelContract::version, Read::Default),
        field("updated_at", &PelmModelContract::updated_at, Read::Optional),
    };
  }
};

// The remote session as stored in session.json and as shown.
struct PelmSessionState {
  std::string schema_version{kPelmSessionSchemaVersion};
  bool configured = false;
  std::string base_url;
  std::optional<CredentialKind> credential_kind;
  std::optional<std::string> credential_hint;  // the masked credential
  std::optional<Value> account;
  Value quota;
  std::vector<PelmModel> models;
  std::optional<std::string> refreshed_at;

  static constexpr std::string_view kJsonName = "PelmSessionState";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("schemaVersion", &PelmSessionState::schema_version),
        field("configured", &PelmSessionState::configured),
        field("baseUrl", &PelmSessionState::base_url),
        field("credentialKind", &PelmSessionState::credential_kind, Read::OptionalTail,
              Write::OmitWhenAbsent),
        field("credentialHint", &PelmSessionState::credential_hint, Read::OptionalTail,
              Write::OmitWhenAbsent),
        field("account", &PelmSessionState::account, Read::OptionalTail, Write::OmitWhenAbsent),
        field("quota", &PelmSessionState::quota, Read::Default),
        field("models", &PelmSessionState::models, Read::Default),
        field("refreshedAt", &PelmSessionState::refreshed_at, Read::OptionalTail,
              Write::OmitWhenAbsent),
    };
  }
};

// The model catalog together with the contracts, kept in workspace state. Copies of a bundle
// share its contracts, which are never changed once made.
struct PelmModelMetadataBundle {
  std::string schema_version{kPelmModelMetadataSchemaVersion};
  std::string base_url;
  std::optional<std::string> credential_hint;
  std::vector<PelmModel> models;
  std::map<std::string, std::shared_ptr<const PelmModelContract>> contracts;  // by model id
  std::vector<std::string> unavailable_contracts;  // models whose contract fetch failed
  std::string refreshed_at;

  static constexpr std::string_view kJsonName = "PelmModelMetadataBundle";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("schemaVersion", &PelmModelMetadataBundle::schema_version),
        field("baseUrl", &PelmModelMetadataBundle::base_url),
        field("credentialHint", &PelmModelMetadataBundle::credential_hint, Read::Optional,
              Write::OmitWhenAbsent),
        field("models", &PelmModelMetadataBundle::models),
        field("contracts", &PelmModelMetadataBundle::contracts),
        field("unavailableContracts", &PelmModelMetadataBundle::unavailable_contracts,
              Read::Default, Write::OmitWhenEmpty),
        field("refreshedAt", &PelmModelMetadataBundle::refreshed_at),
    };
  }
};

// Encoders: JSON values with members in name order, or the text named. Any record encodes with
// json::encode (json/decode.hpp); these compile the codec once, here, for the other parts of
// the system.

Value encode_pelm_model_contract(const PelmModelContract& contract);
Value encode_pelm_model_metadata_bundle(const PelmModelMetadataBundle& bundle);
// The compact text of encode_pelm_model_metadata_bundle, written straight from the record.
std::string write_pelm_model_metadata_bundle_json(const PelmModelMetadataBundle& bundle);
// Compact texts of contracts written before (each json::write_sorted of the contract it is
// keyed by), for a caller that writes each while the contract is still in the caches.
using ContractTexts = std::unordered_map<const PelmModelContract*, std::string>;
// The same text, with the contracts found in `written` copied in as they stand.
std::string write_pelm_model_metadata_bundle_json(const PelmModelMetadataBundle& bundle,
                                                  const ContractTexts& written);
// Indented text (two spaces) with the records' members in declared order; the objects inside
// JSON values, the extra members of catalog records and the map entries in name order.
std::string write_pelm_session_state_json(const PelmSessionState& state);

// Decoders: the record or the reader's error text. Value sources give the bare text; text
// sources add " at line L column C". Any record decodes with json::decode<T> or
// json::decode_text<T> (json/decode.hpp); these compile the codec once, here, for the
// other parts of the system.

Result<PelmModelMetadataBundle> decode_pelm_model_metadata_bundle(const Value& value);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const PelmSessionState& record);
Value encode(const std::vector<PelmModel>& list);
Value encode(const PelmModelContract& record);
Value encode(const PelmModelMetadataBundle& record);

}  // namespace pelm::records
