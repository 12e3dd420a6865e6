#pragma once
// Typed entries to the service commands the desktop shell sends for itself: the requirements,
// capability checks and operations of the command table's rows of those names, with typed
// arguments and records in place of JSON payloads and answers, so that no caller builds a
// payload by hand. Each operation runs on the runtime's blocking pool, as the row's does.
//
// Thread safety: as the router's entries; any number may run at once; the handle is only read.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/operations.hpp"
#include "records/projects.hpp"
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

// projects.saveDocument. A blank project id fails "ipc_projectId_required".
boost::asio::awaitable<Result<records::ProjectRecord>> save_project_document(
    service::DesktopServiceHandle handle, service::ProjectsSaveDocumentRequest request);

// projects.create. A blank name fails "ipc_name_required"; a blank project id is none (the
// store names the project).
boost::asio::awaitable<Result<records::ProjectRecord>> create_project(
    service::DesktopServiceHandle handle, service::ProjectsCreateRequest request);

}  // namespace pelm::router
