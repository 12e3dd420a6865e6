#include "shell/kept_scenes.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "json/decode.hpp"
#include "json/stream_decode.hpp"
#include "json/text_reader.hpp"
#include "json/written_form.hpp"
#include "net/runtime.hpp"
#include "records/projects.hpp"
#include "records/workspace_state.hpp"
#include "router/router.hpp"
#include "router/typed_requests.hpp"
#include "scene/change.hpp"
#include "scene/command.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "shell/canvas_project.hpp"

namespace pelm::shell {

namespace {

json::Value revision_answer(const scene::SceneDocument& document) {
  json::Value answer = json::Value::object();
  answer["revision"] = document.revision;
  return answer;
}

// The member `name`, moved out of the payload, when it is an object; else fails
// "ipc_<name>_required".
Result<json::Value> take_object(json::Value& payload, std::string_view name) {
  auto value = router::ipc_take_required_value(payload, name);
  if (!value) return fail_from(value);
  if (!value->is_object()) return fail(router::ipc_member_required(name));
  return value;
}

bool same_view(const scene::RenderViewport& a, const scene::RenderViewport& b) {
  return a.width == b.width && a.height == b.height;
}

// The ids of a plan's records, in the plan's order.
template <class Planned, class IdOf>
json::Value ids_of(const std::vector<Planned>& planned, IdOf id_of) {
  json::Value ids = json::Value::array();
  ids.get_ref<json::Value::array_t&>().reserve(planned.size());
  for (const Planned& item : planned)
    ids.push_back(id_of(item));
  return ids;
}

// A whole plan for a page that holds the scene it was made of: the plan's members, its nodes and
// edges named by id (in the plan's order) and its one level of detail as "lod", in place of the
// records the page has already. With `in_order` (the page's lists are the scene's in the same
// order, as when both come from one document) a list the plan holds whole is "allNodes" or
// "allEdges" true instead: the plan lists records in the scene's order, so all of them are the
// scene's list as it stands.
json::Value plan_by_ids(const scene::SceneRenderPlan& plan, std::uint8_t lod, bool in_order) {
  json::Value out = scene::render_plan_members(plan);
  if (in_order && plan.nodes.size() == plan.total_nodes) {
    out["allNodes"] = true;
  } else {
    out["nodeIds"] = ids_of(plan.nodes, [](const scene::PlannedNode& p) { return p.node.id; });
  }
  if (in_order && plan.edges.size() == plan.total_edges) {
    out["allEdges"] = true;
  } else {
    out["edgeIds"] = ids_of(plan.edges, [](const scene::PlannedEdge& p) { return p.edge.id; });
  }
  out["lod"] = lod;
  return out;
}

// The members of a view to plan: camera, viewport and the basis (the number of the plan the
// page holds) and whether a whole plan names its records by id, when the payload has a camera,
// or when `required`.
template <class View>
Result<std::optional<View>> view_in(const json::Value& payload, bool required) {
  if (!required && json::find_member(payload, "camera") == nullptr) return std::nullopt;
  auto camera_value = router::ipc_required_value(payload, "camera");
  if (!camera_value) return fail_from(camera_value);
  auto camera = scene::decode_scene_camera(*camera_value);
  if (!camera) return fail_from(camera);
  auto viewport_value = router::ipc_required_value(payload, "viewport");
  if (!viewport_value) return fail_from(viewport_value);
  auto viewport = scene::decode_render_viewport(*viewport_value);
  if (!viewport) return fail_from(viewport);
  auto by_ids = router::ipc_optional_bool(payload, "byIds", false);
  if (!by_ids) return fail_from(by_ids);
  return View{.camera = *camera,
              .viewport = *viewport,
              .basis = router::ipc_optional_u64(payload, "basis"),
              .by_ids = *by_ids};
}

// The fit a plan or an opening asks for with `fit` true, else none.
template <class Fit>
Result<std::optional<Fit>> fit_in(const json::Value& payload) {
  auto fit = router::ipc_optional_bool(payload, "fit", false);
  if (!fit) return fail_from(fit);
  if (!*fit) return std::nullopt;
  auto viewport_value = router::ipc_required_value(payload, "viewport");
  if (!viewport_value) return fail_from(viewport_value);
  auto viewport = scene::decode_render_viewport(*viewport_value);
  if (!viewport) return fail_from(viewport);
  const double around = router::ipc_optional_number(payload, "around").value_or(0);
  if (!std::isfinite(around) || around < 0) return fail(router::ipc_member_required("around"));
  auto by_ids = router::ipc_optional_bool(payload, "byIds", false);
  if (!by_ids) return fail_from(by_ids);
  return Fit{.viewport = *viewport,
             .around = around,
             .basis = router::ipc_optional_u64(payload, "basis"),
             .by_ids = *by_ids};
}

}  // namespace

KeptScenes::KeptScenes(std::shared_ptr<const time::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<KeptScenes::Entry> KeptScenes::entry(std::string_view window) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(window);
  return found == entries_.end() ? nullptr : found->second;
}

Result<std::pair<std::shared_ptr<KeptScenes::Entry>, std::unique_lock<std::mutex>>>
KeptScenes::matching(const std::string& window, const json::Value& payload) const {
  auto scene_id = router::ipc_required_string(payload, "sceneId");
  if (!scene_id) return fail_from(scene_id);
  auto revision = router::ipc_required_i64(payload, "revision");
  if (!revision) return fail_from(revision);
  std::shared_ptr<Entry> found = entry(window);
  if (found == nullptr) return fail(std::string(kCanvasSceneNotKept));
  std::unique_lock lock(found->mutex);
  if (found->scene->id != *scene_id || found->scene->revision != *revision) {
    return fail(std::string(kCanvasSceneNotKept));
  }
  return std::pair{std::move(found), std::move(lock)};
}

json::Value KeptScenes::keep(const std::string& window, scene::SceneDocument document) {
  auto made = std::make_shared<Entry>();
  made->scene = std::make_shared<scene::SceneDocument>(std::move(document));
  json::Value answer = revision_answer(*made->scene);
  answer["sceneId"] = made->scene->id;
  std::shared_ptr<Entry> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(entries_[window], std::move(made));
  }
  // The old scene is freed here, outside the table's lock.
  return answer;
}

