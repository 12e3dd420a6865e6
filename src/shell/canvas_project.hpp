#pragma once
// The project of a canvas window: its id, and its save, which writes the project or creates it
// when the store holds none and never held it as far as the window knows. Both saves of a
// project-canvas window come here: its own save road (canvas_windows.hpp) and its kept scene's
// (kept_scenes.hpp), which differ only in the revision they write at.
//
// Thread safety: free functions without state of their own; they may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/projects.hpp"
#include "service/handle.hpp"

namespace pelm::shell {

inline constexpr std::string_view kProjectCanvasProjectRequired = "project_canvas_project_required";
inline constexpr std::string_view kProjectCanvasIdRequired = "project_canvas_id_required";

// The project's member `id` when it is a text; else fails "project_canvas_id_required".
Result<std::string_view> canvas_project_id(const json::Value& project);
Result<std::string_view> canvas_project_id(const json::OrderedValue& project);

// The revision a window holds of its project: the one it read, or none when the store held no
// such project then; and whether the window has read the project from the store or written it
// there before (its kept scene knows: KeptScenes::has_stored), so that a project the store no
// longer holds was deleted rather than never stored.
struct HeldRevision {
  std::optional<std::int64_t> revision;
  bool stored = false;
};

// Writes the document as the project at a revision (projects.saveDocument, or the kept scene's
// write of it); answers the saved record.
using SaveProjectAt =
    std::function<boost::asio::awaitable<Result<records::ProjectRecord>>(std::int64_t revision)>;

// A canvas window's save of `document` (the project as the window has it) as the project
// `project_id`; answers the record written. The document's `id` names the project to the main
// window afterwards: without a text one it fails "project_canvas_id_required" before anything
// is read or written.
//
// Without `held` the store's revision is read ("projects.get") and the document written at it;
// with `held` the store's check of the window's revision decides, and when it refuses (or the
// window holds none) a project the store holds fails "project_revision_conflict: stored
// revision <n>, this window has <m or null>". A project the store does not hold is created
// ("projects.create"), named by the document's `title` when that is a text, else as the store
// names an untitled project; but one the window has stored before (`held->stored`) was deleted,
// and is not brought back: the save fails "project_not_found:<id>" with nothing written.
// Service errors pass through unchanged; nothing is written after one.
boost::asio::awaitable<Result<records::ProjectRecord>> save_canvas_window_project(
    const service::DesktopServiceHandle& handle, const std::string& project_id,
    const json::Value& document, std::optional<HeldRevision> held, const SaveProjectAt& save_at);

}  // namespace pelm::shell
