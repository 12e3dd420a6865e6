#pragma once
// Media references around a generation: stored assets inlined into the media inputs before a
// model is invoked, inline blobs and remote media of its answer brought into the asset store
// after, and the remote download behind assets.importRemote.
//
// Thread safety: the requests and records here are plain values; a copy may be used from any
// thread, one object from one thread at a time.
// The operations may run on any thread, concurrently.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/remote_download.hpp"
#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/assets.hpp"
#include "records/invocation.hpp"
#include "service/handle.hpp"

namespace pelm::service {

inline constexpr std::string_view kMediaAssetNotFound = "pelm_media_asset_not_found";

// One media input made ready for the remote service (blocking):
// - an https `url` (trimmed) goes on as it is, without `dataBase64`;
// - an input with `dataBase64`, or without `assetId`, goes on unchanged;
// - otherwise (AssetsRead) the asset's file is read into `dataBase64`, and `fileName` and
//   `mimeType` are taken from the asset when the input has none. "pelm_media_asset_not_found",
//   "asset path escapes root", or files::read_file's error when the file cannot be read
//   ("read_file_failed:<path>", or "file_too_large:<path>" above kMaxAssetImportBytes).
Result<records::PelmMediaInput> resolve_media_asset(const DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    records::PelmMediaInput input);

// Every input through resolve_media_asset, in order; the first failure is the answer.
Result<std::vector<records::PelmMediaInput>> resolve_media_inputs(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    std::vector<records::PelmMediaInput> inputs);

// assets.importRemote. Not an aggregate on purpose, as net::Request: g++ 12 miscompiles a
// braced aggregate temporary inside a co_await expression. Build it, then await.
struct AssetsImportRemoteRequest {
  AssetsImportRemoteRequest() = default;
  explicit AssetsImportRemoteRequest(std::string url) : url(std::move(url)) {}

  std::string url{};
  std::optional<std::string> name{};
  std::optional<std::string> mime{};
  std::optional<std::string> project_id{};
};

// assets.importRemote (AssetsWrite): fetches the URL (assets::fetch_remote_media), streaming
// the body into the content-addressed store, and catalogues it under its name and MIME type
// for the project, through the session's proxy unless `hooks` give their own. The blocking
// steps run on the runtime's pool.
boost::asio::awaitable<Result<records::AssetRecord>> download_remote_asset(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    AssetsImportRemoteRequest request, assets::RemoteDownloadHooks hooks = {});

// Brings the media of a generation answer into the asset store, changing `value` in place:
// every inline blob is stored and replaced by its "pelm-asset://" reference
// (assets::media::normalize_media_input, file names from the model and request id); when none
// was stored, the first remote URL found is downloaded. An object answer then gets "url",
// "mediaUrl" and "remoteUrl" set to that remote URL, and "assetId", "localPath", "mime", "url"
// and "mediaUrl" from the first stored asset. Never fails: whatever fails is skipped, and
// `value` keeps what was done before. `value` must outlive the awaited call.
boost::asio::awaitable<void> localize_remote_media(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, std::string kind,
    std::string model, std::optional<std::string> request_id, json::Value& value,
    assets::RemoteDownloadHooks hooks = {});

}  // namespace pelm::service
