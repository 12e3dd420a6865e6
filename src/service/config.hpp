#pragma once
// The service configuration: paths derived from the data directory (and the storage root that
// "storage-config.json" may name), and the gateway, sync, device and control API settings of
// the environment.
//
// Thread safety: the configuration is a plain value.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"
#include "control_api_config/config.hpp"
#include "platform/app_folders.hpp"

namespace pelm::service {

inline constexpr std::string_view kDefaultInferenceGatewayUrl = "http://127.0.0.1:4816/";

struct DesktopServiceConfig {
  std::filesystem::path data_dir;               // the folder everything below derives from
  std::filesystem::path database_path;          // <data>/workspace.sqlite3
  std::filesystem::path asset_root;             // <storage root>/assets
  std::filesystem::path package_registry_path;  // <data>/packages/registry.json
  std::filesystem::path sdk_dir;                // <data>/pelm-sdk
  std::string service_base_url;
  std::string inference_gateway_url;
  std::string device_id;  // "desktop_" + 32 hex digits unless PELM_DEVICE_ID is set
  control_api::ControlApiConfig control_api;
  std::optional<std::string> sync_endpoint;
  std::map<std::string, std::string> sync_headers;  // "authorization", "x-api-key"
};

// The storage root: the trimmed "storageRoot" text of <data>/storage-config.json when the file
// reads, parses and holds a non-blank text there; the data directory in every other case.
std::filesystem::path read_configured_storage_root(const std::filesystem::path& data_dir);

// Every member from its default: the paths, the base URL (sdk_base_url), the default gateway
// URL, a fresh device id, the default control API settings, no sync. Cannot fail.
DesktopServiceConfig resolve_storage_paths(const std::filesystem::path& data_dir,
                                           const env::Environment& environment);

// The defaults with the environment's overrides: PELM_INFERENCE_GATEWAY_URL,
// PELM_SYNC_ENDPOINT (when not blank), PELM_SYNC_AUTHORIZATION, PELM_SYNC_API_KEY,
// PELM_DEVICE_ID (all taken unchanged), then the control API settings, whose error is the
// only failure.
Result<DesktopServiceConfig> build_desktop_service_config(const std::filesystem::path& data_dir,
                                                          const env::Environment& environment);

// The variable that moves the data directory.
inline constexpr std::string_view kDataDirVariable = "PELM_DATA_DIR";
inline constexpr std::string_view kDataDirectoryUnavailable = "pelm_data_directory_unavailable";

// The data directory that PELM_DATA_DIR names: none when the variable is unset or empty;
// otherwise its value as it stands (not trimmed) made absolute against the working folder and
// lexically normal ("." and ".." resolved as text), without a trailing separator. Fails with
// "pelm_data_directory_unavailable" (the system error as its cause) when the working folder
// cannot be read.
Result<std::optional<std::filesystem::path>> configured_data_dir(
    const env::Environment& environment);

// The data directory is configured_data_dir when it names one, else the local application data
// folder joined with "Pelm"; "pelm_data_directory_unavailable" when neither is known.
Result<DesktopServiceConfig> load_desktop_service_config(const env::Environment& environment,
                                                         const platform::AppFolders& folders);

}  // namespace pelm::service
