/*
 * Maps each command name to its traits and to the handler that runs it. A handler reads its
 * arguments from the call's payload through a `PayloadReader`, which keeps the first error, then
 * runs one operation with the call's runtime and client id. `command_answer` turns that
 * operation's typed result into the JSON answer. Rows live in one constant table; lookups go
 * through an index built on first use, which points into the table. Reads that move members change
 * the payload, so the order of reads decides both which error is reported and what is left.
 */
#include "router/command_table.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/invoke.hpp"
#include "agents/list.hpp"
#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "packages/builtins.hpp"
#include "packages/operations.hpp"
#include "packages/registry.hpp"
#include "records/assets.hpp"
#include "records/generation.hpp"
#include "records/operations.hpp"
#include "records/packages.hpp"
#include "records/projects.hpp"
#include "records/scene_persistence.hpp"
#include "records/session.hpp"
#include "records/workspace_state.hpp"
#include "router/fetch_html.hpp"
#include "router/own_commands.hpp"
#include "router/router.hpp"
#include "router/test_invoke.hpp"
#include "sdk/credential_store.hpp"
#include "sdk/session.hpp"
#include "service/asset_operations.hpp"
#include "service/capabilities.hpp"
#include "service/generation_ops.hpp"
#include "service/inference_ops.hpp"
#include "service/media_ops.hpp"
#include "service/media_upload_ops.hpp"
#include "service/package_ops.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "service/session_ops.hpp"
#include "storage/storage_ops.hpp"
#include "storage/workspace_state_ops.hpp"

namespace pelm::router {
namespace {

using boost::asio::awaitable;
using json::Value;

// Lets `command_answer` pick its branch for optional results at compile time.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A record's JSON form: the shared records through their encoders, compiled once in
// records/; the storage records have encoders of their own.
template <class T>
Value encode_record(const T& record) {
  // The test holds when some shared encoder accepts the type. Otherwise `json::encode` is used, so
  // a record without a shared encoder still works here.
  if constexpr (requires { records::encode(record); }) {
    return records::encode(record);
  } else {
    return json::encode(record);
  }
}
// These overloads beat the template because they match their types exactly. They must stay above
// `command_answer`: their argument types live in `records`, so a call inside that template would
// not find overloads declared later in this namespace and would fall back to the generic encoder.
Value encode_record(const records::StorageSummary& r) {
  return records::encode_storage_summary(r);
}
Value encode_record(const records::StorageClearResult& r) {
  return records::encode_storage_clear_result(r);
}
Value encode_record(const records::OpenedDirectory& r) {
  return records::encode_opened_directory(r);
}
Value encode_record(const records::WrittenTextRecord& r) {
  return records::encode_written_text_record(r);
}

// An operation's result as the command's answer: a JSON value as it is, nothing as null, an
// absent optional record as null, a record or a list of records as its JSON form.
template <class T>
Result<Value> command_answer(Result<T> result) {
  // An error passes through unchanged, and only past this line may the result be dereferenced.
  if (!result) return fail_from(result);
  // Void has to be sorted out at compile time, since a void result has no value for the other
  // branches to name.
  if constexpr (std::is_void_v<T>) {
    return Value(nullptr);
  } else if constexpr (std::is_same_v<T, Value>) {
    // Moved rather than copied, as a JSON answer can be large and the result is a local copy
    // anyway.
    return std::move(*result);
  } else if constexpr (IsOptional<T>::value) {
    // A lookup that finds nothing is therefore a success with a null answer, not an error.
    if (!result->has_value()) return Value(nullptr);
    return encode_record(**result);
  } else {
    return encode_record(*result);
  }
}

// Reads payload members in the order of the calls. The first read that fails is kept; every
// later read answers an empty value without looking at the payload, so that a request built
// from several reads in one braced list (evaluated in order) stops reading at the first
// failure. `then` runs the operation only when every read succeeded.
class PayloadReader {
 public:
  // Holds references to the call and its payload, so a reader must not outlive the call. The
  // payload is not const because `value` takes members out of it.
  explicit PayloadReader(CommandCall& call) : call_(call), payload_(call.payload) {}

