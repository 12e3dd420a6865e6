/*
 * Puts a capability check in front of the store's generation and workbench calls. Each operation
 * asks capability_denial about the calling client first and returns that error without reaching
 * the store; otherwise the store's result is handed back as it is. Saving and appending need
 * ProjectsWrite, the listings ProjectsRead. A new operation has to keep this order.
 */
#include "service/generation_ops.hpp"

#include "service/runtime.hpp"
#include "store/generation.hpp"

namespace pelm::service {

Result<records::GenerationInputRecord> generation_inputs_append(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationInputRecord& record) {
  // A value here is the refusal itself, which becomes the failed result; an empty one lets the
  // call go on.
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
    return *denied;
  return store::append_generation_input(runtime.store, record);
}

Result<std::vector<records::GenerationInputRecord>> generation_inputs_list(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationInputQuery& query) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  return store::list_generation_inputs(runtime.store, query);
}

Result<records::GenerationSlotRecord> workbench_slots_save(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationSlotSave& save) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
    return *denied;
  return store::save_generation_slot(runtime.store, save);
}

Result<std::vector<records::GenerationSlotRecord>> workbench_slots_list(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationSlotQuery& query) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  return store::list_generation_slots(runtime.store, query);
}

// The answer is a vector and not one result, so a refusal has to be expressed per project.
std::vector<Result<std::vector<store::GenerationSlotHead>>> workbench_slot_heads_of_projects(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    std::span<const std::string> project_ids, std::uint64_t limit) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) {
    // Repeats the refusal once per requested id: three ids give three failed results, and no ids
    // give an empty vector even for a refused client.
    return std::vector<Result<std::vector<store::GenerationSlotHead>>>(project_ids.size(), *denied);
  }
  return store::list_generation_slot_heads_of_projects(runtime.store, project_ids, limit);
}

Result<std::vector<store::WorkbenchRunWithEvents>> workbench_runs_list(
    const DesktopServiceRuntime& runtime, std::string_view client_id, std::string_view project_id,
    std::optional<std::uint64_t> limit) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  // The limit goes on as given, so an absent one is left for the store to interpret.
  return store::list_workbench_runs(runtime.store, project_id, limit);
}

}  // namespace pelm::service
