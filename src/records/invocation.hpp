#pragma once
// Model invocation: its outcome, its progress reports and its media inputs.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"
#include "records/session.hpp"

namespace pelm::records {

using json::Value;

// The outcome of one model invocation.
struct PelmInvokeResult {
  std::string model;
  std::string kind;
  PelmOperation operation;
  Value contract_version;
  Value pricing;
  Value request;
  Value response;

  static constexpr std::string_view kJsonName = "PelmInvokeResult";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("model", &PelmInvokeResult::model),
        field("kind", &PelmInvokeResult::kind),
        field("operation", &PelmInvokeResult::operation),
        field("contractVersion", &PelmInvokeResult::contract_version),
        field("pricing", &PelmInvokeResult::pricing),
        field("request", &PelmInvokeResult::request),
        field("response", &PelmInvokeResult::response),
    };
  }
};

// One progress report of an invocation. A percent that is not finite is written as null.
struct PelmInvokeProgress {
  std::string state;
  std::optional<double> progress_percent;
  std::optional<std::string> delta;

  static constexpr std::string_view kJsonName = "PelmInvokeProgress";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("state", &PelmInvokeProgress::state),
        field("progressPercent", &PelmInvokeProgress::progress_percent, Read::OptionalTail,
              Write::OmitWhenAbsent),
        field("delta", &PelmInvokeProgress::delta, Read::OptionalTail, Write::OmitWhenAbsent),
    };
  }
};

// One media input of an invocation. Four members also accept their snake_case names.
struct PelmMediaInput {
  std::string kind;
  std::string url;
  std::optional<std::string> mime_type;
  std::optional<std::string> asset_id;
  std::optional<std::string> file_name;
  std::optional<std::string> data_base64;

  static constexpr std::string_view kJsonName = "PelmMediaInput";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("kind", &PelmMediaInput::kind),
        field("url", &PelmMediaInput::url, Read::Default),
        field("mimeType", &PelmMediaInput::mime_type, Read::OptionalTail, Write::OmitWhenAbsent,
              "mime_type"),
        field("assetId", &PelmMediaInput::asset_id, Read::OptionalTail, Write::OmitWhenAbsent,
              "asset_id"),
        field("fileName", &PelmMediaInput::file_name, Read::OptionalTail, Write::OmitWhenAbsent,
              "file_name"),
        field("dataBase64", &PelmMediaInput::data_base64, Read::OptionalTail, Write::OmitWhenAbsent,
              "data_base64"),
    };
  }
};

// Encoders: JSON values with members in name order, or the text named. Any record encodes with
// json::encode (json/decode.hpp); these compile the codec once, here, for the other parts of
// the system.

Value encode_pelm_invoke_result(const PelmInvokeResult& result);

}  // namespace pelm::records