  // The payload must be an object.
  void object() {
    // Records a failure but does not leave the handler. Code after it that touches the payload
    // directly still has to test `failed()`.
    if (!failed_) keep(ipc_payload_object(payload_));
  }
  // `ipc_required_string`, copied.
  std::string text(std::string_view name) {
    // The empty text returned after a failure is only filler: it lets a request struct be
    // completed, and `then` keeps it from reaching an operation.
    if (failed_) return {};
    auto text = keep(ipc_required_string(payload_, name));
    return text ? std::string(*text) : std::string();
  }
  // As with `text`, the 0 after a failure is a filler and does not tell a failed read from a real
  // 0; `failed()` does.
  std::int64_t i64(std::string_view name) {
    if (failed_) return 0;
    return keep(ipc_required_i64(payload_, name)).value_or(0);
  }
  // `ipc_optional_bool`.
  bool flag(std::string_view name, bool fallback = false) {
    // The fallback serves twice, for a member that is not given and as the filler after a failure.
    if (failed_) return fallback;
    return keep(ipc_optional_bool(payload_, name, fallback)).value_or(fallback);
  }
  // `ipc_required_value`; the member is moved out of the payload (each is read once).
  Value value(std::string_view name) {
    // Moving avoids copying whole documents and scenes. A handler must not expect the member to be
    // intact in the payload afterwards.
    if (failed_) return {};
    return keep(ipc_take_required_value(payload_, name)).value_or(Value());
  }
  // `value`, decoded as the record R by `decode`.
  template <class R>
  R value_as(std::string_view name, Result<R> (*decode)(const Value&)) {
    if (failed_) return {};
    Value member = value(name);
    // Tested a second time because taking the member may itself have failed. Decoding the null
    // filler would only yield a second error that is then dropped.
    if (failed_) return {};
    return keep(decode(member)).value_or(R{});
  }
  // The whole payload decoded as the record R by `decode`.
  template <class R>
  R payload_as(Result<R> (*decode)(const Value&)) {
    // Unlike `value_as`, this decodes the payload in place and moves nothing. The decoders also
    // take array forms, so such commands are not tied to an object payload.
    if (failed_) return {};
    return keep(decode(payload_)).value_or(R{});
  }
  // The member's text when it is a string (no object test; empty included), else absent.
  std::optional<std::string> opt_text(std::string_view name) const {
    // This read is const and cannot fail the request: a number where text belongs counts as
    // absent. Handlers that need an object must therefore call `object()` themselves.
    if (failed_) return std::nullopt;
    auto text = ipc_optional_text(payload_, name);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  // An optional unsigned integer: absent or null gives none; anything but a JSON integer of 0
  // or more fails with "ipc_<name>_required".
  std::optional<std::uint64_t> opt_u64(std::string_view name) {
    if (failed_) return std::nullopt;
    const Value* member = json::find_member(payload_, name);
    if (member == nullptr || member->is_null()) return std::nullopt;
    // Covers numbers held as unsigned. A number of 0 or more that is held as signed is picked up
    // by the next test.
    if (member->is_number_unsigned()) return member->get<std::uint64_t>();
    // For `{"limit":-3}` both tests are false and the request fails with "ipc_limit_required". So
    // it does for 5.0, which is a floating point number and not an integer, while 5 is accepted.
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(member->get<std::int64_t>());
    }
    failure(Error("ipc_" + std::string(name) + "_required"));
    return std::nullopt;
  }
  // The text of `first` when the payload has that member, else of `second`; absent unless the
  // chosen member is a string. No object test.
  std::optional<std::string> opt_text_of_first_present(std::string_view first,
                                                       std::string_view second) const {
    // Presence alone decides, not the type. With `{"mediaKind":5,"category":"image"}` the first
    // name is chosen, its value is no string, and the result is absent; the second member is not
    // tried.
    return opt_text(json::find_member(payload_, first) != nullptr ? first : second);
  }

  // The package-management authorisation (PluginsManage), which hands out the registry that
  // the plugins operations work on; null once something failed.
  packages::PackageRegistry* registry() {
    // Because this counts as a read, its place among the reads matters. Handlers that call it
    // first report a refused authorisation before any fault in the payload, and a payload error
    // met earlier skips the authorisation.
    if (failed_) return nullptr;
    auto registry =
        keep(service::authorize_plugins_manage(*call_.handle.runtime, call_.handle.client_id));
    return registry ? registry->get() : nullptr;
  }

  bool failed() const { return failed_.has_value(); }
  // May be called only when `failed()` is true, as it dereferences the kept error.
  const Error& error() const { return *failed_; }

  // The operation's answer, unless a read failed.
  template <class F>
  Result<Value> then(F&& operation) {
    // On failure the operation is not called at all. That is why the callers' lambdas may
    // dereference the registry pointer, which is null in just that case.
    if (failed_) return fail(*failed_);
    return command_answer(std::forward<F>(operation)());
  }

 private:
  // Unwraps a read's result: a value is moved out, while an error is stored and gives an empty
  // optional, which each read then replaces with its filler.
  template <class T>
  std::optional<T> keep(Result<T> result) {
    if (result) return std::move(*result);
    failure(std::move(result.error()));
    return std::nullopt;
  }
  void failure(Error error) {
    // Later errors are dropped, so the caller hears about the first problem in reading order.
    if (!failed_) failed_ = std::move(error);
  }

