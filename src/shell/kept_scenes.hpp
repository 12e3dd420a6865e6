#pragma once
// The scenes the canvas pages edit, kept on the host: one per window, the scene of the project
// the window shows. A page opens its scene once (when it shows a project) and then sends each
// edit as a scene command and each view as a camera and viewport; the host carries the command
// out with the scene code, keeps the new scene, and answers what changed (scene_change) and,
// for a view, the render plan or what changed in it since the last plan it sent that page
// (render_plan_change). A save commits the edits since the last save with the kept scene as its
// snapshot through "scene.persistence.commitBatch", so no whole document crosses the webview's
// channel after the opening.
//
// The draft of unsaved edits is written the same way: the page holds the scene for it in turn
// with its edits, then sends its other members; the host adds the scene held and stores it
// through "workspace.saveState", while the edits after it go on. A save too: the page
// sends the project document's other members and the edits since the last save; the host adds
// the kept scene, writes the project ("projects.saveDocument", or for a project-canvas window
// its own save road) and commits the edits, and answers the project's record without its
// document. A project is opened by its id ("canvasScene.openProject"): the host reads it and
// keeps its scene, so its document crosses the channel once, to the page.
//
// The commands ("canvasScene.open", "canvasScene.openProject", "canvasScene.apply",
// "canvasScene.plan", "canvasScene.hold", "canvasScene.save", "canvasScene.holdDraft",
// "canvasScene.draft") are answered for the pages of the desktop host only: they are rows of the
// desktop command router, and no other road (the control API, the service router) knows them.
// Every command but the
// two openings names the scene (`sceneId`) and the revision the page holds
// (`revision`); a window without a kept scene, or whose kept scene is another or at another
// revision, fails "canvas_scene_not_kept" and the page opens its scene again.
//
// Thread safety: every member may be called from any thread at once. The table of windows (and
// of the projects each has stored) is behind one lock, held only to find, put or drop an entry;
// each window's entry has a lock of its own, held while a command of that window works on it,
// so commands of one window run one after the other and those of different windows side by
// side. No lock is held across a wait.
// The table's lock is checked by the compiler (GUARDED_BY); an entry's lock is not, since
// `matching` hands it out together with the entry.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "scene/document.hpp"
#include "scene/kept.hpp"
#include "scene/render_plan.hpp"
#include "service/handle.hpp"
#include "store/projects.hpp"

namespace pelm::shell {

inline constexpr std::string_view kCanvasSceneNotKept = "canvas_scene_not_kept";
inline constexpr std::string_view kCanvasSceneSnapshotMissing = "canvas_scene_snapshot_missing";

class KeptScenes {
 public:
  explicit KeptScenes(std::shared_ptr<const time::Clock> clock = time::system_clock());

  // canvasScene.open {document}: keeps the document as the window's scene (replacing the one it
  // had, with its plans and hold). Answers {"revision", "sceneId"}.
  Result<json::Value> open(const std::string& window, json::Value payload);
  // canvasScene.apply {sceneId, revision, command, camera?, viewport?, basis?}: carries the
  // command out on the kept scene in place (scene::apply_kept_scene_command: the answer of
  // scene::apply_scene_command, worked out where the command touches the scene). Answers
  // {"change": scene_change, "revision"}; with a view (camera and viewport, as plan takes them)
  // also "plan": plan's answer for that view of the new scene, so that an edit and the plan
  // that shows it take one call. A command the scene code refuses fails with its text and keeps
  // the scene as it was (and plans nothing).
  Result<json::Value> apply(const std::string& window, const json::Value& payload);
  // canvasScene.plan {sceneId, revision, camera, viewport, basis?, byIds?}: the render plan of the
  // kept scene for that view, numbered. When `basis` is the number of the last plan answered to the
  // window and the camera and viewport are that plan's, answers {"basis", "change":
  // render_plan_change, "number"}, the plan brought up to date from what the edits since that
  // plan touched (scene::next_scene_render_plan); otherwise {"number", "plan"}. With `byIds`
  // true (a page that holds the scene at `revision`), a whole plan names its nodes and edges by
  // id instead of carrying their records: its members but "nodes" and "edges", with "nodeIds"
  // and "edgeIds" in the plan's order and "lod", the plan's level of detail.
  //
  // With `fit` true the payload has no camera: the view is the camera that shows the whole scene
  // in `viewport` (scene::fit_scene_camera) with the viewport widened by `around` viewport units
  // on every side (0 when absent), and the answer has that camera (for the viewport as given) as
  // its member "camera".
  Result<json::Value> plan(const std::string& window, const json::Value& payload);
  // canvasScene.hold {sceneId, revision}: keeps the scene as it is now for the next commit (a
  // save takes its snapshot when it begins; edits may go on meanwhile). Answers {"revision"}.
  Result<json::Value> hold(const std::string& window, const json::Value& payload);
  // canvasScene.holdDraft {sceneId, revision}: keeps the scene as it is now for the window's
  // next draft, so that edits go on while the draft is written. Answers {"revision"}.
  Result<json::Value> hold_draft(const std::string& window, const json::Value& payload);
  // What a draft stores ("workspace.saveState").
  struct DraftWrite {
    std::string key;
    std::int64_t expected_revision = -1;
    json::Value value;
  };
  // canvasScene.draft {sceneId, revision, key, expectedRevision, value}: the write of `value`
  // (an object) under `key` (a text that is not blank) at `expectedRevision` (an integer) with
  // the scene at `revision` as its member "scene": the one held for the draft when it has that
  // revision, else the kept scene when it has it, else fails "canvas_scene_not_kept". The
  // draft's hold is let go. The scene is written out without holding up the window's edits.
  Result<DraftWrite> draft_write(const std::string& window, json::Value payload);

