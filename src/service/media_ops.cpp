#include "service/media_ops.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "assets/importer.hpp"
#include "assets/media_references.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "sdk/session.hpp"
#include "service/asset_operations.hpp"
#include "service/asset_store.hpp"
#include "service/runtime.hpp"
#include "store/assets.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;
namespace media = assets::media;

bool is_https_url(std::string_view text) {
  const auto parsed = net::parse_absolute_url(utf8::trim(text));
  return parsed && utf8::to_lower(parsed->scheme()) == "https";
}

// The stored file of `asset` as answers show it: its absolute path, else its relative path.
std::string local_path_of(const DesktopServiceRuntime& runtime, const records::AssetRecord& asset) {
  const auto path = assets::resolve_stored_asset_path(*runtime.asset_importer, asset.relative_path);
  return path ? utf8::decode_lossy(path->string()) : asset.relative_path;
}

media::StoredMedia stored_media_of(const DesktopServiceRuntime& runtime,
                                   const records::AssetRecord& asset) {
  return media::StoredMedia{asset.id, asset.mime, local_path_of(runtime, asset)};
}

}  // namespace

Result<records::PelmMediaInput> resolve_media_asset(const DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    records::PelmMediaInput input) {
  if (is_https_url(input.url)) {
    input.data_base64.reset();
    return input;
  }
  if (input.data_base64 || !input.asset_id) return input;

  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsRead)) return *denied;
  auto asset = store::get_asset(runtime.store, *input.asset_id);
  if (!asset) return fail_from(asset);
  if (!*asset) return fail(std::string(kMediaAssetNotFound));
  auto path = assets::resolve_stored_asset_path(*runtime.asset_importer, (*asset)->relative_path);
  if (!path) return fail_from(path);
  auto bytes = files::read_file(*path, kMaxAssetImportBytes);
  if (!bytes) return fail_from(bytes);

  input.data_base64 = base64::encode(*bytes);
  if (!input.file_name) input.file_name = (*asset)->name;
  if (!input.mime_type) input.mime_type = (*asset)->mime;
  return input;
}

Result<std::vector<records::PelmMediaInput>> resolve_media_inputs(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    std::vector<records::PelmMediaInput> inputs) {
  for (auto& input : inputs) {
    auto resolved = resolve_media_asset(runtime, client_id, std::move(input));
    if (!resolved) return fail_from(resolved);
    input = std::move(*resolved);
  }
  return inputs;
}

boost::asio::awaitable<Result<records::AssetRecord>> download_remote_asset(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    AssetsImportRemoteRequest request, assets::RemoteDownloadHooks hooks) {
  if (auto denied = capability_denial(*runtime, client_id, Capability::AssetsWrite))
    co_return *denied;
  if (!hooks.resolve_proxy) hooks.resolve_proxy = runtime->session->resolve_proxy;
  auto fetched = co_await assets::fetch_remote_media(
      *runtime->asset_importer, runtime->blocking, std::move(request.url), std::move(request.name),
      std::move(request.mime), std::move(hooks));
  if (!fetched) co_return fail_from(fetched);
  co_return co_await net::run_blocking(runtime->blocking, [&] {
    return store_asset_written(*runtime, fetched->name, fetched->body, request.project_id);
  });
}

boost::asio::awaitable<void> localize_remote_media(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, std::string kind,
    std::string model, std::optional<std::string> request_id, json::Value& value,
    assets::RemoteDownloadHooks hooks) {
  const media::KindDefaults defaults = media::media_kind_defaults(kind);
  media::NormalizationContext context{
      .kind = kind,
      .model = model,
      .request_id = request_id,
      .store_blob = [&runtime](std::string_view name, std::string_view mime,
                               std::string_view bytes) -> Result<media::StoredMedia> {
        auto stored = store_asset_bytes(*runtime, name, mime, bytes, std::nullopt);
        if (!stored) return fail_from(stored);
        return stored_media_of(*runtime, *stored);
      },
      .first_stored = std::nullopt,
      .remote_urls = {},
  };
  // Decoding and storing the blobs is blocking work: the whole walk runs on the pool.
  co_await net::run_blocking(runtime->blocking,
                             [&context, &value] { media::normalize_media_input(context, value); });

  if (!context.first_stored && !context.remote_urls.empty()) {
    AssetsImportRemoteRequest request(context.remote_urls.front());
    request.name = media::stored_media_file_name(model, request_id, defaults.extension);
    request.mime = std::string(defaults.mime);
    auto downloaded =
        co_await download_remote_asset(runtime, client_id, std::move(request), std::move(hooks));
    if (downloaded) {
      context.first_stored = co_await net::run_blocking(
          runtime->blocking, [&] { return stored_media_of(*runtime, *downloaded); });
    }
  }

  if (!value.is_object()) co_return;
  if (!context.remote_urls.empty()) {
    const std::string& remote = context.remote_urls.front();
    value["url"] = remote;
    value["mediaUrl"] = remote;
    value["remoteUrl"] = remote;
  }
  if (context.first_stored) {
    const auto& stored = *context.first_stored;
    const std::string reference = media::asset_reference_url(stored.asset_id);
    value["assetId"] = stored.asset_id;
    value["localPath"] = stored.local_path;
    value["mime"] = stored.mime;
    value["url"] = reference;
    value["mediaUrl"] = reference;
  }
}

}  // namespace pelm::service
