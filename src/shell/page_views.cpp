#include "shell/page_views.hpp"

#include <span>
#include <string>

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

Result<json::Value> auto_generation_view(const service::DesktopServiceHandle& handle,
                                         const json::Value& payload) {
  const service::DesktopServiceRuntime& runtime = *handle.runtime;
  const auto status = service::plugins_auto_generation_status(runtime);
  json::Value view = json::Value::object();
  view["inForce"] = status.in_force;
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
  json::Value slots = json::Value::array();
  for (const store::GenerationSlotHead& slot : *heads) {
    // runNowOpen: a tick would take the slot revision but holds it back while its latest Run
    // now has no end (running, or cut off by the program's end); it takes it once that ends.
    slots.push_back(json::Value{{"due", automation::is_due(slot, configuration)},
                                {"id", slot.id},
                                {"revision", slot.revision},
                                {"runNowOpen", slot.run_now_open}});
  }
  view["slots"] = std::move(slots);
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
