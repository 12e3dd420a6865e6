/*
 * Opens the secondary windows, remembers which project belongs to which window label and carries a
 * canvas save through to the main window. A project's id is folded into a label, and that label is
 * the key both for the application's window and for the context in the shell state. Opening and
 * publishing both store the context first and emit it as an event last. A save runs the shared
 * canvas save and then publishes, so a failed write leaves the stored context as it was.
 */
#include "shell/canvas_windows.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"
#include "router/typed_requests.hpp"
#include "shell/app_config.hpp"

namespace pelm::shell {
namespace {

constexpr std::string_view kProjectCanvasLabelPrefix = "project-canvas-";
constexpr std::string_view kProjectCanvasUrlPrefix =
    "index.html?pelmWindow=project-canvas&projectId=";
constexpr std::string_view kPromptFollowerUrl = "index.html?pelmWindow=prompt-follower";

bool is_ascii_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Shows and focuses the window with the given label when it exists, else creates it.
Result<void> bring_forward_or_create(platform::Application& app, const platform::WindowSpec& spec) {
  // An existing window keeps the URL, title and size it was created with; of `spec` only the label
  // is used then. If showing fails, focus is not attempted.
  if (const auto window = app.window(spec.label)) {
    if (auto shown = window->show(); !shown) return shown;
    return window->set_focus();
  }
  auto created = app.create_window(spec);
  if (!created) return fail_from(created);
  return {};
}

// Stores {id, project} under the id's label and answers the stored context.
Result<CanvasWindowContext> store_project_context(DesktopNativeServiceState& state,
                                                  const json::OrderedValue& project) {
  // `id` is a view into `project`; the context takes its own string and its own copy of the
  // project, so it does not depend on the caller's value.
  auto id = canvas_project_id(project);
  if (!id) return fail_from(id);
  CanvasWindowContext context{std::string(*id), project};
  // Labels are not unique per id: "a_b" and "a-b" both give "project-canvas-a-b", and the later
  // one replaces the earlier context.
  state.store_canvas_context(project_canvas_window_label(*id), context);
  return context;
}

}  // namespace

std::string project_canvas_window_label(std::string_view project_id) {
  std::string label(kProjectCanvasLabelPrefix);
  // Steps by whole characters, looking at the first byte of each. For "é1" the first byte is no
  // ASCII letter or digit, so one "-" is written and `at` moves by 2 to the "1", giving
  // "project-canvas--1".
  for (std::size_t at = 0; at < project_id.size();) {
    const char c = project_id[at];
    label.push_back(is_ascii_alphanumeric(c) ? c : '-');
    // The lower bound of 1 keeps the loop moving even where the sequence length comes back as 0.
    at += std::max<std::size_t>(1, utf8::sequence_length(project_id, at));
  }
  return label;
}

// The label loses characters of the id, but the URL carries the id encoded, so the page can
// recover the exact one.
platform::WindowSpec project_canvas_window_spec(std::string_view project_id,
                                                const HostWords& words) {
  return platform::WindowSpec{
      .label = project_canvas_window_label(project_id),
      .url = std::string(kProjectCanvasUrlPrefix) + form_urlencoded::encode(project_id),
      .title = std::string(words["window.project-canvas"]),
      .width = 1540,
      .height = 940,
      .min_width = 980,
      .min_height = 640,
  };
}

platform::WindowSpec prompt_follower_window_spec(const HostWords& words) {
  return platform::WindowSpec{
      .label = std::string(kPromptFollowerWindowLabel),
      .url = std::string(kPromptFollowerUrl),
      .title = std::string(words["window.prompt-follower"]),
      .width = 1040,
      .height = 820,
      .min_width = 760,
      .min_height = 520,
  };
}

json::OrderedValue to_json(const CanvasWindowContext& context) {
  json::OrderedValue out = json::OrderedValue::object();
  out["projectId"] = context.project_id;
  out["project"] = context.project;
  return out;
}

// The pointer leads into `payload`, which must outlive its use.
Result<const json::Value*> canvas_payload_project(const json::Value& payload) {
  const json::Value* project = json::find_member(payload, "project");
  if (project == nullptr) return fail(std::string(kProjectCanvasProjectRequired));
  return project;
}

json::OrderedValue canvas_project_in_order(
    const json::Value& project, const std::optional<json::OrderedValue>& ordered_payload) {
  // Falls back to the converted `project` when there is no ordered payload, when it is no object,
  // or when it lacks the member.
  if (ordered_payload && ordered_payload->is_object()) {
    const auto found = ordered_payload->find("project");
    if (found != ordered_payload->end()) return *found;
  }
  return json::to_ordered(project);
}

Result<void> open_project_canvas_window(DesktopNativeServiceState& state,
                                        platform::Application& app,
                                        const json::OrderedValue& project) {
  auto id = canvas_project_id(project);
  if (!id) return fail_from(id);
  // Checked before anything is stored, so a refused project leaves the contexts untouched.
  // Publishing has no such check and takes a blank id.
  if (utf8::is_blank(*id)) return fail(std::string(kProjectCanvasIdRequired));
  // Stored before the window is touched, so that the context can already be looked up by label
  // when a new window's page starts.
  auto context = store_project_context(state, project);
  if (!context) return fail_from(context);
  if (auto shown = bring_forward_or_create(app, project_canvas_window_spec(*id, state.words()));
      !shown) {
    return shown;
  }
  return app.emit(kProjectCanvasContextEvent, to_json(*context));
}

std::optional<CanvasWindowContext> get_canvas_window_context(const DesktopNativeServiceState& state,
                                                             std::string_view label) {
  return state.canvas_context(label);
}

Result<void> publish_canvas_project_update(DesktopNativeServiceState& state,
                                           platform::Application& app,
                                           const json::OrderedValue& project) {
  auto context = store_project_context(state, project);
  if (!context) return fail_from(context);
  // A missing main window counts as success: the context is stored by then, and just the event is
  // left out.
  if (app.window(kMainWindowLabel) == nullptr) return {};
  return app.emit(kProjectCanvasUpdateEvent, to_json(*context));
}

Result<void> open_prompt_follower_window(platform::Application& app, const HostWords& words) {
  return bring_forward_or_create(app, prompt_follower_window_spec(words));
}

// `state` and the payloads are taken by value so that they live in the coroutine's frame across
// the waits; `project` below points into `payload`. `app` is a reference and must outlive the
// save.
boost::asio::awaitable<Result<void>> save_canvas_project(
    std::shared_ptr<DesktopNativeServiceState> state, platform::Application& app,
    json::Value payload, std::optional<json::OrderedValue> ordered_payload) {
  auto project = canvas_payload_project(payload);
  if (!project) co_return fail_from(project);
  auto id_view = canvas_project_id(**project);
  if (!id_view) co_return fail_from(id_view);
  const std::string id(*id_view);
  const json::OrderedValue document = canvas_project_in_order(**project, ordered_payload);

  const service::DesktopServiceHandle& handle = *state->handle();
  // The lambda captures by reference and is itself a coroutine, so its captures live in the
  // closure and not in its own frame. Keeping it as a named local that outlasts the awaited save
  // is what keeps them valid.
  const SaveProjectAt save_at =
      [&](std::int64_t revision) -> boost::asio::awaitable<Result<records::ProjectRecord>> {
    // A local: g++ 12 miscompiles a braced temporary inside a co_await.
    service::ProjectsSaveDocumentRequest save{id, revision, **project};
    co_return co_await router::save_project_document(handle, std::move(save));
  };
  // Passing no held revision makes the save read the store's current revision and write at that
  // one.
  auto saved = co_await save_canvas_window_project(handle, id, **project, std::nullopt, save_at);
  if (!saved) co_return fail_from(saved);

  // Reached after the write has succeeded, so an error from here concerns the id or the event,
  // with the project already in the store.
  co_return publish_canvas_project_update(*state, app, document);
}

}  // namespace pelm::shell