Result<json::Value> KeptScenes::open(const std::string& window, json::Value payload) {
  auto document = router::ipc_take_required_value(payload, "document");
  if (!document) return fail_from(document);
  auto decoded = scene::decode_scene_document(std::move(*document));
  if (!decoded) return fail_from(decoded);
  return keep(window, std::move(*decoded));
}

Result<json::Value> KeptScenes::keep_project(const std::string& window, json::Value record,
                                             const json::Value& payload) {
  auto fit = fit_in<Fit>(payload);
  if (!fit) return fail_from(fit);
  std::optional<scene::SceneDocument> decoded;
  if (const json::Value* document = json::find_member(record, "document")) {
    const json::Value* stored = json::find_member(*document, "canvasScene");
    const json::Value* nodes = stored != nullptr ? json::find_member(*stored, "nodes") : nullptr;
    // A document without a scene gets a new one from the page, which sends it.
    if (nodes != nullptr && nodes->is_array()) {
      if (auto scene = scene::decode_scene_document(*stored)) decoded = std::move(*scene);
    }
  }
  if (const json::Value* id = json::find_member(record, "id"); id != nullptr && id->is_string()) {
    note_stored(window, id->get_ref<const std::string&>());
  }
  json::Value answer = json::Value::object();
  if (decoded) {
    answer = keep_opened(window, std::move(*decoded), *fit);
  } else {
    drop_scene(window);
  }
  answer["project"] = std::move(record);
  return answer;
}

json::Value KeptScenes::keep_opened(const std::string& window, scene::SceneDocument document,
                                    const std::optional<Fit>& fit) {
  json::Value answer = keep(window, std::move(document));
  if (!fit) return answer;
  // Planned under the entry's lock, when it is still the scene just kept: the next command of
  // the window waits for the plan.
  std::shared_ptr<Entry> kept = entry(window);
  std::unique_lock<std::mutex> lock;
  if (kept != nullptr) lock = std::unique_lock(kept->mutex);
  if (kept != nullptr && answer["sceneId"] == kept->scene->id &&
      kept->scene->revision == answer["revision"]) {
    // The page's lists are this document's: a list planned whole goes as "all".
    json::Value planned = plan_fit(*kept, *fit, true);
    answer["camera"] = std::move(planned["camera"]);
    planned.erase("camera");
    answer["plan"] = std::move(planned);
  }
  return answer;
}

