#pragma once
// Typed entries to the service commands the desktop shell sends for itself: the requirements,
// capability checks and operations of the command table's rows of those names, with typed
// arguments and records in place of JSON payloads and answers, so that no caller builds a
// payload by hand. Each operation runs on the runtime's blocking pool, as the row's does.
//
// Thread safety: as the router's entries; any number may run at once; the handle is only read.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/operations.hpp"
#include "records/projects.hpp"
#include "records/scene_persistence.hpp"
#include "records/workspace_state.hpp"
#include "service/handle.hpp"
#include "service/project_ops.hpp"

namespace pelm::router {

// assets.resolvePath: where the asset's file is stored. A blank id fails
// "ipc_assetId_required".
boost::asio::awaitable<Result<records::ResolvedAssetPath>> resolve_asset_path(
    service::DesktopServiceHandle handle, std::string asset_id);

// projects.get: the project, or none when the store holds none of that id. A blank id fails
// "ipc_projectId_required".
boost::asio::awaitable<Result<std::optional<records::ProjectRecord>>> get_project(
    service::DesktopServiceHandle handle, std::string project_id);

// get_project with the document as text (service::projects_get_text).
boost::asio::awaitable<Result<std::optional<store::ProjectText>>> get_project_text(
    service::DesktopServiceHandle handle, std::string project_id);

// projects.saveDocument. A blank project id fails "ipc_projectId_required".
boost::asio::awaitable<Result<records::ProjectRecord>> save_project_document(
    service::DesktopServiceHandle handle, service::ProjectsSaveDocumentRequest request);

// projects.saveDocument of a canvas's save (service::projects_save_scene_document): `document`
// is written as it stands, neither copied nor read back, and is left in place; the record
// answered has no document. The payload's requirements as the command's row checks them: a
// blank project id fails "ipc_projectId_required", an expected revision that is not a 64-bit
// integer "ipc_expectedRevision_required". The caller keeps `document` until the answer.
boost::asio::awaitable<Result<records::ProjectRecord>> save_scene_project_document(
    service::DesktopServiceHandle handle, std::string project_id,
    const json::Value& expected_revision, json::Value& document);

// scene.persistence.commitBatch after save_scene_project_document
// (service::commit_saved_scene): `operations` is decoded as the command's row decodes it, and
// `request.document` is the saved document, kept by the caller until the answer. A blank
// project or scene id fails as the row fails.
boost::asio::awaitable<Result<records::ScenePersistenceCommitResult>> commit_saved_scene(
    service::DesktopServiceHandle handle, service::SavedSceneCommitRequest request,
    const json::Value& operations);

// The folder files of a saved project whose commit does not follow
// (service::write_saved_project_files).
boost::asio::awaitable<void> write_saved_project_files(service::DesktopServiceHandle handle,
                                                       std::string project_id);

// workspace.saveState: `value` stored under `key` at `expected_revision` (-1: the key is not
// stored yet). A blank key fails "ipc_key_required".
boost::asio::awaitable<Result<records::WorkspaceStateRecord>> save_workspace_state(
    service::DesktopServiceHandle handle, std::string key, json::Value value,
    std::int64_t expected_revision);

// projects.create. A blank name fails "ipc_name_required"; a blank project id is none (the
// store names the project).
boost::asio::awaitable<Result<records::ProjectRecord>> create_project(
    service::DesktopServiceHandle handle, service::ProjectsCreateRequest request);

}  // namespace pelm::router