  CommandCall& call_;
  Value& payload_;
  std::optional<Error> failed_;
};

// The arguments every service operation takes first.
const service::DesktopServiceRuntime& call_runtime(const CommandCall& call) {
  // The handle's runtime must be set; there is no null test here.
  return *call.handle.runtime;
}
std::shared_ptr<const service::DesktopServiceRuntime> call_shared_runtime(const CommandCall& call) {
  // Hands out a share in the runtime instead of a reference. Awaited operations take this form, so
  // the runtime they hold stays alive while they are suspended.
  return call.handle.runtime;
}
const std::string& call_client(const CommandCall& call) {
  // A reference into the call, valid only as long as the call is.
  return call.handle.client_id;
}

// What agent detection reads: the environment the runtime was given at start.
agents::AgentContext agent_context(const CommandCall& call) {
  // The environment comes from the runtime, not from the process at this moment, so later changes
  // to the process environment are not seen.
  return agents::AgentContext::from_environment(call_runtime(call).environment);
}

// The string elements of `approvedPermissions`, in order; anything else is skipped.
std::vector<std::string> approved_permissions(const Value& payload) {
  // Lenient throughout: a missing member or one that is not an array gives an empty list, and
  // `["a",3,"b"]` gives "a" and "b". No error reaches the reader from here.
  std::vector<std::string> permissions;
  const Value* list = json::find_member(payload, "approvedPermissions");
  if (list == nullptr || !list->is_array()) return permissions;
  for (const Value& element : *list) {
    if (element.is_string()) permissions.push_back(element.get<std::string>());
  }
  return permissions;
}

// The answer of workbench.runs.list: each run in camelCase with its events
// ({eventSeq, eventType, payload, createdAt}), members in name order like every answer.
Value encode_workbench_runs(const std::vector<store::WorkbenchRunWithEvents>& runs) {
  // Starting from an explicit array makes an answer without runs `[]` and not null; the same holds
  // for a run without events.
  Value list = Value::array();
  for (const store::WorkbenchRunWithEvents& entry : runs) {
    Value events = Value::array();
    for (const store::WorkbenchEventRecord& event : entry.events) {
      events.push_back(Value{{"createdAt", event.created_at},
                             {"eventSeq", event.event_seq},
                             {"eventType", event.event_type},
                             {"payload", event.payload}});
    }
    const store::WorkbenchRunRecord& run = entry.run;
    // Built by hand from the store's own types, so a field added to a run or an event does not
    // reach the pages until it is named here. The runs are const and their fields are copied; only
    // the local list of events is moved.
    list.push_back(Value{{"committedRevision", run.committed_revision},
                         {"createdAt", run.created_at},
                         {"events", std::move(events)},
                         {"id", run.id},
                         {"idempotencyKey", run.idempotency_key},
                         {"projectId", run.project_id},
                         {"status", run.status},
                         {"updatedAt", run.updated_at},
                         {"workflowId", run.workflow_id}});
  }
  return list;
}

// assets.download and assets.readBase64: one operation under two names.
Result<Value> read_asset_base64(CommandCall& c) {
  // Being a named function, it can stand in two rows that differ in their traits alone.
  PayloadReader in(c);
  service::AssetRequest request{in.text("assetId")};
  return in.then(
      [&] { return service::assets_read_base64(call_runtime(c), call_client(c), request); });
}

// plugins.enable and plugins.disable.
template <bool kEnabled>
Result<Value> set_plugin_enabled(CommandCall& c) {
  // The flag is a template parameter so that each value gives a function of its own with the plain
  // signature the table needs; a capturing lambda would not convert to a function pointer.
  PayloadReader in(c);
  // Authorisation comes before the package id is read, so a refused client learns nothing about
  // its payload.
  auto* registry = in.registry();
  const std::string id = in.text("packageId");
  return in.then([&] { return packages::plugins_set_enabled(*registry, id, kEnabled); });
}

// The three makers below differ only in the member of the arm that they set; the other members
// keep their defaults. The parameter is a plain function pointer, so handlers in the table cannot
// capture anything.
constexpr CommandArm blocking_arm(Result<Value> (*arm)(CommandCall&)) {
  return {.blocking = arm};
}
// For handlers that return an awaitable. The call is passed by reference and must stay alive until
// the awaitable has finished, not just until the handler first suspends.
constexpr CommandArm awaited_arm(awaitable<Result<Value>> (*arm)(CommandCall&)) {
  return {.awaited = arm};
}
// Has the same signature as a blocking handler, so the compiler will not notice if the two makers
// are mixed up in a row.
constexpr CommandArm direct_arm(Result<Value> (*arm)(CommandCall&)) {
  return {.direct = arm};
}

// An arm with a road from the payload's text to the answer's text beside it.
constexpr CommandArm with_text_road(CommandArm arm,
                                    std::optional<std::string> (*road)(std::string_view)) {
  // The arm came by value, so this changes a copy, and the handler that it already holds stays in
  // place next to the text road.
  arm.text = road;
  return arm;
}

// Rows whose arm is one of the router's own commands.
template <Result<Value> (*F)(const Value&, const service::DesktopServiceHandle&)>
constexpr CommandArm own() {
  // The command is a template argument and not a capture, which keeps the lambda convertible to a
  // function pointer. These commands get the payload as const and so cannot move members out of
  // it.
  return blocking_arm([](CommandCall& c) { return F(c.payload, c.handle); });
}
template <Result<Value> (*F)(const Value&, const service::DesktopServiceHandle&)>
constexpr CommandArm own_direct() {
  return direct_arm([](CommandCall& c) { return F(c.payload, c.handle); });
}
template <awaitable<Result<Value>> (*F)(const Value&, const service::DesktopServiceHandle&)>
constexpr CommandArm own_awaited() {
  // The lambda is no coroutine itself but hands on the awaitable of `F`. The references given to
  // `F` point into the call, which has to outlive it.
  return awaited_arm([](CommandCall& c) { return F(c.payload, c.handle); });
}

using Row = CommandRow;
using In = PayloadReader;
using Call = CommandCall;
using S = control_api::ControlApiScope;

// Traits: a command for the desktop's pages alone, or one the control API admits under `scope`.
constexpr CommandTraits kDesktopOnly{};
// Sets the scope alone, so rows that need a further trait, such as `paid` or `quiet`, spell out
// their traits in braces instead.
constexpr CommandTraits open_to(S scope) {
  return {.control_scope = scope};
}

// Each row: name, traits, arm. Payload notation, as each row reads it:
//   in.text(m)   a required non-blank text       in.i64(m)     a required signed integer
//   in.value(m)  a required value of any type    in.flag(m)    an optional boolean (false)
//   in.object()  the payload must be an object   in.opt_text(m) an optional text
//   in.payload_as(d) / in.value_as(m, d): the whole payload / one member read by decoder d
// Reads happen in the order written; braced lists evaluate in order.
constexpr auto kCommands = std::to_array<Row>({
    {"capabilities.get", kDesktopOnly,
     direct_arm([](Call&) -> Result<Value> { return json::encode(service::capabilities_get()); })},
    {"agents.list", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       // Detection has no error result here, so the list is encoded directly without
       // `command_answer`.
       return json::encode(agents::agents_list(agent_context(c)));
     })},
    {"agents.invoke", open_to(S::PelmInvoke), awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // Reads run from left to right: when both are missing, the error names `agentId` and not
       // `prompt`. The three optional texts cannot fail.
       agents::AgentInvokeRequest request{in.text("agentId"), in.text("prompt"),
                                          in.opt_text("systemPrompt"), in.opt_text("model"),
                                          in.opt_text("cwd")};
       // Awaited handlers cannot use `then`, because `co_await` is not possible inside its plain
       // lambda. They test for a failed read themselves, and must do so before the operation
       // starts, or it would run with filler values.
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(co_await agents::agents_invoke(
           call_runtime(c).blocking.get_executor(), agent_context(c), std::move(request)));
     })},
    {"projects.list", open_to(S::SceneRead), blocking_arm([](Call& c) -> Result<Value> {
       // Takes no arguments; whatever the payload holds is ignored.
       return command_answer(service::projects_list(call_runtime(c), call_client(c)));
     })},
    {"projects.listSummaries", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       return command_answer(service::projects_list_summaries(call_runtime(c), call_client(c)));
     })},
    {"projects.get", open_to(S::SceneRead), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       service::ProjectRequest request{in.text("projectId")};
       return in.then(
           [&] { return service::projects_get(call_runtime(c), call_client(c), request); });
     })},
    {"projects.create", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // Needed ahead of the optional id, whose read does not test for an object.
       in.object();
       // A blank id names no project anybody could address: the store makes one instead.
       auto id = in.opt_text("projectId");
       // After the reset a project id of "  " is treated exactly like one that was not given. The
       // first half of the test guards the dereference.
       if (id && utf8::is_blank(*id)) id.reset();
       // The document is taken last, so it is moved out of the payload only once the name has been
       // read successfully.
       service::ProjectsCreateRequest request{std::move(id), in.text("name"), in.value("document")};
       return in.then(
           [&] { return service::projects_create(call_runtime(c), call_client(c), request); });
     })},
    {"projects.saveDocument", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // The document is moved only after the project id and revision were read; a call without
       // `expectedRevision` fails before that.
       service::ProjectsSaveDocumentRequest request{
           in.text("projectId"), in.i64("expectedRevision"), in.value("document")};
       return in.then([&] {
         return service::projects_save_document(call_runtime(c), call_client(c), request);
       });
     })},
    {"projects.delete", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       service::ProjectsDeleteRequest request{in.text("projectId"), in.i64("expectedRevision")};
       return in.then(
           [&] { return service::projects_delete(call_runtime(c), call_client(c), request); });
     })},
    {"projects.replaceScene", open_to(S::SceneWrite), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // Both lists are required, so a caller cannot replace the nodes and leave the edges out.
       // Their types are not tested here: `in.value` takes any JSON value.
       service::ProjectsReplaceSceneRequest request{
           in.text("projectId"), in.i64("expectedRevision"), in.value("nodes"), in.value("edges")};
       return in.then([&] {
         return service::projects_replace_scene(call_runtime(c), call_client(c), request);
       });
     })},
    {"workspace.getState", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       storage::WorkspaceGetStateRequest request{in.text("key")};
       return in.then(
           [&] { return storage::workspace_get_state(call_runtime(c), call_client(c), request); });
     })},
    {"workspace.saveState", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // The value is read before the revision. With both missing, the error is about `value`.
       storage::WorkspaceSaveStateRequest request{in.text("key"), in.value("value"),
                                                  in.i64("expectedRevision")};
       return in.then(
           [&] { return storage::workspace_save_state(call_runtime(c), call_client(c), request); });
     })},
    {"generationInputs.append", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // Two kinds of error are possible: one for a missing `record` member, and the decoder's
       // own, such as "missing field `requestedAt`", for a record that is incomplete.
       auto record = in.value_as("record", records::decode_generation_input_record);
       return in.then([&] {
         return service::generation_inputs_append(call_runtime(c), call_client(c), record);
       });
     })},
    {"generationInputs.list", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // The payload itself is the query, not a member of it. `["p", null, 7]` works as well as an
       // object and means project "p", any node, limit 7.
       auto query = in.payload_as(records::decode_generation_input_query);
       return in.then(
           [&] { return service::generation_inputs_list(call_runtime(c), call_client(c), query); });
     })},
    {"workbench.slots.list", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto query = in.payload_as(records::decode_generation_slot_query);
       return in.then(
           [&] { return service::workbench_slots_list(call_runtime(c), call_client(c), query); });
     })},
    {"workbench.slots.save", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // A null `baseRevision` or `id` decodes as absent, so pages may send either form for a slot
       // that has none.
       auto save = in.payload_as(records::decode_generation_slot_save);
       return in.then(
           [&] { return service::workbench_slots_save(call_runtime(c), call_client(c), save); });
     })},
    // Beyond the generation slots: the runs that auto-generation made of them, so that the
    // pages can tell a running or failed slot (with its error) from a waiting one.
    {"workbench.runs.list", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       const std::string project = in.text("projectId");
       auto limit = in.opt_u64("limit");
       // Tested by hand because the result needs `encode_workbench_runs`, not the general encoding
       // that `then` would apply.
       if (in.failed()) return fail(in.error());
       auto runs = service::workbench_runs_list(call_runtime(c), call_client(c), project, limit);
       // The second check is for the operation's own error; the first one covered only the reads.
       if (!runs) return fail_from(runs);
       return encode_workbench_runs(*runs);
     })},
    {"http.fetchHtml", kDesktopOnly, own_awaited<http_fetch_html>()},
    {"scene.persistence.commitBatch", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // The operations come last and are decoded as a whole: one bad element fails the request,
       // and no part of the batch reaches the service.
       service::ScenePersistenceCommitBatchRequest request{
           in.text("projectId"), in.text("sceneId"), in.i64("snapshotRevision"), in.value("scene"),
           in.value_as("operations", records::decode_scene_persistence_operations)};
       return in.then([&] {
         return service::scene_persistence_commit_batch(call_runtime(c), call_client(c), request);
       });
     })},
    {"assets.list", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       return command_answer(service::assets_list(call_runtime(c), call_client(c)));
     })},
    {"assets.query", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // Every member of the query is optional, so `{}` is a valid request without filters.
       auto query = in.payload_as(records::decode_asset_query);
       return in.then(
           [&] { return service::assets_query(call_runtime(c), call_client(c), query); });
     })},
    {"assets.get", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       service::AssetRequest request{in.text("assetId")};
       return in.then(
           [&] { return service::assets_get(call_runtime(c), call_client(c), request); });
     })},
    {"assets.resolvePath", {.answers_local_path = true}, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // The row sets `answers_local_path` and no control scope, since its answer is a path on
       // this machine.
       service::AssetRequest request{in.text("assetId")};
       return in.then(
           [&] { return service::assets_resolve_path(call_runtime(c), call_client(c), request); });
     })},
    {"assets.import", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       service::AssetsImportRequest request{in.text("name"), in.text("mime"), in.text("base64")};
       // The required texts are read first, so their errors win. The object test then stands
       // before `opt_text`, which would silently read nothing from any other kind of payload.
       in.object();
       request.project_id = in.opt_text("projectId");
       return in.then(
           [&] { return service::assets_import(call_runtime(c), call_client(c), request); });
     })},
    {"assets.importPath", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       service::AssetsImportPathRequest request{in.text("path")};
       in.object();
       // An absent name or type is passed on as absent; no default is filled in at this point.
       request.name = in.opt_text("name");
       request.mime = in.opt_text("mime");
       request.project_id = in.opt_text("projectId");
       return in.then(
           [&] { return service::assets_import_path(call_runtime(c), call_client(c), request); });
     })},
    {"assets.importRemote", open_to(S::PelmInvoke),
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       service::AssetsImportRemoteRequest request(in.text("url"));
       in.object();
       request.name = in.opt_text("name");
       request.mime = in.opt_text("mime");
       request.project_id = in.opt_text("projectId");
       // Checked after the last read and before the download begins, so a request without a usable
       // `url` starts no transfer.
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(co_await service::download_remote_asset(
           call_shared_runtime(c), call_client(c), std::move(request)));
     })},
    {"assets.download", kDesktopOnly, blocking_arm(read_asset_base64)},
    {"assets.readBase64", open_to(S::PelmRead), blocking_arm(read_asset_base64)},
    {"assets.delete", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       service::AssetRequest request{in.text("assetId")};
       return in.then(
           [&] { return service::assets_delete(call_runtime(c), call_client(c), request); });
     })},
    {"storage.getSummary", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       return command_answer(storage::storage_get_summary(call_runtime(c), call_client(c)));
     })},
    {"storage.setConfiguration", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       in.object();
       // `quotaBytes` is read straight from the payload and not through the reader, so it leaves
       // the reader's kept error untouched. `migrateExisting` is the one flag in the table that
       // counts as true when it is not given.
       storage::StorageConfigurationChange change{in.opt_text("storageRoot"),
                                                  ipc_optional_u64(c.payload, "quotaBytes"),
                                                  in.flag("migrateExisting", true)};
       return in.then([&] {
         return storage::storage_set_configuration(call_runtime(c), call_client(c), change);
       });
     })},
    {"storage.clearCache", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       return command_answer(storage::storage_clear_cache(call_runtime(c), call_client(c)));
     })},
    {"storage.clearBucket", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // `mediaKind` wins over `category` whenever it is present. With neither there is no error:
       // the request goes on without a bucket, and the operation has to deal with that.
       storage::StorageClearBucketRequest request{
           in.opt_text_of_first_present("mediaKind", "category")};
       return in.then(
           [&] { return storage::storage_clear_bucket(call_runtime(c), call_client(c), request); });
     })},
    {"storage.openDirectory", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       // Follows the same rule with `subpath` as the preferred name.
       storage::StorageOpenDirectoryRequest request{
           in.opt_text_of_first_present("subpath", "category")};
       return in.then([&] {
         return storage::storage_open_directory(call_runtime(c), call_client(c), request);
       });
     })},
    {"storage.saveBucketText", open_to(S::PelmInvoke), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       in.object();
       // The fields are filled by position, and five of them are texts that may be absent. The
       // body comes from `content`, else from `text`; with neither it is an empty text and the
       // save still runs.
       storage::TextRecordRequest request{
           in.opt_text("id"),
           in.opt_text("fileName"),
           in.opt_text("title"),
           in.opt_text("model"),
           in.opt_text("prompt"),
           in.opt_text_of_first_present("content", "text").value_or(std::string())};
       return in.then([&] {
         return storage::storage_save_bucket_text(call_runtime(c), call_client(c), request);
       });
     })},
    {kDebugStatusCommand, open_to(S::PelmRead), own_direct<debug_status>()},
    {kDebugFrontendLogCommand,
     {.control_scope = S::PelmRead, .quiet = true},
     own_direct<debug_frontend_log>()},
    {"sync.enqueue", open_to(S::PelmInvoke), own<sync_enqueue_command>()},
    {"plugins.list", open_to(S::PluginExecute), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       // `plugins_list` returns a plain list, so its JSON is wrapped in a `Result` to suit `then`.
       // The pointer is dereferenced only inside the lambda, which does not run after a refused
       // authorisation.
       return in.then(
           [&] { return Result<Value>(json::encode(packages::plugins_list(*registry))); });
     })},
    {"plugins.auto-generation.status", open_to(S::PelmRead), own<auto_generation_status_command>()},
    {"plugins.auto-generation.configure", open_to(S::PluginExecute),
     blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       // The package id is fixed here and never read from the payload. A caller of this command
       // can thus change the settings of this one package only, through the same operation that
       // `plugins.configuration.update` uses for any package.
       packages::ConfigurationUpdateRequest request{std::string(packages::kAutoGenerationPackageId),
                                                    in.value("values")};
       return in.then([&] { return packages::plugins_configuration_update(*registry, request); });
     })},
    {"plugins.inspect", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       // `source` may be any JSON value here; telling the kinds of source apart is left to the
       // operation.
       packages::InspectRequest request{in.value("source")};
       in.object();
       request.developer_mode = in.flag("developerMode");
       return in.then([&] { return packages::plugins_inspect(*registry, request); });
     })},
    {"plugins.install", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       // The one plugins command that reads before it authorises.
       In in(c);
       in.object();
       // The source starts as null because it is read only after the authorisation. The
       // permissions are collected now, and a malformed list simply comes out shorter or empty.
       packages::InstallRequest request{.source = nullptr,
                                        .approved_permissions = approved_permissions(c.payload)};
       // From here on a refused client gets the authorisation error, but a payload that is no
       // object has already failed above.
       auto* registry = in.registry();
       request.source = in.value("source");
       in.object();
       // Defaults to false, so developer mode has to be asked for with each install.
       request.developer_mode = in.flag("developerMode");
       return in.then([&] { return packages::plugins_install(*registry, request); });
     })},
    {"plugins.enable", open_to(S::PluginExecute), blocking_arm(set_plugin_enabled<true>)},
    {"plugins.disable", open_to(S::PluginExecute), blocking_arm(set_plugin_enabled<false>)},
    {"plugins.uninstall", kDesktopOnly, blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       // Read after the authorisation, as in the other commands that name a package.
       const std::string id = in.text("packageId");
       return in.then([&] { return packages::plugins_uninstall(*registry, id); });
     })},
    {"plugins.configuration.get", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       const std::string id = in.text("packageId");
       return in.then([&] { return packages::plugins_configuration_get(*registry, id); });
     })},
    {"plugins.configuration.update", open_to(S::PluginExecute),
     blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       // Both members are required; a call without `values` fails and does not count as an empty
       // update.
       packages::ConfigurationUpdateRequest request{in.text("packageId"), in.value("values")};
       return in.then([&] { return packages::plugins_configuration_update(*registry, request); });
     })},
    {"plugins.theme.read", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       packages::ThemeReadRequest request{in.text("packageId"), in.text("themeId")};
       return in.then([&] { return packages::plugins_theme_read(*registry, request); });
     })},
    {"plugins.logs", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       const std::string id = in.text("packageId");
       return in.then([&] { return packages::plugins_logs(*registry, id); });
     })},
    {"plugins.command.execute", open_to(S::PluginExecute),
     blocking_arm([](Call& c) -> Result<Value> {
       In in(c);
       auto* registry = in.registry();
       packages::CommandExecuteRequest request{in.text("packageId"), in.text("command")};
       in.object();
       // `object()` only records a failure, so without this test the lookup below could run on a
       // payload that is not an object.
       if (!in.failed()) {
         auto input = c.payload.find("input");
         // The input is optional: without it the request keeps its default. It is moved, so the
         // payload no longer holds it afterwards.
         if (input != c.payload.end()) request.input = std::move(*input);
       }
       return in.then([&] { return packages::plugins_command_execute(*registry, request); });
     })},
    {"pelm.session.get", open_to(S::PelmRead), blocking_arm([](Call& c) -> Result<Value> {
       return command_answer(service::pelm_session_get(call_runtime(c), call_client(c)));
     })},
    {"pelm.session.login", kDesktopOnly, awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       in.object();
       service::SessionLoginRequest request;
       // A base URL that is absent or not text becomes an empty string and does not stop the
       // login; only the object test and the credential can.
       request.base_url = in.opt_text("baseUrl").value_or(std::string());
       request.credential = in.text("credential");
       if (in.failed()) co_return fail(in.error());
       // The request, with the credential in it, is moved into the operation so that no further
       // copy is made on the way.
       auto state = co_await service::session_login(call_shared_runtime(c), call_client(c),
                                                    std::move(request));
       co_return command_answer(std::move(state));
     })},
    {"pelm.session.logout", kDesktopOnly, awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       co_return command_answer(
           co_await service::session_logout(call_shared_runtime(c), call_client(c)));
     })},
    {"pelm.session.refresh", kDesktopOnly, awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       auto state = co_await service::session_refresh(call_shared_runtime(c), call_client(c));
       co_return command_answer(std::move(state));
     })},
    {"pelm.models.list", open_to(S::PelmRead), awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // Without `force` in the payload the request is built with false.
       service::ForceRequest request(in.flag("force"));
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(
           co_await service::session_models_list(call_shared_runtime(c), call_client(c), request));
     })},
    {"pelm.models.bootstrap", open_to(S::PelmRead),
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // The two flags are filled by position and have the same type, so swapping them would
       // compile and quietly change the meaning.
       service::ModelsBootstrapRequest request{in.flag("force"), in.flag("refresh")};
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(co_await service::session_models_bootstrap(
           call_shared_runtime(c), call_client(c), request));
     })},
    {"pelm.models.contract", open_to(S::PelmRead),
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // The model is required while `force` may be left out.
       service::ModelsContractRequest request{in.text("model"), in.flag("force")};
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(co_await service::session_model_contract(
           call_shared_runtime(c), call_client(c), std::move(request)));
     })},
    {"pelm.quota.get", open_to(S::PelmRead), awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       service::ForceRequest request(in.flag("force"));
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(
           co_await service::session_quota(call_shared_runtime(c), call_client(c), request));
     })},
    {"pelm.media.upload", open_to(S::PelmInvoke),
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // All four texts are required and read in this order, so a missing `fileName` is reported
       // before missing data. The data is copied out of the payload once and then moved along with
       // the request.
       service::MediaUploadRequest request{in.text("fileName"), in.text("mimeType"),
                                           in.text("kind"), in.text("dataBase64")};
       if (in.failed()) co_return fail(in.error());
       co_return command_answer(co_await service::pelm_media_upload(
           call_shared_runtime(c), call_client(c), std::move(request)));
     })},
    {"pelm.test.invoke",
     {.control_scope = S::PelmInvoke, .paid = true, .reports_progress = true},
     awaited_arm([](Call& c) {
       // The one row that hands on the call's progress and paid key. The lambda returns the
       // command's awaitable directly, so the call behind these arguments must live until that has
       // finished.
       return paid_test_invoke_command(c.payload, c.handle, c.progress, c.paid_key);
     })},
    {"inference.capabilities", open_to(S::PelmRead),
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       // The inference operations already answer in JSON, so their results go back without
       // `command_answer`.
       co_return co_await service::inference_capabilities(call_shared_runtime(c), call_client(c));
     })},
    {"inference.submit",
     {.control_scope = S::PelmInvoke, .paid = true},
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       // The whole payload is the job, unread here.
       co_return co_await service::inference_submit(call_shared_runtime(c), call_client(c),
                                                    std::move(c.payload));
     })},
    {"inference.get", open_to(S::PelmInvoke), awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // The job id is the only member read; it is checked before the service is awaited.
       service::InferenceJobRequest request(in.text("jobId"));
       if (in.failed()) co_return fail(in.error());
       co_return co_await service::inference_get(call_shared_runtime(c), call_client(c),
                                                 std::move(request));
     })},
    {"inference.cancel", open_to(S::PelmInvoke),
     awaited_arm([](Call& c) -> awaitable<Result<Value>> {
       In in(c);
       // Uses the same request type as `inference.get`, so both commands report a missing id in
       // the same way.
       service::InferenceJobRequest request(in.text("jobId"));
       if (in.failed()) co_return fail(in.error());
       co_return co_await service::inference_cancel(call_shared_runtime(c), call_client(c),
                                                    std::move(request));
     })},
    {"sync.flush", kDesktopOnly, own_awaited<sync_flush_command>()},
    {"scene.validate", open_to(S::SceneRead), own<scene_validate_command>()},
    {"scene.applyCommand", open_to(S::SceneWrite), own<scene_apply_command_command>()},
    {"scene.buildRenderPlan", open_to(S::SceneRead),
     with_text_road(blocking_arm([](Call& c) {
                      // The payload is the dispatch's own: the document is moved out of it, not
                      // copied.
                      return scene_build_render_plan_command(std::move(c.payload));
                    }),
                    scene_build_render_plan_text)},
});

}  // namespace

