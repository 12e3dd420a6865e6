/*
 * Checks typed arguments, packs them into a request and runs the matching service or storage
 * operation on the runtime's blocking pool. Most entries are plain functions that check at call
 * time and hand an owning closure to run_when. The entries around a scene save are coroutines
 * instead, so that their closures can work by reference on what the coroutine frame or the caller
 * holds. save_scene_project_document comes first, then either commit_saved_scene or, when no
 * commit follows, write_saved_project_files.
 */
#include "router/typed_requests.hpp"

#include <type_traits>
#include <utility>

#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "net/runtime.hpp"
#include "router/router.hpp"
#include "service/asset_operations.hpp"
#include "service/runtime.hpp"
#include "storage/workspace_state_ops.hpp"

namespace pelm::router {
namespace {

// `operation` on the runtime's blocking pool once the requirement holds, as a row runs it once
// its reads succeeded. The operation owns what it works with.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_when(Result<void> required,
                                                          net::BlockingPool& pool, F operation) {
  // The check was made when the entry was called, but its failure comes out here, once the caller
  // awaits; the operation is then dropped unrun.
  if (!required) co_return fail_from(required);
  // The calling entries have returned by now and their parameters are gone, so the closure must
  // hold its request and handle by value.
  co_return co_await net::run_blocking(pool, std::move(operation));
}

}  // namespace

boost::asio::awaitable<Result<records::ResolvedAssetPath>> resolve_asset_path(
    service::DesktopServiceHandle handle, std::string asset_id) {
  // Checked in a statement of its own, before the capture below moves the id away; within one
  // argument list the order of check and move would be unspecified.
  auto required = ipc_require_text("assetId", asset_id);
  return run_when(std::move(required), handle.runtime->blocking,
                  [handle, request = service::AssetRequest{std::move(asset_id)}] {
                    return service::assets_resolve_path(*handle.runtime, handle.client_id, request);
                  });
}

boost::asio::awaitable<Result<std::optional<records::ProjectRecord>>> get_project(
    service::DesktopServiceHandle handle, std::string project_id) {
  auto required = ipc_require_text("projectId", project_id);
  return run_when(std::move(required), handle.runtime->blocking,
                  [handle, request = service::ProjectRequest{std::move(project_id)}] {
                    return service::projects_get(*handle.runtime, handle.client_id, request);
                  });
}

boost::asio::awaitable<Result<std::optional<store::ProjectText>>> get_project_text(
    service::DesktopServiceHandle handle, std::string project_id) {
  auto required = ipc_require_text("projectId", project_id);
  return run_when(std::move(required), handle.runtime->blocking,
                  [handle, request = service::ProjectRequest{std::move(project_id)}] {
                    return service::projects_get_text(*handle.runtime, handle.client_id, request);
                  });
}

boost::asio::awaitable<Result<records::ProjectRecord>> save_project_document(
    service::DesktopServiceHandle handle, service::ProjectsSaveDocumentRequest request) {
  auto required = ipc_require_text("projectId", request.project_id);
  return run_when(
      std::move(required), handle.runtime->blocking, [handle, request = std::move(request)] {
        return service::projects_save_document(*handle.runtime, handle.client_id, request);
      });
}

boost::asio::awaitable<Result<records::ProjectRecord>> save_scene_project_document(
    service::DesktopServiceHandle handle, std::string project_id,
    const json::Value& expected_revision, json::Value& document) {
  if (auto required = ipc_require_text("projectId", project_id); !required) {
    co_return fail_from(required);
  }
  // ipc_required_i64 reads a named member of an object, so the bare value is wrapped: 7 becomes
  // {"expectedRevision": 7} and comes out as 7.
  json::Value revision_member = json::Value::object();
  revision_member["expectedRevision"] = expected_revision;
  auto revision = ipc_required_i64(revision_member, "expectedRevision");
  // `document` has not been touched yet, so a failed check leaves the caller's value as it was.
  if (!revision) co_return fail_from(revision);
  service::ProjectsSaveDocumentRequest request{std::move(project_id), *revision,
                                               std::move(document)};
  // Capturing by reference works because `request` and `handle` live in this coroutine's frame,
  // which stays suspended until the operation is done.
  auto saved = co_await net::run_blocking(handle.runtime->blocking, [&] {
    return service::projects_save_scene_document(*handle.runtime, handle.client_id, request);
  });
  // Handed back after a failed save as well as a successful one, since the request had taken it
  // from the caller.
  document = std::move(request.document);
  co_return saved;
}

boost::asio::awaitable<Result<records::ScenePersistenceCommitResult>> commit_saved_scene(
    service::DesktopServiceHandle handle, service::SavedSceneCommitRequest request,
    const json::Value& operations) {
  // The checks and the decoding run on the pool too, because their failure has to write files,
  // which is blocking work.
  co_return co_await net::run_blocking(
      handle.runtime->blocking, [&]() -> Result<records::ScenePersistenceCommitResult> {
        auto required = ipc_require_text("projectId", request.project_id);
        if (required) required = ipc_require_text("sceneId", request.scene_id);
        using Operations = std::vector<records::ScenePersistenceOperation>;
        // A failed requirement becomes a failed decode, so both kinds of failure reach the one
        // branch below that writes the files.
        Result<Operations> decoded = required ? json::decode<Operations>(operations)
                                              : Result<Operations>(fail_from(required));
        if (!decoded) {
          // The project is saved: its files are written as after a commit that failed.
          service::write_saved_project_files(*handle.runtime, request.project_id);
          return fail_from(decoded);
        }
        request.operations = std::move(*decoded);
        return service::commit_saved_scene(*handle.runtime, handle.client_id, request);
      });
}

boost::asio::awaitable<void> write_saved_project_files(service::DesktopServiceHandle handle,
                                                       std::string project_id) {
  // Awaited here rather than returned, so that `project_id` outlives the closure that refers to
  // it.
  co_await net::run_blocking(handle.runtime->blocking, [&] {
    service::write_saved_project_files(*handle.runtime, project_id);
  });
}

boost::asio::awaitable<Result<records::WorkspaceStateRecord>> save_workspace_state(
    service::DesktopServiceHandle handle, std::string key, json::Value value,
    std::int64_t expected_revision) {
  // Only the key is checked; the value, null included, and the expected revision go to storage as
  // given.
  auto required = ipc_require_text("key", key);
  return run_when(std::move(required), handle.runtime->blocking,
                  [handle, request = storage::WorkspaceSaveStateRequest{
                               std::move(key), std::move(value), expected_revision}] {
                    return storage::workspace_save_state(*handle.runtime, handle.client_id,
                                                         request);
                  });
}

boost::asio::awaitable<Result<records::ProjectRecord>> create_project(
    service::DesktopServiceHandle handle, service::ProjectsCreateRequest request) {
  // Done before the request moves into the closure. An id of two spaces becomes none and is no
  // failure, unlike a blank name.
  if (request.project_id && utf8::is_blank(*request.project_id)) request.project_id.reset();
  auto required = ipc_require_text("name", request.name);
  return run_when(std::move(required), handle.runtime->blocking,
                  [handle, request = std::move(request)] {
                    return service::projects_create(*handle.runtime, handle.client_id, request);
                  });
}

}  // namespace pelm::router
