/*
 * Implements commands that read their own payload members, run one operation and encode its result
 * as the answer. The scene functions work purely on the document in the payload and keep nothing
 * between calls. The render plan has two roads: one over parsed values, copying or moving the
 * members out, and one straight from text to text, which returns nothing for input it does not
 * accept so that the caller can take the first road. The sync and package functions work on the
 * handle's runtime, while the debug functions turn to the debug console instead.
 */
#include "router/own_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "json/stream_decode.hpp"
#include "json/text_reader.hpp"
#include "packages/operations.hpp"
#include "records/operations.hpp"
#include "router/router.hpp"
#include "scene/apply.hpp"
#include "scene/command.hpp"
#include "scene/document.hpp"
#include "scene/render_plan.hpp"
#include "scene/validation.hpp"
#include "service/package_ops.hpp"
#include "service/runtime.hpp"
#include "service/sync_ops.hpp"

namespace pelm::router {

namespace {

// The member `name` of the payload, any value (ipc_required_value); moved out of `owned` (the
// payload itself, when the caller hands it over) instead of copied, so that a large document
// reaches its reader without a copy.
Result<json::Value> member_value(const json::Value& payload, json::Value* owned,
                                 std::string_view name) {
  // When `owned` is set it points at the same object as `payload`, so a member taken through it
  // must not be read again. A null `owned` leaves the caller's payload whole.
  return owned == nullptr ? ipc_required_value(payload, name)
                          : ipc_take_required_value(*owned, name);
}

Result<scene::SceneDocument> read_document(const json::Value& payload, json::Value* owned) {
  auto value = member_value(payload, owned, "document");
  if (!value) return fail_from(value);
  return scene::decode_scene_document(std::move(*value));
}

// Each member is decoded before the next is looked up, so a payload with several defects reports
// the first in the order document, camera, viewport. An undecodable document without a camera
// gives the document's error, not "ipc_camera_required".
Result<json::Value> plan_scene(const json::Value& payload, json::Value* owned) {
  auto document = read_document(payload, owned);
  if (!document) return fail_from(document);
  auto camera = member_value(payload, owned, "camera");
  if (!camera) return fail_from(camera);
  auto decoded_camera = scene::decode_scene_camera(*camera);
  if (!decoded_camera) return fail_from(decoded_camera);
  auto viewport = member_value(payload, owned, "viewport");
  if (!viewport) return fail_from(viewport);
  auto decoded_viewport = scene::decode_render_viewport(*viewport);
  if (!decoded_viewport) return fail_from(decoded_viewport);
  // The document can be moved into the plan because nothing reads it afterwards.
  return scene::encode_scene_render_plan(
      scene::build_scene_render_plan(std::move(*document), *decoded_camera, *decoded_viewport));
}

}  // namespace

Result<json::Value> debug_status(const json::Value& /*payload*/,
                                 const service::DesktopServiceHandle& /*handle*/) {
  json::Value answer = json::Value::object();
  answer["enabled"] = diag::debug_console_enabled();
  // A path that is no valid UTF-8 is shown with replacement characters.
  answer["logFile"] = utf8::decode_lossy(diag::debug_console_log_path().string());
  return answer;
}

json::Value debug_frontend_log_to(const json::Value& payload, diag::DebugConsole& console) {
  // The switch is tested first, so that with the console off the payload is not looked at.
  if (console.enabled() && payload.is_object()) {
    const auto message = ipc_optional_text(payload, "message");
    if (message && !message->empty()) {
      const auto category = ipc_optional_text(payload, "category");
      // The default label stands in only for a category that is absent or not a text; an empty
      // text stays an empty label. A latency sent as the text "5" is not a number and is logged as
      // none.
      console.log(category.value_or("FE-LOG"), ipc_optional_number(payload, "elapsedMs"), *message);
    }
  }
  json::Value answer = json::Value::object();
  answer["ok"] = true;
  return answer;
}

Result<json::Value> debug_frontend_log(const json::Value& payload,
                                       const service::DesktopServiceHandle& /*handle*/) {
  return debug_frontend_log_to(payload, diag::process_debug_console());
}

Result<json::Value> sync_enqueue_command(const json::Value& payload,
                                         const service::DesktopServiceHandle& handle) {
  // Tested before the optional members are read, so that a payload of the wrong shape is refused
  // at once rather than first treated as an object full of defaults.
  if (!payload.is_object()) return fail(std::string(kPayloadObjectRequired));
  service::SyncEnqueueRequest request;
  // An optional member of the wrong type counts as absent, not as an error: an `operationType` of
  // 7 gives the default type, and a `projectId` of 7 gives no project.
  request.operation_type = std::string(
      ipc_optional_text(payload, "operationType").value_or(service::kDefaultSyncOperationType));
  if (const auto project_id = ipc_optional_text(payload, "projectId")) {
    request.project_id = std::string(*project_id);
  }
  // Only a missing envelope is refused; an explicit null is a value and is queued.
  auto envelope = ipc_required_value(payload, "envelope");
  if (!envelope) return fail_from(envelope);
  request.envelope = std::move(*envelope);
  auto enqueued = service::sync_enqueue(*handle.runtime, handle.client_id, request);
  if (!enqueued) return fail_from(enqueued);
  return records::encode_sync_enqueue_result(*enqueued);
}

// An Asio awaitable starts running when it is awaited, not when the function is called, so the
// handle passed by reference must still be alive then.
boost::asio::awaitable<Result<json::Value>> sync_flush_command(
    const json::Value& /*payload*/, const service::DesktopServiceHandle& handle) {
  auto flushed = co_await service::sync_flush(handle.runtime, handle.client_id);
  if (!flushed) co_return fail_from(flushed);
  co_return records::encode_sync_flush_result(*flushed);
}

Result<json::Value> auto_generation_status_command(const json::Value& /*payload*/,
                                                   const service::DesktopServiceHandle& handle) {
  // The client id is not passed on, so the answer does not depend on who asks.
  return json::encode(service::plugins_auto_generation_status(*handle.runtime));
}

Result<json::Value> scene_validate_command(const json::Value& payload,
                                           const service::DesktopServiceHandle& /*handle*/) {
  auto document = read_document(payload, nullptr);
  if (!document) return fail_from(document);
  // The validation has an error type of its own, which is converted to the router's common error
  // here.
  if (auto valid = scene::validate_scene_document(*document); !valid) {
    return fail(valid.error().to_error());
  }
  json::Value answer = json::Value::object();
  answer["revision"] = document->revision;
  answer["valid"] = true;
  return answer;
}

Result<json::Value> scene_apply_command_command(const json::Value& payload,
                                                const service::DesktopServiceHandle& /*handle*/) {
  auto document = read_document(payload, nullptr);
  if (!document) return fail_from(document);
  auto command = ipc_required_value(payload, "command");
  if (!command) return fail_from(command);
  auto decoded = scene::decode_scene_command(std::move(*command));
  if (!decoded) return fail_from(decoded);
  // The edit gives a new document instead of an acknowledgement, so the caller replaces its own
  // with the answer. Moving a node in a document of revision 1, for example, answers with revision
  // 2.
  auto applied = scene::apply_scene_command(*document, *decoded);
  if (!applied) return fail(applied.error().to_error());
  return scene::encode_scene_document(*applied);
}

Result<json::Value> scene_build_render_plan_command(
    const json::Value& payload, const service::DesktopServiceHandle& /*handle*/) {
  return plan_scene(payload, nullptr);
}

Result<json::Value> scene_build_render_plan_command(json::Value&& payload) {
  // The same object is passed as the payload to read and as the source to move from. Members may
  // be gone even when an error comes back, so the caller must not use the payload again.
  return plan_scene(payload, &payload);
}

// Reads the members in whatever order the text has them, in a single pass. The value road's fixed
// order matters only for which error is reported, and this function reports none: each failure
// gives nothing.
std::optional<std::string> scene_build_render_plan_text(std::string_view payload) {
  json::TextReader reader(payload);
  scene::SceneDocument document;
  scene::SceneCamera camera;
  scene::RenderViewport viewport;
  bool has_document = false;
  bool has_camera = false;
  bool has_viewport = false;
  // A member read once into its record; a second one leaves the answer to the value road,
  // whose parsed payload keeps the last.
  const auto once = [&reader](bool& seen, auto& record) {
    if (seen) return false;
    seen = true;
    return json::read_text_value(reader, record);
  };
  if (!reader.enter_object()) return std::nullopt;
  std::string key;
  while (reader.next_member(key)) {
    bool read = false;
    if (key == "document") {
      read = once(has_document, document);
    } else if (key == "camera") {
      read = once(has_camera, camera);
    } else if (key == "viewport") {
      read = once(has_viewport, viewport);
    } else {
      // Other members do not spoil the request, but the reader must still get past them.
      read = reader.skip_value();
    }
    if (!read) return std::nullopt;
  }
  // Leaving the loop does not prove success: the reader must be free of errors and accept the end
  // of the text. Without the three flags, a missing camera or viewport would be planned with its
  // default values as if it had been sent.
  if (!reader.ok() || !reader.finish() || !has_document || !has_camera || !has_viewport) {
    return std::nullopt;
  }
  std::string answer;
  // Every visible node is written with its plan members around it.
  answer.reserve(payload.size() + 64 * document.nodes.size());
  scene::append_scene_render_plan(answer, document, camera, viewport);
  return answer;
}

}  // namespace pelm::router
