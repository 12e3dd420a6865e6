/*
 * Describes two plain records to the JSON codec: each keeps its data in public members and lists
 * them in json_fields, a tuple pairing a JSON name with a member pointer. The codec works from
 * that tuple, so a member left out of it has no place in the JSON. Model records nest in the
 * detection record's list and are encoded through their own tuple.
 */
#pragma once
// The local command-line agents as detection finds them and agents.list shows them.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/record_fields.hpp"
#include "json/value_fwd.hpp"

namespace pelm::records {

using json::Value;

// Callers may fill this by position, as in {"sonnet", "Sonnet", std::nullopt}, so the member order
// matters to them.
struct LocalAgentModelRecord {
  std::string id;
  std::string label;
  std::optional<std::string> description;

  static constexpr std::string_view kJsonName = "LocalAgentModelRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &LocalAgentModelRecord::id),
        field("label", &LocalAgentModelRecord::label),
        field("description", &LocalAgentModelRecord::description, Read::Optional,
              Write::OmitWhenAbsent),
    };
  }
};

// One local command-line agent as agents.list shows it.
struct LocalAgentDetectionRecord {
  std::string id;
  std::string label;
  bool installed = false;
  std::optional<std::string> cli_path;
  std::optional<std::string> source;
  std::optional<std::string> download_url;
  std::optional<std::string> active_model;
  // An empty list still counts as present to std::optional; leave this unset to have the member
  // left out.
  std::optional<std::vector<LocalAgentModelRecord>> models;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> wire_api;

  static constexpr std::string_view kJsonName = "LocalAgentDetectionRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    // cliPath, source and downloadUrl have no OmitWhenAbsent, so they are written as null when
    // unset; the other five optional members disappear from the output.
    return std::tuple{
        field("id", &LocalAgentDetectionRecord::id),
        field("label", &LocalAgentDetectionRecord::label),
        field("installed", &LocalAgentDetectionRecord::installed),
        field("cliPath", &LocalAgentDetectionRecord::cli_path, Read::Optional),
        field("source", &LocalAgentDetectionRecord::source, Read::Optional),
        field("downloadUrl", &LocalAgentDetectionRecord::download_url, Read::Optional),
        field("activeModel", &LocalAgentDetectionRecord::active_model, Read::Optional,
              Write::OmitWhenAbsent),
        field("models", &LocalAgentDetectionRecord::models, Read::Optional, Write::OmitWhenAbsent),
        field("baseUrl", &LocalAgentDetectionRecord::base_url, Read::Optional,
              Write::OmitWhenAbsent),
        field("apiKey", &LocalAgentDetectionRecord::api_key, Read::Optional, Write::OmitWhenAbsent),
        field("wireApi", &LocalAgentDetectionRecord::wire_api, Read::Optional,
              Write::OmitWhenAbsent),
    };
  }
};

}  // namespace pelm::records
