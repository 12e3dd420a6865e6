/*
 * Builds the service configuration in layers. load_desktop_service_config settles the data
 * directory first, from the variable or else from the application data folder.
 * build_desktop_service_config then takes a full set of defaults from resolve_storage_paths and
 * lays the environment's values over them. The storage root read from disk reaches only the asset
 * folder. A bad storage file falls back silently to the data directory, while an unusable data
 * directory or control API setting ends the build with an error.
 */
#include "service/config.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "service/base_url.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;

// A storage configuration is a few lines; anything far larger is not one.
constexpr std::size_t kMaxStorageConfigBytes = 1 << 20;

}  // namespace

fs::path read_configured_storage_root(const fs::path& data_dir) {
  const auto text = files::read_file(data_dir / "storage-config.json", kMaxStorageConfigBytes);
  if (!text) return data_dir;
  const auto document = json::parse(*text);
  if (!document || !document->is_object()) return data_dir;
  const auto member = document->find("storageRoot");
  if (member == document->end() || !member->is_string()) return data_dir;
  const auto& root = member->get_ref<const std::string&>();
  // A NUL would cut the path short where the system reads it: no usable root.
  if (utf8::is_blank(root) || root.find('\0') != std::string::npos) return data_dir;
  // A relative root is not joined to the data directory: "media" stays "media", and the asset
  // folder becomes "media/assets".
  return fs::path(std::string(utf8::trim(root)));
}

DesktopServiceConfig resolve_storage_paths(const fs::path& data_dir,
                                           const env::Environment& environment) {
  DesktopServiceConfig config;
  config.data_dir = data_dir;
  config.database_path = data_dir / "workspace.sqlite3";
  config.asset_root = read_configured_storage_root(data_dir) / "assets";
  config.package_registry_path = data_dir / "packages" / "registry.json";
  config.sdk_dir = data_dir / "pelm-sdk";
  config.service_base_url = sdk_base_url(environment);
  config.inference_gateway_url = std::string(kDefaultInferenceGatewayUrl);
  // Drawn anew on each call, so the id changes from build to build unless PELM_DEVICE_ID replaces
  // it.
  config.device_id = "desktop_" + ids::uuid_v4_hex();
  config.control_api = control_api::default_control_api_config();
  return config;
}

Result<DesktopServiceConfig> build_desktop_service_config(const fs::path& data_dir,
                                                          const env::Environment& environment) {
  DesktopServiceConfig config = resolve_storage_paths(data_dir, environment);
  // Being set is enough here: an empty value replaces the default gateway with an empty string.
  // The sync endpoint below differs, since a blank one is ignored.
  if (auto url = environment.get("PELM_INFERENCE_GATEWAY_URL")) {
    config.inference_gateway_url = std::move(*url);
  }
  if (auto endpoint = environment.get("PELM_SYNC_ENDPOINT");
      endpoint && !utf8::is_blank(*endpoint)) {
    config.sync_endpoint = std::move(*endpoint);
  }
  if (auto authorization = environment.get("PELM_SYNC_AUTHORIZATION")) {
    config.sync_headers["authorization"] = std::move(*authorization);
  }
  if (auto api_key = environment.get("PELM_SYNC_API_KEY")) {
    config.sync_headers["x-api-key"] = std::move(*api_key);
  }
  if (auto device_id = environment.get("PELM_DEVICE_ID")) config.device_id = std::move(*device_id);

  auto control_api = control_api::load_control_api_config(environment);
  if (!control_api) return fail_from(control_api);
  config.control_api = std::move(*control_api);
  return config;
}

Result<std::optional<fs::path>> configured_data_dir(const env::Environment& environment) {
  auto configured = environment.get(kDataDirVariable);
  // Success holding no path means "not configured", which the caller must keep apart from a
  // failure.
  if (!configured || configured->empty()) return std::optional<fs::path>();
  // Every path stored under the data directory derives from it, and the pages are given only
  // absolute paths: a relative value is fixed against the working folder now, once.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(std::move(*configured)), ec);
  if (ec) return fail(system_error(kDataDirectoryUnavailable, "", ec));
  absolute = absolute.lexically_normal();
  // Normalising "/srv/pelm/" keeps the final separator and so leaves no file name; the parent path
  // is then "/srv/pelm". The root "/" has no relative part and stays whole.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return std::optional<fs::path>(std::move(absolute));
}

Result<DesktopServiceConfig> load_desktop_service_config(const env::Environment& environment,
                                                         const platform::AppFolders& folders) {
  auto configured = configured_data_dir(environment);
  if (!configured) return fail_from(configured);
  fs::path data_dir;
  // The outer result has passed by now; this tests the optional inside it. The application folder
  // is asked for only when that is empty.
  if (*configured) {
    data_dir = std::move(**configured);
  } else if (auto local = folders.local_app_data()) {
    data_dir = *local / "Pelm";
  } else {
    return fail(std::string(kDataDirectoryUnavailable));
  }
  return build_desktop_service_config(data_dir, environment);
}

}  // namespace pelm::service