  // canvasScene.openProject's answer for `record`, the answer of "projects.get" (a project
  // record or null): keeps the scene of the record's document (its member "canvasScene") as the
  // window's scene, as open does, and answers {"project": record, "revision", "sceneId"}. A
  // record without a scene that decodes answers {"project": record} and the window keeps none.
  // A record (with a text "id") is noted as stored by the window (has_stored). `payload` is the
  // opening's: with `fit` true (and `viewport`, `around`, `byIds` as plan takes them) the answer
  // also has the first view's "camera" and "plan", as plan answers a fit, so that an opening
  // takes one call; a list the plan holds whole (every node, every edge) is named "allNodes" or
  // "allEdges" true instead of by its ids, the page's lists being this document's.
  Result<json::Value> keep_project(const std::string& window, json::Value record,
                                   const json::Value& payload = json::Value::object());
  // keep_project for a project read with its document as text (store::get_project_text):
  // answers the answer's JSON text, the document's text in it as read. The scene is read
  // straight from the text; a document whose scene that road does not give (none, one without
  // nodes, one the text's reader refuses) or whose text is not in the writer's form
  // (json::is_written_form) is parsed and opened as keep_project opens it.
  Result<std::string> keep_project_text(const std::string& window, store::ProjectText project,
                                        const json::Value& payload);

  // What a save writes: the project document, and the batch of its edits whose snapshot is the
  // document's "canvasScene" (the scene is encoded once, for both).
  struct SavePayloads {
    std::string project_id;
    json::Value expected_revision;  // the payload's, null or an integer
    json::Value document;           // the page's members with the scene as "canvasScene"
    std::string scene_id;           // the snapshot's
    std::int64_t snapshot_revision = 0;
    json::Value operations;  // the payload's, as "scene.persistence.commitBatch" takes them
  };
  // canvasScene.save {projectId, expectedRevision, document, sceneId, revision, operations}:
  // `document` (an object: the project document's members other than its scene) with the scene
  // at `revision` as its member "canvasScene", and the commit of `operations` with that scene as
  // the snapshot: the held scene when it has that revision, else the kept scene when it has it,
  // else fails "canvas_scene_snapshot_missing". The hold is let go.
  Result<SavePayloads> save_payloads(const std::string& window, json::Value payload);

  // Forgets the window's scene and the projects it has stored (the window closed).
  void release(std::string_view window);
  // Whether the window has a kept scene.
  bool keeps(std::string_view window) const;

  // Whether the window has read the project `project_id` from the store (an opening that found
  // it: keep_project, keep_project_text) or written it there (a save, which notes it with
  // note_stored), since it was opened. Whatever scene the window keeps or sends again meanwhile,
  // and an opening that finds the project gone, leave this as it is; only the window's close
  // (release) forgets it. A project such a window no longer finds in the store was deleted: its
  // save does not create it again (save_kept_scene).
  bool has_stored(std::string_view window, std::string_view project_id) const;
  void note_stored(std::string_view window, std::string_view project_id);

 private:
  struct SentPlan {
    std::uint64_t number = 0;
    scene::SceneCamera camera;
    scene::RenderViewport viewport;
    scene::SceneRenderPlan plan;
  };
  struct Entry {
    std::mutex mutex;
    // Edited in place by apply while no one else holds it (a hold or a commit under way takes a
    // share: the next edit then works on a copy).
    std::shared_ptr<scene::SceneDocument> scene;
    std::shared_ptr<const scene::SceneDocument> held;
    std::shared_ptr<const scene::SceneDocument> held_for_draft;
    std::optional<SentPlan> sent;
    // What the scene code knows of `scene` beside it: made at the first edit or plan.
    std::optional<scene::SceneTrack> track;
  };

  // A view to plan: plan's payload members.
  struct View {
    scene::SceneCamera camera;
    scene::RenderViewport viewport;
    std::optional<std::uint64_t> basis;
    bool by_ids = false;  // a whole plan names its nodes and edges by id
    // The page's lists are in the kept scene's order: a whole list goes as "all" (plan_by_ids).
    bool in_order = false;
  };
  // plan's answer for `view` of the entry's scene, whose lock the caller holds.
  json::Value plan_view(Entry& entry, const View& view);
  // A fit the payload asks for (plan's `fit`, `viewport`, `around`, `byIds`, `basis`).
  struct Fit {
    scene::RenderViewport viewport;
    double around = 0;
    std::optional<std::uint64_t> basis;
    bool by_ids = false;
  };
  // plan's answer for the fitted view of the entry's scene (its lock held by the caller), with
  // the camera as "camera"; `in_order` as View's.
  json::Value plan_fit(Entry& entry, const Fit& fit, bool in_order = false);
  // Keeps `document` as the window's scene and, with a fit, plans its first view as
  // keep_project answers it.
  json::Value keep_opened(const std::string& window, scene::SceneDocument document,
                          const std::optional<Fit>& fit);