std::span<const CommandRow> command_table() {
  // The span refers to a constant with static storage, so callers may keep it and pointers to its
  // rows for the life of the program.
  return kCommands;
}

const CommandRow* find_command(std::string_view command) {
  // Indexed once, on first use; every name is in the table once, so the first equal name is the
  // only one. Never destroyed: a dispatch may still run while the process exits.
  static const auto* const index = [] {
    // Sized for all rows up front, which spares rehashing while it fills. The keys are views of
    // the names in the table and the values point at its rows; both stay valid because the table
    // is constant and never moves.
    auto* rows = new std::unordered_map<std::string_view, const CommandRow*>(kCommands.size());
    for (const CommandRow& row : kCommands)
      rows->emplace(row.name, &row);
    // The static initialisation runs once even when several threads make the first lookup
    // together, and afterwards the index is only read, so lookups need no lock.
    return rows;
  }();
  // Names match exactly, including case: "Projects.list" is not found.
  const auto it = index->find(command);
  return it == index->end() ? nullptr : it->second;
}

const CommandTraits* command_traits(std::string_view command) {
  const CommandRow* row = find_command(command);
  // Null means that there is no such command. A command for the desktop's pages alone gives a
  // valid pointer to traits without a scope, so callers must keep the two cases apart.
  return row != nullptr ? &row->traits : nullptr;
}

}  // namespace pelm::router
