#pragma once
// The installed packages and the package registry document (packages/registry.json).

#include <map>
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

// One installed package.
struct InstalledPackage {
  std::string id;
  std::string current_version;
  std::vector<std::string> versions;  // every version installed
  Value manifest;
  std::string state;  // "installed", "enabled" or "disabled"
  bool enabled = false;
  bool built_in = false;
  std::string installed_at;
  std::string updated_at;
  Value source;
  std::vector<std::string> granted_permissions;
  std::optional<std::string> failure_reason;

  static constexpr std::string_view kJsonName = "InstalledPackage";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &InstalledPackage::id),
        field("currentVersion", &InstalledPackage::current_version),
        field("versions", &InstalledPackage::versions),
        field("manifest", &InstalledPackage::manifest),
        field("state", &InstalledPackage::state),
        field("enabled", &InstalledPackage::enabled),
        field("builtIn", &InstalledPackage::built_in),
        field("installedAt", &InstalledPackage::installed_at),
        field("updatedAt", &InstalledPackage::updated_at),
        field("source", &InstalledPackage::source),
        field("grantedPermissions", &InstalledPackage::granted_permissions),
        field("failureReason", &InstalledPackage::failure_reason, Read::Optional,
              Write::OmitWhenAbsent),
    };
  }
};

// The package registry document, packages/registry.json. Maps are keyed by package id.
struct RegistryState {
  std::map<std::string, InstalledPackage> packages;
  std::map<std::string, Value> configurations;
  std::map<std::string, std::vector<std::string>> logs;

  static constexpr std::string_view kJsonName = "RegistryState";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("packages", &RegistryState::packages),
        field("configurations", &RegistryState::configurations),
        field("logs", &RegistryState::logs),
    };
  }
};

// Encoders: JSON values with members in name order, or the text named. Any record encodes with
// json::encode (json/decode.hpp); these compile the codec once, here, for the other parts of
// the system.

// Indented text (two spaces) with the records' members in declared order; the objects inside
// JSON values, the extra members of catalog records and the map entries in name order.
std::string write_registry_state_json(const RegistryState& registry);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const InstalledPackage& record);

}  // namespace pelm::records