Result<std::string> KeptScenes::keep_project_text(const std::string& window,
                                                  store::ProjectText project,
                                                  const json::Value& payload) {
  auto fit = fit_in<Fit>(payload);
  if (!fit) return fail_from(fit);
  note_stored(window, project.record.id);
  const store::DocumentText& document = project.document;
  // The text is handed on only as the value's road would write it (a text stored in another
  // form, "-0" for 0 say, goes that road).
  if (document.scene && json::is_written_form(document.text)) {
    const auto [begin, end] = *document.scene;
    json::TextReader reader(std::string_view(document.text).substr(begin, end - begin));
    scene::SceneDocument decoded;
    // Read as keep_project reads the value (its "nodes" an array: a scene without nodes goes
    // the value's way, which tells an absent list from an empty one).
    if (json::read_text_value(reader, decoded) && reader.finish() && !decoded.nodes.empty()) {
      json::Value answer = keep_opened(window, std::move(decoded), *fit);
      answer["project"] = records::encode_project_record(project.record);
      // The document's text is copied once, into the answer (with room for the bridge's
      // envelope: a large text's every copy counts).
      std::string out;
      out.reserve(document.text.size() + 4096);
      json::append_with_member(out, answer, "project", [&](std::string& into) {
        json::append_with_member(into, answer["project"], "document",
                                 [&](std::string& text) { text.append(document.text); });
      });
      return out;
    }
  }
  auto parsed = json::parse(document.text);
  if (!parsed) return fail_from(parsed);
  project.record.document = std::move(*parsed);
  auto answer = keep_project(window, records::encode_project_record(project.record), payload);
  if (!answer) return fail_from(answer);
  return json::write(*answer);
}

Result<json::Value> KeptScenes::apply(const std::string& window, const json::Value& payload) {
  auto command_value = router::ipc_required_value(payload, "command");
  if (!command_value) return fail_from(command_value);
  auto view = view_in<View>(payload, false);
  if (!view) return fail_from(view);
  auto kept = matching(window, payload);
  if (!kept) return fail_from(kept);
  Entry& entry = *kept->first;
  auto command = scene::decode_scene_command(std::move(*command_value));
  if (!command) return fail_from(command);
  if (!entry.track) entry.track = scene::track_scene(*entry.scene);
  // A held scene, or one a commit or a draft is writing, stays as it is: edit a copy of it.
  if (entry.scene.use_count() > 1) {
    entry.scene = std::make_shared<scene::SceneDocument>(*entry.scene);
  }
  auto change = scene::apply_kept_scene_command(*entry.scene, *entry.track, *command, *clock_);
  if (!change) return fail(change.error().to_error());
  json::Value answer = revision_answer(*entry.scene);
  answer["change"] = std::move(*change);
  if (*view) answer["plan"] = plan_view(entry, **view);
  return answer;
}

Result<json::Value> KeptScenes::plan(const std::string& window, const json::Value& payload) {
  auto fit = fit_in<Fit>(payload);
  if (!fit) return fail_from(fit);
  std::optional<View> view;
  if (!*fit) {
    auto asked = view_in<View>(payload, true);
    if (!asked) return fail_from(asked);
    view = std::move(*asked);
  }
  auto kept = matching(window, payload);
  if (!kept) return fail_from(kept);
  return view ? plan_view(*kept->first, *view) : plan_fit(*kept->first, **fit);
}

json::Value KeptScenes::plan_fit(Entry& entry, const Fit& fit, bool in_order) {
  const scene::SceneCamera camera = scene::fit_scene_camera(*entry.scene, fit.viewport);
  View view{.camera = {.x = camera.x + fit.around, .y = camera.y + fit.around, .zoom = camera.zoom},
            .viewport = {.width = fit.viewport.width + 2 * fit.around,
                         .height = fit.viewport.height + 2 * fit.around,
                         .device_pixel_ratio = fit.viewport.device_pixel_ratio},
            .basis = fit.basis,
            .by_ids = fit.by_ids,
            .in_order = in_order};
  json::Value answer = plan_view(entry, view);
  answer["camera"] = json::encode(camera);
  return answer;
}

