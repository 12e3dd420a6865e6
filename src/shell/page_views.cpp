#include "shell/page_views.hpp"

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
#include "service/package_ops.hpp"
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
  const service::RunNowReading& latest = *requests.latest;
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
  view["state"] = service::run_now_state(latest, paid.in_flight(latest.request_id));
  // The trace only while there is no end: what a dismissal of a cut-off request records again.
  // Once it has ended, its end says what the pages draw.
  view["trace"] = latest.trace && !latest.end ? latest.trace->input : json::Value(nullptr);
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
  const records::AutomationConfiguration configuration =
      packages::automation_in_force(status.configuration);
  auto heads = std::move(automation::weighed_slot_heads(runtime, handle.client_id,
                                                        std::span(&project, 1), configuration)[0]);
  if (!heads) return fail_from(heads);
  std::vector<store::SlotRevision> revisions;
  revisions.reserve(heads->size());
  for (const store::GenerationSlotHead& slot : *heads)
    revisions.push_back(store::SlotRevision{slot.id, slot.revision});
  const service::PaidRequests& paid = runtime.paid_requests;
  auto readings = paid.read_revisions(runtime.store, project, revisions);
  if (!readings) return fail_from(readings);
  json::Value slots = json::Value::array();
  for (std::size_t i = 0; i < heads->size(); ++i) {
    const store::GenerationSlotHead& slot = (*heads)[i];
    // runNowOpen: a tick would take the slot revision but holds it back while its latest Run
    // now has no end (running, or cut off by the program's end); it takes it once that ends,
    // unless it ended with its result. runNowPaid: a tick would take it but for a Run now of
    // the revision that ended with its result, which counts as the revision's paid result.
    json::Value entry{{"due", automation::is_due(slot, configuration)},
                      {"id", slot.id},
                      {"revision", slot.revision},
                      {"runNow", run_now_view(*(*readings)[i], paid)},
                      {"runNowOpen", slot.run_now_open},
                      {"runNowPaid", slot.run_now_paid}};
    slots.push_back(std::move(entry));
  }
  view["slots"] = std::move(slots);
  json::Value in_flight = json::Value::array();
  for (std::string& id : paid.in_flight_of_project(project))
    in_flight.push_back(std::move(id));
  view["inFlight"] = std::move(in_flight);
  return view;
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
