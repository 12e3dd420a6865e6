#include "shell/page_views.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "automation/model_choice.hpp"
#include "automation/scheduler.hpp"
#include "json/decode.hpp"
#include "packages/operations.hpp"
#include "router/router.hpp"
#include "sdk/credential_store.hpp"
#include "sdk/session.hpp"
#include "service/capabilities.hpp"
#include "service/package_ops.hpp"
#include "service/paid_requests.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "service/session_ops.hpp"
#include "store/generation.hpp"

namespace pelm::shell {

Result<json::Value> session_view(const service::DesktopServiceHandle& handle) {
  const service::DesktopServiceRuntime& runtime = *handle.runtime;
  auto state = service::pelm_session_get(runtime, handle.client_id);
  if (!state) return fail_from(state);
  json::Value view = json::Value::object();
  view["credentialStorage"] = nullptr;
  if (state->configured) {
    view["credentialStorage"] =
        runtime.session->credential_store->credential_lasts_this_run_only() ? "memory" : "system";
  }
  view["session"] = json::encode(*state);
  return view;
}

namespace {

// The latest Run now of a slot revision as the pages draw it, or null without one: its request,
// its state as the host knows it, whether a Run now of the revision ended with its result, and
// its rows (how it ended; while it has no end, the trace's input).
json::Value run_now_view(const service::SlotRevisionRequests& requests,
                         const service::PaidRequests& paid) {
  if (!requests.latest) return nullptr;
  const service::RequestReading& latest = *requests.latest;
  const records::GenerationInputRecord& row = latest.trace ? *latest.trace : *latest.end;
  // Member by member: a poll draws this for every slot, and a braced list would build each
  // member twice.
  json::Value view = json::Value::object();
  view["at"] = row.requested_at;
  view["closed"] = latest.closed;
  view["end"] = latest.end ? latest.end->input : json::Value(nullptr);
  view["nodeId"] = row.node_id;
  view["paidResult"] = requests.paid_result;
  view["requestId"] = latest.request_id;
  view["state"] = paid.state_of(latest);
  // The trace only while there is no end: what a dismissal of a cut-off request records again.
  // Once it has ended, its end says what the pages draw.
  view["trace"] = latest.trace && !latest.end ? latest.trace->input : json::Value(nullptr);
  return view;
}

// The latest paid request of a slot revision, whatever road sent it, or null.
json::Value request_view(const std::optional<service::PaidRequestState>& request) {
  if (!request) return nullptr;
  json::Value view = json::Value::object();
  view["at"] = request->at;
  view["attempts"] = request->sends;
  view["cancelledBy"] =
      request->cancelled_by.empty() ? json::Value(nullptr) : json::Value(request->cancelled_by);
  view["nodeId"] = request->road == service::PaidRoad::Auto ? json::Value(nullptr)
                                                            : json::Value(request->node_id);
  view["paid"] = request->paid;
  view["requestId"] = request->request_id;
  view["road"] = service::road_word(request->road);
  view["state"] = request->state;
  return view;
}

// Why a revision is held, or null when nothing holds it.
json::Value held_view(const service::RevisionState& state) {
  if (!state.held_by) return nullptr;
  json::Value view = json::Value::object();
  view["attempts"] = state.held_by->attempts;
  view["reason"] = state.held_by->reason;
  view["requestId"] = state.held_by->request_id.empty() ? json::Value(nullptr)
                                                        : json::Value(state.held_by->request_id);
  view["road"] = service::road_word(state.held_by->road);
  return view;
}

// How many of a node's newest rows are read for its latest free request.
constexpr std::uint64_t kFreeRowsRead = 50;

// The latest free request (the "prompt" road, traced) of a node, as the host reads it, or null.
Result<json::Value> free_request_view(const service::DesktopServiceRuntime& runtime,
                                      const std::string& project_id, const std::string& node_id) {
  const service::PaidRequests& paid = runtime.paid_requests;
  // In flight here first: its trace may not be readable yet.
  std::optional<std::string> request_id = paid.free_request_of_node(project_id, node_id);
  records::GenerationInputQuery query;
  query.project_id = project_id;
  query.node_id = node_id;
  query.limit = kFreeRowsRead;
  auto rows = store::list_generation_inputs(runtime.store, query);  // newest first
  if (!rows) return fail_from(rows);
  const auto is_free = [](const records::GenerationInputRecord& row) {
    const std::string* road = json::find_text(row.input, "road");
    return road != nullptr && *road == "prompt" && json::find_text(row.input, "requestId");
  };
  if (!request_id) {
    for (const records::GenerationInputRecord& row : *rows) {
      if (is_free(row)) {
        request_id = *json::find_text(row.input, "requestId");
        break;
      }
    }
  }
  if (!request_id) {
    // Older than the rows read: a traced request without an end is still the node's.
    auto open = store::list_open_traces_of_node(runtime.store, project_id, node_id);
    if (!open) return fail_from(open);
    for (auto row = open->rbegin(); row != open->rend(); ++row) {
      if (is_free(*row)) {
        request_id = *json::find_text(row->input, "requestId");
        rows->insert(rows->end(), open->begin(), open->end());
        break;
      }
    }
  }
  if (!request_id) return json::Value(nullptr);
  std::reverse(rows->begin(), rows->end());  // in the order made
  const service::RequestReading reading = service::read_request(*rows, *request_id);
  json::Value view = json::Value::object();
  const records::GenerationInputRecord* row = reading.trace ? &*reading.trace
                                              : reading.end ? &*reading.end
                                                            : nullptr;
  // Let out and not readable yet: running, not left yet.
  const service::PaidRequestState request =
      row ? paid.request_of(reading)
          : service::PaidRequestState{.request_id = *request_id,
                                      .road = service::PaidRoad::Prompt,
                                      .at = {},
                                      .node_id = node_id,
                                      .state = "running",
                                      .paid = false,
                                      .cancelled_by = {},
                                      .sends = 0,
                                      .unanswered = false,
                                      .slot_id = {},
                                      .revision = 0};
  view["at"] = row ? json::Value(row->requested_at) : json::Value(nullptr);
  view["attempts"] = request.sends;
  view["cancelledBy"] =
      request.cancelled_by.empty() ? json::Value(nullptr) : json::Value(request.cancelled_by);
  view["end"] = reading.end ? reading.end->input : json::Value(nullptr);
  view["paid"] = request.paid;
  view["requestId"] = *request_id;
  view["state"] = request.state;
  return view;
}

}  // namespace

Result<json::Value> auto_generation_view(const service::DesktopServiceHandle& handle,
                                         const json::Value& payload) {
  const service::DesktopServiceRuntime& runtime = *handle.runtime;
  const auto status = service::plugins_auto_generation_status(runtime);
  json::Value view = json::Value::object();
  view["inForce"] = status.in_force;
  view["paused"] = handle.runtime->paid_requests.auto_paused();
  view["status"] = json::encode(status);
  if (!payload.is_object() || !payload.contains("projectId")) return view;
  auto project_id = router::ipc_required_string(payload, "projectId");
  if (!project_id) return fail_from(project_id);
  const std::string project(*project_id);
  const json::Value* node_ids = json::find_member(payload, "nodeIds");
  if (node_ids != nullptr && !node_ids->is_array()) return fail("ipc_nodeIds_invalid");
  const records::AutomationConfiguration configuration =
      packages::automation_in_force(status.configuration);
  // One read of the project's paid requests: the due rule weighs the heads from the same
  // readings the view answers.
  std::vector<std::vector<service::RevisionState>> read;
  auto heads = std::move(automation::weighed_slot_heads(
      runtime, handle.client_id, std::span(&project, 1), configuration, {}, &read)[0]);
  if (!heads) return fail_from(heads);
  const std::vector<service::RevisionState>& states = read[0];
  const service::PaidRequests& paid = runtime.paid_requests;
  json::Value slots = json::Value::array();
  for (std::size_t i = 0; i < heads->size(); ++i) {
    const store::GenerationSlotHead& slot = (*heads)[i];
    const service::RevisionState& state = states[i];
    json::Value entry = json::Value::object();
    entry["due"] = automation::is_due(slot, configuration);
    // What holds the revision back from a tick, whether a tick would take it or not.
    entry["held"] = held_view(state);
    entry["id"] = slot.id;
    entry["request"] = request_view(state.latest);
    entry["revision"] = slot.revision;
    entry["runNow"] = run_now_view(*state.run_nows, paid);
    entry["tries"] =
        paid.failed_tries(service::scheduler_attempt_key(project, slot.id, slot.revision));
    slots.push_back(std::move(entry));
  }
  view["slots"] = std::move(slots);
  if (node_ids != nullptr) {
    json::Value free = json::Value::object();
    for (const json::Value& node : *node_ids) {
      if (!node.is_string()) return fail("ipc_nodeIds_invalid");
      const std::string& node_id = node.get_ref<const std::string&>();
      auto request = free_request_view(runtime, project, node_id);
      if (!request) return fail_from(request);
      free[node_id] = std::move(*request);
    }
    view["free"] = std::move(free);
  }
  return view;
}

Result<json::Value> auto_generation_stakes(const service::DesktopServiceHandle& handle,
                                           const json::Value& payload) {
  const service::DesktopServiceRuntime& runtime = *handle.runtime;
  const auto status = service::plugins_auto_generation_status(runtime);
  const records::AutomationConfiguration configuration =
      packages::automation_in_force(status.configuration);
  // In one statement, every slot of every project that a tick could take (ready, without a
  // result, among a project's newest it reads); then the paid requests of those it takes.
  if (auto denied =
          service::capability_denial(runtime, handle.client_id, service::Capability::ProjectsRead))
    return *denied;
  auto unfinished = store::list_unfinished_slot_heads(runtime.store, automation::kSlotsPerProject);
  if (!unfinished) return fail_from(unfinished);
  std::map<std::string, std::vector<const store::GenerationSlotHead*>, std::less<>> candidates;
  for (const store::GenerationSlotHead& slot : *unfinished) {
    if (automation::is_due(slot, configuration)) candidates[slot.project_id].push_back(&slot);
  }
  // The slot the person looks at comes first when it is among them.
  const std::string_view first_project =
      router::ipc_optional_text(payload, "projectId").value_or("");
  const std::string_view first_slot = router::ipc_optional_text(payload, "slotId").value_or("");
  json::Value slots = json::Value::array();
  for (const auto& [project_id, found] : candidates) {
    std::vector<store::SlotRevision> revisions;
    for (const store::GenerationSlotHead* slot : found)
      revisions.push_back(store::SlotRevision{slot->id, slot->revision});
    auto states = runtime.paid_requests.read_revisions(runtime.store, project_id, revisions);
    if (!states) return fail_from(states);
    // The scheduler's due rule whole: a held slot whose canvas node is gone is no stake.
    std::vector<std::string> held;
    for (std::size_t i = 0; i < revisions.size(); ++i) {
      if ((*states)[i].held) held.push_back(revisions[i].slot_id);
    }
    std::sort(held.begin(), held.end());
    auto gone = store::slots_bound_to_missing_nodes(runtime.store, project_id, held);
    if (!gone) return fail_from(gone);
    for (std::size_t i = 0; i < revisions.size(); ++i) {
      const service::RevisionState& state = (*states)[i];
      if (!state.held) continue;
      if (std::binary_search(gone->begin(), gone->end(), revisions[i].slot_id)) continue;
      json::Value entry = json::Value::object();
      entry["nodeId"] = found[i]->instance_key;
      entry["paidResult"] = state.paid_result;
      entry["projectId"] = project_id;
      entry["request"] = request_view(state.latest);
      entry["revision"] = revisions[i].revision;
      entry["slotId"] = revisions[i].slot_id;
      const bool looked_at = project_id == first_project && revisions[i].slot_id == first_slot;
      if (looked_at) {
        slots.insert(slots.begin(), std::move(entry));
      } else {
        slots.push_back(std::move(entry));
      }
    }
  }
  json::Value answer = json::Value::object();
  answer["slots"] = std::move(slots);
  return answer;
}

Result<json::Value> model_choice(const service::DesktopServiceHandle& handle,
                                 const json::Value& payload) {
  auto capability = router::ipc_required_string(payload, "capability");
  if (!capability) return fail_from(capability);
  const std::string_view model = router::ipc_optional_text(payload, "model").value_or("");
  auto chosen = automation::model_for_capability(*handle.runtime, model, *capability);
  if (!chosen) return fail_from(chosen);
  json::Value answer = json::Value::object();
  answer["model"] = std::move(*chosen);
  return answer;
}

}  // namespace pelm::shell