json::Value KeptScenes::plan_view(Entry& entry, const View& view) {
  if (!entry.track) entry.track = scene::track_scene(*entry.scene);
  SentPlan made{.number = ++plans_, .camera = view.camera, .viewport = view.viewport, .plan = {}};
  json::Value answer = json::Value::object();
  answer["number"] = made.number;
  if (view.basis && entry.sent && entry.sent->number == *view.basis &&
      entry.sent->camera == view.camera && same_view(entry.sent->viewport, view.viewport)) {
    auto next = scene::next_scene_render_plan(
        *entry.scene, *entry.track, std::move(entry.sent->plan), view.camera, view.viewport);
    answer["basis"] = *view.basis;
    answer["change"] = std::move(next.change);
    made.plan = std::move(next.plan);
  } else {
    made.plan = scene::build_scene_render_plan(*entry.scene, view.camera, view.viewport);
    scene::scene_planned(*entry.track, *entry.scene);
    answer["plan"] =
        view.by_ids ? plan_by_ids(made.plan, scene::render_frame(view.camera, view.viewport).lod,
                                  view.in_order)
                    : scene::encode_scene_render_plan(made.plan);
  }
  entry.sent = std::move(made);
  return answer;
}

Result<json::Value> KeptScenes::hold(const std::string& window, const json::Value& payload) {
  return hold_in(window, payload, &Entry::held);
}

Result<json::Value> KeptScenes::hold_in(const std::string& window, const json::Value& payload,
                                        std::shared_ptr<const scene::SceneDocument> Entry::*held) {
  auto kept = matching(window, payload);
  if (!kept) return fail_from(kept);
  Entry& entry = *kept->first;
  entry.*held = entry.scene;
  return revision_answer(*entry.scene);
}

std::shared_ptr<const scene::SceneDocument> KeptScenes::take_at(
    const std::string& window, std::shared_ptr<const scene::SceneDocument> Entry::*held,
    std::string_view scene_id, std::int64_t revision) {
  std::shared_ptr<Entry> found = entry(window);
  if (found == nullptr) return nullptr;
  std::lock_guard lock(found->mutex);
  const auto at_revision = [&](const std::shared_ptr<const scene::SceneDocument>& document) {
    return document != nullptr && document->id == scene_id && document->revision == revision;
  };
  std::shared_ptr<const scene::SceneDocument> taken = std::exchange((*found).*held, nullptr);
  if (at_revision(taken)) return taken;
  if (at_revision(found->scene)) return found->scene;
  return nullptr;
}

void KeptScenes::give_back(const std::string& window,
                           std::shared_ptr<const scene::SceneDocument>& scene) {
  std::shared_ptr<Entry> found = entry(window);
  if (found == nullptr) {
    scene.reset();
    return;
  }
  std::lock_guard lock(found->mutex);
  scene.reset();
}

Result<std::shared_ptr<const scene::SceneDocument>> KeptScenes::snapshot_at(
    const std::string& window, std::string_view scene_id, std::int64_t revision) {
  auto snapshot = take_at(window, &Entry::held, scene_id, revision);
  if (snapshot == nullptr) return fail(std::string(kCanvasSceneSnapshotMissing));
  return snapshot;
}

Result<KeptScenes::SavePayloads> KeptScenes::save_payloads(const std::string& window,
                                                           json::Value payload) {
  auto project_id = router::ipc_required_string(payload, "projectId");
  if (!project_id) return fail_from(project_id);
  const json::Value* expected = json::find_member(payload, "expectedRevision");
  if (expected != nullptr && !expected->is_null() && !expected->is_number_integer()) {
    return fail(router::ipc_member_required("expectedRevision"));
  }
  auto scene_id = router::ipc_required_string(payload, "sceneId");
  if (!scene_id) return fail_from(scene_id);
  auto revision = router::ipc_required_i64(payload, "revision");
  if (!revision) return fail_from(revision);
  auto document = take_object(payload, "document");
  if (!document) return fail_from(document);
  auto operations = router::ipc_take_required_value(payload, "operations");
  if (!operations) return fail_from(operations);
  auto snapshot = snapshot_at(window, *scene_id, *revision);
  if (!snapshot) return fail_from(snapshot);
  SavePayloads out{.project_id = std::string(*project_id),
                   .expected_revision = expected != nullptr ? *expected : json::Value(),
                   .document = std::move(*document),
                   .scene_id = (*snapshot)->id,
                   .snapshot_revision = (*snapshot)->revision,
                   .operations = std::move(*operations)};
  out.document["canvasScene"] = scene::encode_scene_document(**snapshot);
  give_back(window, *snapshot);
  return out;
}

