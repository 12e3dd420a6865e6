#pragma once
// Generation inputs (an append-only log of requests per scene node) and generation slots
// (revisioned places per project, definition and instance key, each overwrite filed as
// history).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/generation.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kGenerationSlotNotFound = "generation_slot_not_found";
inline constexpr std::string_view kGenerationSlotRevisionRequired =
    "generation_slot_revision_required";
inline constexpr std::string_view kGenerationSlotRevisionConflict =
    "generation_slot_revision_conflict";
inline constexpr std::string_view kGenerationSlotIdentityRequired =
    "generation_slot_identity_required";
inline constexpr std::string_view kGenerationSlotProjectRequired =
    "generation_slot_project_required";
inline constexpr std::string_view kGenerationSlotLimitOutOfRange =
    "generation_slot_limit_out_of_range";
inline constexpr std::string_view kGenerationInputIdentityRequired =
    "generation_input_identity_required";
inline constexpr std::string_view kGenerationInputAppendReadbackMissing =
    "generation_input_append_readback_missing";
inline constexpr std::string_view kGenerationInputProjectRequired =
    "generation_input_project_required";
inline constexpr std::string_view kGenerationInputLimitOutOfRange =
    "generation_input_limit_out_of_range";

inline constexpr std::uint64_t kDefaultGenerationInputLimit = 100;
inline constexpr std::uint64_t kMaxGenerationInputLimit = 1000;
inline constexpr std::uint64_t kDefaultGenerationSlotLimit = 500;
inline constexpr std::uint64_t kMaxGenerationSlotLimit = 5000;

// Blank ids or request time fail with "generation_input_identity_required"; a taken id with
// SQLite's unique-constraint message.
Result<records::GenerationInputRecord> append_generation_input(
    const WorkspaceStore& store, const records::GenerationInputRecord& input);

// The project's inputs (of one node when `node_id` is not blank), newest requested_at first.
Result<std::vector<records::GenerationInputRecord>> list_generation_inputs(
    const WorkspaceStore& store, const records::GenerationInputQuery& query);

// Creates the slot (no base revision, or -1) or overwrites it (base revision equal to the
// stored one), filing the previous state as history and clearing the result.
Result<records::GenerationSlotRecord> save_generation_slot(const WorkspaceStore& store,
                                                           const records::GenerationSlotSave& save);

Result<std::optional<records::GenerationSlotRecord>> get_generation_slot(
    const WorkspaceStore& store, std::string_view id);

// The project's slots (of one definition when given; a blank one matches none), newest
// updated_at first.
Result<std::vector<records::GenerationSlotRecord>> list_generation_slots(
    const WorkspaceStore& store, const records::GenerationSlotQuery& query);

// One slot as a scheduler weighs it: its identity, statuses and capability, the input's member
// "operation" when that is a string, and only whether a result is stored, never the result.
struct GenerationSlotHead {
  std::string id;
  std::string project_id;
  std::string definition_id;
  std::int64_t revision = 0;
  std::string edit_status;
  std::string readiness_status;
  std::string capability;
  std::optional<std::string> operation;
  bool has_result = false;

  friend bool operator==(const GenerationSlotHead&, const GenerationSlotHead&) = default;
};

// The same slots, in the same order and under the same query rules, as heads: a stored result
// is only known to be there, never read.
Result<std::vector<GenerationSlotHead>> list_generation_slot_heads(
    const WorkspaceStore& store, const records::GenerationSlotQuery& query);

// The heads of each project's slots, as list_generation_slot_heads lists them for that project
// with no definition and `limit`: one answer per project, in the order given, all read in one
// hold of the store through one prepared statement.
std::vector<Result<std::vector<GenerationSlotHead>>> list_generation_slot_heads_of_projects(
    const WorkspaceStore& store, std::span<const std::string> project_ids, std::uint64_t limit);

// Stores the slot's result and marks it "ready" without changing its revision.
Result<records::GenerationSlotRecord> set_generation_slot_result(const WorkspaceStore& store,
                                                                 std::string_view slot_id,
                                                                 std::int64_t expected_revision,
                                                                 const json::Value& result);

}  // namespace pelm::store
