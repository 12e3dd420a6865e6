#pragma once
// The generation-input and slot operations. Each checks its capability for the calling client
// before it reads or writes anything; the store's validation, revision rules and errors apply
// unchanged.
//
// Thread safety: the operations may run on any thread, concurrently.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/generation.hpp"
#include "service/handle.hpp"
#include "store/generation.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::service {

// generationInputs.append (ProjectsWrite): the stored record.
Result<records::GenerationInputRecord> generation_inputs_append(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationInputRecord& record);

// generationInputs.list (ProjectsRead).
Result<std::vector<records::GenerationInputRecord>> generation_inputs_list(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationInputQuery& query);

// workbench.slots.save (ProjectsWrite): the stored slot.
Result<records::GenerationSlotRecord> workbench_slots_save(const DesktopServiceRuntime& runtime,
                                                           std::string_view client_id,
                                                           const records::GenerationSlotSave& save);

// workbench.slots.list (ProjectsRead).
Result<std::vector<records::GenerationSlotRecord>> workbench_slots_list(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const records::GenerationSlotQuery& query);

// Each project's slots as workbench.slots.list lists them with no definition and `limit`, as
// heads, all in one read (ProjectsRead; a denial answers every project): what a scheduler needs
// to choose the slots it runs, without reading their stored results.
std::vector<Result<std::vector<store::GenerationSlotHead>>> workbench_slot_heads_of_projects(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    std::span<const std::string> project_ids, std::uint64_t limit);

// workbench.runs.list (ProjectsRead): the project's runs, newest first, with their events.
Result<std::vector<store::WorkbenchRunWithEvents>> workbench_runs_list(
    const DesktopServiceRuntime& runtime, std::string_view client_id, std::string_view project_id,
    std::optional<std::uint64_t> limit);

}  // namespace pelm::service