Result<json::Value> KeptScenes::hold_draft(const std::string& window, const json::Value& payload) {
  return hold_in(window, payload, &Entry::held_for_draft);
}

Result<KeptScenes::DraftWrite> KeptScenes::draft_write(const std::string& window,
                                                       json::Value payload) {
  auto scene_id = router::ipc_required_string(payload, "sceneId");
  if (!scene_id) return fail_from(scene_id);
  auto revision = router::ipc_required_i64(payload, "revision");
  if (!revision) return fail_from(revision);
  auto key = router::ipc_required_string(payload, "key");
  if (!key) return fail_from(key);
  auto expected = router::ipc_required_i64(payload, "expectedRevision");
  if (!expected) return fail_from(expected);
  auto value = take_object(payload, "value");
  if (!value) return fail_from(value);
  auto scene = take_at(window, &Entry::held_for_draft, *scene_id, *revision);
  if (scene == nullptr) return fail(std::string(kCanvasSceneNotKept));
  // Written out off the window's lock: an edit meanwhile works on a copy (see apply).
  (*value)["scene"] = scene::encode_scene_document(*scene);
  give_back(window, scene);
  return DraftWrite{
      .key = std::string(*key), .expected_revision = *expected, .value = std::move(*value)};
}

void KeptScenes::drop_scene(std::string_view window) {
  std::shared_ptr<Entry> dropped;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(window);
  if (found == entries_.end()) return;
  dropped = std::move(found->second);
  entries_.erase(found);
}

void KeptScenes::release(std::string_view window) {
  drop_scene(window);
  std::lock_guard lock(mutex_);
  if (const auto found = stored_.find(window); found != stored_.end()) stored_.erase(found);
}

bool KeptScenes::keeps(std::string_view window) const {
  return entry(window) != nullptr;
}

bool KeptScenes::has_stored(std::string_view window, std::string_view project_id) const {
  std::lock_guard lock(mutex_);
  const auto found = stored_.find(window);
  return found != stored_.end() && found->second.contains(project_id);
}

void KeptScenes::note_stored(std::string_view window, std::string_view project_id) {
  std::lock_guard lock(mutex_);
  auto found = stored_.find(window);
  if (found == stored_.end()) found = stored_.try_emplace(std::string(window)).first;
  found->second.emplace(project_id);
}

namespace {

using boost::asio::awaitable;

// The record a save answers: its document left out.
json::Value saved_record(records::ProjectRecord record) {
  record.document = json::Value();
  json::Value encoded = records::encode_project_record(record);
  encoded.erase("document");
  return encoded;
}

// Writes the project's document at the expected revision; answers the record, its document left
// out. `save.document` is written as it stands and left in place.
awaitable<Result<json::Value>> write_project(const service::DesktopServiceHandle& handle,
                                             KeptScenes::SavePayloads& save) {
  auto saved = co_await router::save_scene_project_document(handle, save.project_id,
                                                            save.expected_revision, save.document);
  if (!saved) co_return fail_from(saved);
  co_return saved_record(std::move(*saved));
}

// A project-canvas window's write (save_canvas_window_project at the page's revision, a project
// the store does not hold created unless the window has stored it before: `stored`), the
// document handed back (see save_kept_scene).
awaitable<Result<json::Value>> write_window_project(const service::DesktopServiceHandle& handle,
                                                    KeptScenes::SavePayloads& save, bool stored,
                                                    const HandBack& hand_back) {
  HeldRevision held{.revision = std::nullopt, .stored = stored};
  if (!save.expected_revision.is_null()) {
    // Read as the store's write reads it: an integer beyond 64 bits fails as it fails there.
    held.revision = router::ipc_i64(save.expected_revision);
    if (!held.revision) co_return fail(router::ipc_member_required("expectedRevision"));
  }
  const SaveProjectAt save_at =
      [&](std::int64_t revision) -> awaitable<Result<records::ProjectRecord>> {
    const json::Value expected(revision);
    co_return co_await router::save_scene_project_document(handle, save.project_id, expected,
                                                           save.document);
  };
  auto saved =
      co_await save_canvas_window_project(handle, save.project_id, save.document, held, save_at);
  if (!saved) co_return fail_from(saved);
  if (auto handed = hand_back(save.document); !handed) {
    co_await router::write_saved_project_files(handle, save.project_id);
    co_return fail_from(handed);
  }
  co_return saved_record(std::move(*saved));
}

// Commits the edits with the document's "canvasScene" as the snapshot; `saved` is the record
// the project's write answered. The project's folder files are then as that commit leaves
// them, whether it succeeded or not.
awaitable<Result<void>> commit_edits(const service::DesktopServiceHandle& handle,
                                     const KeptScenes::SavePayloads& save,
                                     const json::Value& saved) {
  const json::Value* revision = json::find_member(saved, "revision");
  service::SavedSceneCommitRequest request{
      .project_id = save.project_id,
      .scene_id = save.scene_id,
      .snapshot_revision = save.snapshot_revision,
      .document = &save.document,
      .saved_revision =
          revision != nullptr && revision->is_number_integer() ? revision->get<std::int64_t>() : -1,
      .operations = {}};
  auto committed = co_await router::commit_saved_scene(handle, std::move(request), save.operations);
  if (!committed) co_return fail_from(committed);
  co_return Result<void>();
}

}  // namespace

