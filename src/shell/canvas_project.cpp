/*
 * Settles one save of a canvas project into a write at a revision, a refusal or a creation. With a
 * held revision the write callback goes first, and a revision conflict is the one outcome that
 * sends the save on to read the store; anything else goes straight back. What that read finds,
 * together with what the window holds, then picks the branch. The id lookup beside it serves both
 * JSON value types through one template.
 */
#include "shell/canvas_project.hpp"

#include <utility>

#include "net/runtime.hpp"
#include "router/router.hpp"
#include "router/typed_requests.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "store/projects.hpp"

namespace pelm::shell {
namespace {

using boost::asio::awaitable;

// The view points into the string inside `project`, so the project must outlive the result and
// stay unchanged while it is used.
template <class J>
Result<std::string_view> project_id_of(const J& project) {
  if (!project.is_object()) return fail(std::string(kProjectCanvasIdRequired));
  const auto id = project.find("id");
  if (id == project.end() || !id->is_string()) return fail(std::string(kProjectCanvasIdRequired));
  return std::string_view(id->template get_ref<const std::string&>());
}

}  // namespace

Result<std::string_view> canvas_project_id(const json::Value& project) {
  return project_id_of(project);
}

Result<std::string_view> canvas_project_id(const json::OrderedValue& project) {
  return project_id_of(project);
}

awaitable<Result<records::ProjectRecord>> save_canvas_window_project(
    const service::DesktopServiceHandle& handle, const std::string& project_id,
    const json::Value& document, std::optional<HeldRevision> held, const SaveProjectAt& save_at) {
  if (auto id = canvas_project_id(document); !id) co_return fail_from(id);
  // A conflict alone does not tell whether the store has another revision or no such project, so
  // it falls through to the read below.
  if (held && held->revision) {
    auto saved = co_await save_at(*held->revision);
    if (saved || !saved.error().is(store::kProjectRevisionConflict)) co_return saved;
  }
  auto stored = co_await router::get_project(handle, project_id);
  if (!stored) co_return fail_from(stored);
  if (*stored && !held) co_return co_await save_at((*stored)->revision);
  // `held` is set here, since the line above returned without it. A window at revision 3 against a
  // stored 5 ends the message with "stored revision 5, this window has 3".
  if (*stored) {
    co_return fail(std::string(store::kProjectRevisionConflict) + ": stored revision " +
                   std::to_string((*stored)->revision) + ", this window has " +
                   (held->revision ? std::to_string(*held->revision) : "null"));
  }
  // Deleted since the window read or wrote it: the window's save does not bring it back.
  if (held && held->stored) {
    co_return fail(std::string(store::kProjectNotFound) + ":" + project_id);
  }
  // The document is copied on the pool: the caller keeps its own. The request is a local:
  // g++ 12 miscompiles a braced temporary inside a co_await.
  json::Value copy = co_await net::run_blocking(handle.runtime->blocking, [&] { return document; });
  // The title is read from `document`, not from `copy`, so moving the copy in the same initializer
  // cannot empty it.
  service::ProjectsCreateRequest create{
      .project_id = project_id,
      .name = std::string(
          router::ipc_optional_text(document, "title").value_or(store::kUntitledProjectName)),
      .document = std::move(copy)};
  co_return co_await router::create_project(handle, std::move(create));
}

}  // namespace pelm::shell
