#pragma once
// What the pages show beyond the records that the service commands answer: where the session's
// credential is kept, the auto-generation settings the scheduler runs with, and the model the
// host would choose for a capability. These commands are rows of the desktop command router
// alone (as the kept scenes are): neither the service router nor the control API knows them,
// so the service commands' answers stay exactly their records.
//
//   "sessionView.get"           -> {"credentialStorage", "session"}
//   "autoGenerationView.get" {projectId?, nodeIds?}
//       -> {"free"?, "inForce", "paused", "slots"?, "status"}
//   "autoGenerationView.stakes" {projectId?, slotId?} -> {"slots"}
//   "modelChoice.get" {capability, model?} -> {"model"}
//
// Thread safety: every function may run on any thread, concurrently; each reads the runtime's
// parts under their own locks. model_choice blocks (it may read the workspace database).

#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "service/handle.hpp"

namespace pelm::shell {

inline constexpr std::string_view kSessionViewCommand = "sessionView.get";
inline constexpr std::string_view kAutoGenerationViewCommand = "autoGenerationView.get";
inline constexpr std::string_view kModelChoiceCommand = "modelChoice.get";
inline constexpr std::string_view kAutoGenerationStakesCommand = "autoGenerationView.stakes";

// sessionView.get: "session", the answer of pelm.session.get (its capability check included);
// "credentialStorage", while logged in, "system" when the system's password store keeps the
// credential, "memory" when it refused it (the login lasts until the program quits); null when
// logged out.
Result<json::Value> session_view(const service::DesktopServiceHandle& handle);

// autoGenerationView.get: "status", the answer of plugins.auto-generation.status; "inForce",
// the settings the scheduler runs with (the stored values where it reads them, else its
// defaults); "paused", whether the scheduler is paused now (a slot used up its tries). With a
// "projectId", "slots" too: for each of that project's slots, in the order the scheduler reads
// them, {"due", "held", "id", "request", "revision", "runNow", "tries"}, from one read of the
// project's paid requests: "due" whether a tick takes that revision under the settings in force
// (automation::is_due over automation::weighed_slot_heads), whether the package is enabled or
// not; "held" what holds the revision back from a tick (service::RevisionState): null, or
// {"attempts" (how many times the holding request left; for "paidResult", the latest Run now's),
// "reason": "running"|"interrupted"|"cancelled"|"dismissed"|"unanswered"|"paidResult",
// "requestId" (null for "paidResult"), "road": "run"|"auto"}, which need not be its latest
// request; "request" the
// revision's latest paid request whatever road sent it ({"at" (when it was asked, on every road),
// "attempts" (how many times its bytes left), "cancelledBy" (null, "person", "turnedOff",
// "paused"), "nodeId" (null for the scheduler's), "paid", "requestId", "road": "run"|"auto",
// "state"}) or null; "runNow" its latest Run now ({"at", "closed", "end", "nodeId", "paidResult",
// "requestId", "state", "trace"}, "trace" the trace's input while it has no end, else null) or
// null; "tries" the failed tries the scheduler counts for the revision. States are
// service::request_state's, from the host's record. With "nodeIds" (an array of texts, else
// "ipc_nodeIds_invalid"), "free": by node id, the node's latest free request ({"at", "attempts",
// "cancelledBy", "end", "paid", "requestId", "state"}) or null.
// Fails with the read's error ("ipc_projectId_required" for a projectId that is not a text,
// "capability_denied:...", the store's).
Result<json::Value> auto_generation_view(const service::DesktopServiceHandle& handle,
                                         const json::Value& payload);

// autoGenerationView.stakes: what turning auto-generation on must ask about, in one read of the
// workspace: {"slots": [{"nodeId", "paidResult", "projectId", "request", "revision", "slotId"}]},
// every slot of every project that a tick would take but holds for a paid request of its
// revision ("held" above) and that the scheduler's due rule takes but for that (its canvas node
// is there), "request" as above, "nodeId" the slot's instance key. The slot named by "projectId"
// and "slotId", when it is among them, comes first.
Result<json::Value> auto_generation_stakes(const service::DesktopServiceHandle& handle,
                                           const json::Value& payload);

// modelChoice.get: the model a generation of `capability` runs with when it names `model`
// (blank or absent: the host's choice from the model metadata). Fails "ipc_capability_required"
// without a capability text, else with the choice's error ("pelm_model_metadata_unavailable",
// "pelm_model_for_capability_unavailable").
Result<json::Value> model_choice(const service::DesktopServiceHandle& handle,
                                 const json::Value& payload);

}  // namespace pelm::shell