awaitable<Result<std::string>> open_kept_project(KeptScenes& scenes,
                                                 service::DesktopServiceHandle handle,
                                                 std::string window, json::Value payload) {
  auto project_id = router::ipc_required_string(payload, "projectId");
  if (!project_id) co_return fail_from(project_id);
  auto project = co_await router::get_project_text(handle, std::string(*project_id));
  if (!project) co_return fail_from(project);
  co_return co_await net::run_blocking(handle.runtime->blocking, [&]() -> Result<std::string> {
    if (*project) return scenes.keep_project_text(window, std::move(**project), payload);
    auto answer = scenes.keep_project(window, json::Value(), payload);
    if (!answer) return fail_from(answer);
    return json::write(*answer);
  });
}

awaitable<Result<std::string>> save_kept_scene(KeptScenes& scenes,
                                               service::DesktopServiceHandle handle,
                                               std::string window, json::Value payload,
                                               HandBack hand_back) {
  net::BlockingPool& blocking = handle.runtime->blocking;
  auto save = co_await net::run_blocking(
      blocking, [&] { return scenes.save_payloads(window, std::move(payload)); });
  if (!save) co_return fail_from(save);
  Result<json::Value> saved;
  if (hand_back) {
    const bool stored = scenes.has_stored(window, save->project_id);
    saved = co_await write_window_project(handle, *save, stored, hand_back);
  } else {
    saved = co_await write_project(handle, *save);
  }
  if (!saved) co_return fail_from(saved);
  scenes.note_stored(window, save->project_id);
  // The project is saved: a failed commit leaves its history short, which the page reports.
  auto committed = co_await commit_edits(handle, *save, *saved);
  json::Value answer = json::Value::object();
  answer["project"] = std::move(*saved);
  if (!committed) answer["historyError"] = committed.error().message();
  // Freeing a large scene takes a while: the pool does it after the answer.
  boost::asio::post(blocking, [doomed = std::move(*save)] {});
  co_return json::write(answer);
}

awaitable<Result<std::string>> save_kept_draft(KeptScenes& scenes,
                                               service::DesktopServiceHandle handle,
                                               std::string window, json::Value payload) {
  net::BlockingPool& blocking = handle.runtime->blocking;
  auto draft = co_await net::run_blocking(
      blocking, [&] { return scenes.draft_write(window, std::move(payload)); });
  if (!draft) co_return fail_from(draft);
  auto stored = co_await router::save_workspace_state(
      handle, std::move(draft->key), std::move(draft->value), draft->expected_revision);
  if (!stored) co_return fail_from(stored);
  // The answer leaves the value out: the page has the scene already. Freed on the pool.
  json::Value value = std::exchange(stored->value, json::Value());
  boost::asio::post(blocking, [doomed = std::move(value)] {});
  json::Value answer = json::encode(*stored);
  answer.erase("value");
  co_return json::write(answer);
}

}  // namespace pelm::shell