  std::shared_ptr<Entry> entry(std::string_view window) const;
  // Forgets the window's scene, its plans and holds (not what it has stored).
  void drop_scene(std::string_view window);
  // Keeps `document` as the window's scene; answers {"revision", "sceneId"}.
  json::Value keep(const std::string& window, scene::SceneDocument document);
  // Keeps the scene the payload names in the entry's slot `held`; answers {"revision"}.
  Result<json::Value> hold_in(const std::string& window, const json::Value& payload,
                              std::shared_ptr<const scene::SceneDocument> Entry::*held);
  // The window's scene `scene_id` at `revision`: the one in the entry's slot `held` when it has
  // that revision, else the kept one when it has it, else null. The slot is let go.
  std::shared_ptr<const scene::SceneDocument> take_at(
      const std::string& window, std::shared_ptr<const scene::SceneDocument> Entry::*held,
      std::string_view scene_id, std::int64_t revision);
  // Lets go of a scene that take_at handed out, under its window's lock: an edit decides from
  // the scene's count of owners whether it may change it in place, and that count is read under
  // the same lock, so the writer's reads of the scene come before the edit's writes.
  void give_back(const std::string& window, std::shared_ptr<const scene::SceneDocument>& scene);
  // The window's scene `scene_id` at `revision` for a save: the held one when it has that
  // revision, else the kept one when it has it, else fails "canvas_scene_snapshot_missing". The
  // hold is let go.
  Result<std::shared_ptr<const scene::SceneDocument>> snapshot_at(const std::string& window,
                                                                  std::string_view scene_id,
                                                                  std::int64_t revision);
  // The window's entry, locked, when it keeps the scene and revision the payload names.
  Result<std::pair<std::shared_ptr<Entry>, std::unique_lock<std::mutex>>> matching(
      const std::string& window, const json::Value& payload) const;

  const std::shared_ptr<const time::Clock> clock_;
  std::atomic<std::uint64_t> plans_{0};
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_ GUARDED_BY(mutex_);
  // By window, the ids of the projects it has read from the store or written there.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> stored_ GUARDED_BY(mutex_);
};

// A project-canvas window's hand-back of a saved project to the main window (the project
// document as saved).
using HandBack = std::function<Result<void>(const json::Value& project)>;

// The kept-scene commands that read or write the workspace, each on the service's typed
// entries (router/typed_requests.hpp) with the window's scene worked on the runtime's blocking
// pool; each answers the answer's JSON text.

// canvasScene.openProject {projectId, fit?, viewport?, around?, byIds?}: the project read as
// "projects.get" reads it, its document as text, and its scene kept (keep_project_text; a
// project the store does not hold answers {"project": null} and keeps none).
boost::asio::awaitable<Result<std::string>> open_kept_project(KeptScenes& scenes,
                                                              service::DesktopServiceHandle handle,
                                                              std::string window,
                                                              json::Value payload);

// canvasScene.save: save_payloads, then the project written as "projects.saveDocument" writes
// it at the page's expected revision (the document and its scene as they stand, neither copied
// nor read back). With `hand_back` (a project-canvas window's save) the project is written as
// save_canvas_window_project writes it at the page's revision (canvas_project.hpp): a document
// without a text `id` fails "project_canvas_id_required" before anything is written, a project
// the store does not hold is created ("projects.create", named by the document's title) unless
// the window has read it from the store or written it there before (has_stored: it was deleted
// since, and the save fails "project_not_found:<id>" with nothing written), a stale revision
// fails "project_revision_conflict: stored revision <n>, this window has <m>"; and the saved
// document is handed back. Then the edits are committed as "scene.persistence.commitBatch"
// commits them, with the document's "canvasScene" as the snapshot; the project's folder files
// are written once, after the commit. A project written is noted as stored by the window
// (note_stored). Answers {"project": the record without its document}, with "historyError"
// (the commit's error text) when the commit failed.
boost::asio::awaitable<Result<std::string>> save_kept_scene(KeptScenes& scenes,
                                                            service::DesktopServiceHandle handle,
                                                            std::string window, json::Value payload,
                                                            HandBack hand_back = {});

// canvasScene.draft: draft_write, stored as "workspace.saveState" stores it; answers the
// stored state's record without its value (the scene the page has already).
boost::asio::awaitable<Result<std::string>> save_kept_draft(KeptScenes& scenes,
                                                            service::DesktopServiceHandle handle,
                                                            std::string window,
                                                            json::Value payload);

}  // namespace pelm::shell
