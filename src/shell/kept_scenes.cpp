#include "shell/kept_scenes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "net/runtime.hpp"
#include "router/router.hpp"
#include "scene/command.hpp"

namespace pelm::shell {

namespace {

constexpr std::string_view kOpen = "canvasScene.open";
constexpr std::string_view kApply = "canvasScene.apply";
constexpr std::string_view kPlan = "canvasScene.plan";
constexpr std::string_view kHold = "canvasScene.hold";
constexpr std::string_view kCommit = "canvasScene.commit";
constexpr std::string_view kDraft = "canvasScene.draft";
constexpr std::array<std::string_view, 6> kCommands = {kOpen, kApply,  kPlan,
                                                       kHold, kCommit, kDraft};

json::Value revision_answer(const scene::SceneDocument& document) {
  json::Value answer = json::Value::object();
  answer["revision"] = document.revision;
  return answer;
}

bool same_view(const scene::RenderViewport& a, const scene::RenderViewport& b) {
  return a.width == b.width && a.height == b.height;
}

}  // namespace

bool is_kept_scene_command(std::string_view command) {
  return std::ranges::find(kCommands, command) != kCommands.end();
}

KeptScenes::KeptScenes(std::shared_ptr<const time::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<KeptScenes::Entry> KeptScenes::entry(std::string_view window) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(window);
  return found == entries_.end() ? nullptr : found->second;
}

Result<std::pair<std::shared_ptr<KeptScenes::Entry>, std::unique_lock<std::mutex>>>
KeptScenes::matching(const std::string& window, const json::Value& payload) const {
  auto scene_id = router::ipc_required_string(payload, "sceneId");
  if (!scene_id) return std::unexpected(std::move(scene_id.error()));
  auto revision = router::ipc_required_i64(payload, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  std::shared_ptr<Entry> found = entry(window);
  if (found == nullptr) return fail(std::string(kCanvasSceneNotKept));
  std::unique_lock lock(found->mutex);
  if (found->scene->id != *scene_id || found->scene->revision != *revision) {
    return fail(std::string(kCanvasSceneNotKept));
  }
  return std::pair{std::move(found), std::move(lock)};
}

Result<json::Value> KeptScenes::open(const std::string& window, json::Value payload) {
  auto document = router::ipc_take_required_value(payload, "document");
  if (!document) return std::unexpected(std::move(document.error()));
  auto decoded = scene::decode_scene_document(std::move(*document));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto made = std::make_shared<Entry>();
  made->scene = std::make_shared<scene::SceneDocument>(std::move(*decoded));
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

Result<json::Value> KeptScenes::apply(const std::string& window, const json::Value& payload) {
  auto command_value = router::ipc_required_value(payload, "command");
  if (!command_value) return std::unexpected(std::move(command_value.error()));
  auto kept = matching(window, payload);
  if (!kept) return std::unexpected(std::move(kept.error()));
  Entry& entry = *kept->first;
  auto command = scene::decode_scene_command(std::move(*command_value));
  if (!command) return std::unexpected(std::move(command.error()));
  if (!entry.track) entry.track = scene::track_scene(*entry.scene);
  // A held scene, or one a commit is writing, stays as it is: edit a copy of it.
  if (entry.scene.use_count() > 1) {
    entry.scene = std::make_shared<scene::SceneDocument>(*entry.scene);
  }
  auto change = scene::apply_kept_scene_command(*entry.scene, *entry.track, *command, *clock_);
  if (!change) return fail(change.error().to_error());
  json::Value answer = revision_answer(*entry.scene);
  answer["change"] = std::move(*change);
  return answer;
}

Result<json::Value> KeptScenes::plan(const std::string& window, const json::Value& payload) {
  auto camera_value = router::ipc_required_value(payload, "camera");
  if (!camera_value) return std::unexpected(std::move(camera_value.error()));
  auto camera = scene::decode_scene_camera(*camera_value);
  if (!camera) return std::unexpected(std::move(camera.error()));
  auto viewport_value = router::ipc_required_value(payload, "viewport");
  if (!viewport_value) return std::unexpected(std::move(viewport_value.error()));
  auto viewport = scene::decode_render_viewport(*viewport_value);
  if (!viewport) return std::unexpected(std::move(viewport.error()));
  const std::optional<std::uint64_t> basis = router::ipc_optional_u64(payload, "basis");
  auto kept = matching(window, payload);
  if (!kept) return std::unexpected(std::move(kept.error()));
  Entry& entry = *kept->first;
  if (!entry.track) entry.track = scene::track_scene(*entry.scene);
  SentPlan made{.number = ++plans_, .camera = *camera, .viewport = *viewport, .plan = {}};
  json::Value answer = json::Value::object();
  answer["number"] = made.number;
  if (basis && entry.sent && entry.sent->number == *basis && entry.sent->camera == *camera &&
      same_view(entry.sent->viewport, *viewport)) {
    auto next = scene::next_scene_render_plan(*entry.scene, *entry.track,
                                              std::move(entry.sent->plan), *camera, *viewport);
    answer["basis"] = *basis;
    answer["change"] = std::move(next.change);
    made.plan = std::move(next.plan);
  } else {
    made.plan = scene::build_scene_render_plan(*entry.scene, *camera, *viewport);
    scene::scene_planned(*entry.track, *entry.scene);
    answer["plan"] = scene::encode_scene_render_plan(made.plan);
  }
  entry.sent = std::move(made);
  return answer;
}

Result<json::Value> KeptScenes::hold(const std::string& window, const json::Value& payload) {
  auto kept = matching(window, payload);
  if (!kept) return std::unexpected(std::move(kept.error()));
  Entry& entry = *kept->first;
  entry.held = entry.scene;
  return revision_answer(*entry.held);
}

Result<json::Value> KeptScenes::commit_payload(const std::string& window,
                                               const json::Value& payload) {
  auto project_id = router::ipc_required_value(payload, "projectId");
  if (!project_id) return std::unexpected(std::move(project_id.error()));
  auto scene_id = router::ipc_required_string(payload, "sceneId");
  if (!scene_id) return std::unexpected(std::move(scene_id.error()));
  auto revision = router::ipc_required_i64(payload, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto operations = router::ipc_required_value(payload, "operations");
  if (!operations) return std::unexpected(std::move(operations.error()));
  std::shared_ptr<Entry> found = entry(window);
  if (found == nullptr) return fail(std::string(kCanvasSceneSnapshotMissing));
  std::shared_ptr<const scene::SceneDocument> snapshot;
  {
    std::lock_guard lock(found->mutex);
    const auto at_revision = [&](const std::shared_ptr<const scene::SceneDocument>& document) {
      return document != nullptr && document->id == *scene_id && document->revision == *revision;
    };
    if (at_revision(found->held)) {
      snapshot = found->held;
    } else if (at_revision(found->scene)) {
      snapshot = found->scene;
    }
    found->held = nullptr;
  }
  if (snapshot == nullptr) return fail(std::string(kCanvasSceneSnapshotMissing));
  json::Value batch = json::Value::object();
  batch["projectId"] = std::move(*project_id);
  batch["sceneId"] = snapshot->id;
  batch["snapshotRevision"] = snapshot->revision;
  batch["scene"] = scene::encode_scene_document(*snapshot);
  batch["operations"] = std::move(*operations);
  return batch;
}

Result<json::Value> KeptScenes::draft_payload(const std::string& window, json::Value payload) {
  auto key = router::ipc_take_required_value(payload, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto expected = router::ipc_take_required_value(payload, "expectedRevision");
  if (!expected) return std::unexpected(std::move(expected.error()));
  auto value = router::ipc_take_required_value(payload, "value");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return fail(router::ipc_member_required("value"));
  auto kept = matching(window, payload);
  if (!kept) return std::unexpected(std::move(kept.error()));
  (*value)["scene"] = scene::encode_scene_document(*kept->first->scene);
  json::Value write = json::Value::object();
  write["key"] = std::move(*key);
  write["expectedRevision"] = std::move(*expected);
  write["value"] = std::move(*value);
  return write;
}

void KeptScenes::release(std::string_view window) {
  std::shared_ptr<Entry> dropped;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(window);
  if (found == entries_.end()) return;
  dropped = std::move(found->second);
  entries_.erase(found);
}

bool KeptScenes::keeps(std::string_view window) const {
  return entry(window) != nullptr;
}

boost::asio::awaitable<Result<std::string>> serve_kept_scene_command(
    KeptScenes& scenes, net::BlockingPool& blocking, std::string window, std::string command,
    json::Value payload, const ServiceRoad& service) {
  Result<json::Value> answer = co_await net::run_blocking(blocking, [&]() -> Result<json::Value> {
    if (command == kOpen) return scenes.open(window, std::move(payload));
    if (command == kApply) return scenes.apply(window, payload);
    if (command == kPlan) return scenes.plan(window, payload);
    if (command == kHold) return scenes.hold(window, payload);
    if (command == kDraft) return scenes.draft_payload(window, std::move(payload));
    return scenes.commit_payload(window, payload);
  });
  if (answer && command == kCommit) {
    answer = co_await service(std::string(kSceneCommitCommand), std::move(*answer));
  } else if (answer && command == kDraft) {
    answer = co_await service(std::string(kSaveStateCommand), std::move(*answer));
    if (answer && answer->is_object()) answer->erase("value");
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await net::run_blocking(blocking, [&] { return json::write(*answer); });
}

}  // namespace pelm::shell
