#pragma once
// Generation inputs (an append-only log of requests per scene node) and generation slots
// (revisioned places per project, definition and instance key, each overwrite filed as
// history).

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/generation.hpp"
#include "store/run_now_memo.hpp"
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

// Sets the member `name` of the row `id`'s input (an object) to `value`, in place: the host's
// own marks of its traces. A row that is not there, or whose input is not an object, fails with
// "generation_input_append_readback_missing".
Result<void> set_generation_input_member(const WorkspaceStore& store, std::string_view id,
                                         std::string_view name, const json::Value& value);

// Blank ids or request time fail with "generation_input_identity_required"; a taken id with
// SQLite's unique-constraint message.
Result<records::GenerationInputRecord> append_generation_input(
    const WorkspaceStore& store, const records::GenerationInputRecord& input);

// The project's inputs (of one node when `node_id` is not blank), newest requested_at first.
Result<std::vector<records::GenerationInputRecord>> list_generation_inputs(
    const WorkspaceStore& store, const records::GenerationInputQuery& query);

// The traces of the node's requests that have no end, oldest first: rows whose input says
// "sent": true and names a text "requestId", when no other row of the node names that request
// but a window's close ("interrupted": true) or another trace.
Result<std::vector<records::GenerationInputRecord>> list_open_traces_of_node(
    const WorkspaceStore& store, std::string_view project_id, std::string_view node_id);

// Every row, of any project, that names the request `request_id` (its text "requestId"), in
// the order made. Reads the whole table: for a person's rare question about one request.
Result<std::vector<records::GenerationInputRecord>> list_rows_of_request(
    const WorkspaceStore& store, std::string_view request_id);

// Creates the slot (no base revision, or -1) or overwrites it (base revision equal to the
// stored one), filing the previous state as history and clearing the result.
Result<records::GenerationSlotRecord> save_generation_slot(const WorkspaceStore& store,
                                                           const records::GenerationSlotSave& save);

Result<std::optional<records::GenerationSlotRecord>> get_generation_slot(
    const WorkspaceStore& store, std::string_view id);

// The input a slot revision was committed with ({"kind", "model", "prompt", ...}): the slot's own
// while it stands at that revision, else as its history filed it; none when neither holds it.
Result<std::optional<json::Value>> get_slot_revision_input(const WorkspaceStore& store,
                                                           std::string_view slot_id,
                                                           std::int64_t revision);

// The project's slots (of one definition when given; a blank one matches none), newest
// updated_at first.
Result<std::vector<records::GenerationSlotRecord>> list_generation_slots(
    const WorkspaceStore& store, const records::GenerationSlotQuery& query);

// One slot as a scheduler weighs it: its identity, statuses and capability, the input's member
// "operation" when that is a string, and only whether a result is stored, never the result.
// The listings leave the last three members false: they are read apart, only for the slots where
// they matter (list_run_now_rows, slots_bound_to_missing_nodes).
struct GenerationSlotHead {
  std::string id;
  std::string project_id;
  std::string definition_id;
  std::int64_t revision = 0;
  std::string edit_status;
  std::string readiness_status;
  std::string capability;
  std::string instance_key;
  std::optional<std::string> operation;
  bool has_result = false;
  // A paid request of this revision holds it from the scheduler (not a result: running, cut off,
  // cancelled or dismissed), or a Run now of it ended with its result.
  bool run_now_open = false;
  bool run_now_paid = false;
  bool bound_node_missing = false;  // a canvas save since its revision left out its node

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

// The slots of every project that are "ready" and hold no result, among each project's `limit`
// newest (as list_generation_slot_heads_of_projects lists them), in one statement: the only
// ones a tick could take. By project id, then newest first; slots of no project are left out.
Result<std::vector<GenerationSlotHead>> list_unfinished_slot_heads(const WorkspaceStore& store,
                                                                   std::uint64_t limit);

// One revision of a slot.
struct SlotRevision {
  std::string slot_id;
  std::int64_t revision = 0;

  friend auto operator<=>(const SlotRevision&, const SlotRevision&) = default;
};

// The Run now rows of each slot revision of the project in `revisions`, with what they say of it
// (read_slot_revision), one list per revision in the order given: the generation inputs of the
// project whose input is a JSON object with "road": "run", the slot's id as its "slotId" and the
// revision as its number "revision" (2.0 is 2), in the order they were made (requested_at, then the
// row added first). The pages and the host record a Run now there: before its request goes out, a
// trace ("sent": true, with the texts "requestId" and "slotId" and the number "revision"); once it
// has ended, a row of the same "requestId" and revision (its result, error, cancel or dismissal).
// Each revision's rows are read through the index on the input's slot id and revision, so what a
// project holds of other slots and revisions costs nothing, and are then kept by the store
// (run_now_memo.hpp) until a row naming the slot is written: a revision read again while nothing
// was written costs no read.
Result<std::vector<RunNowRows>> list_run_now_rows(const WorkspaceStore& store,
                                                  std::string_view project_id,
                                                  std::span<const SlotRevision> revisions);

// A paid request's decision over one slot revision, taken in one transaction with the row it
// writes: `decide` gets the slot (none when the store holds no slot of that id in the project)
// and the revision's Run now rows as list_run_now_rows reads them, and answers the generation
// input to append (none: nothing is written) or why the request may not go out.
using SlotRequestDecision = std::function<Result<std::optional<records::GenerationInputRecord>>(
    const std::optional<records::GenerationSlotRecord>& slot,
    std::span<const records::GenerationInputRecord> run_rows)>;

// Reads, decides and appends in one transaction (append_generation_input's rules for the row).
// Fails with the decision's error, and then nothing is written.
Result<void> decide_slot_request(const WorkspaceStore& store, std::string_view project_id,
                                 const SlotRevision& revision, const SlotRequestDecision& decide);

// Of the project's slots named in `slot_ids`, those bound to a canvas node that the project's
// scene no longer holds, ordered by id: slots whose object binding is {"kind": "scene.node",
// "projectId": <the slot's project>, "sceneId": S, "nodeId": N, ...} (texts), where the
// project's document as get_project_text reads it (a newer scene snapshot laid over it) has a
// "canvasScene" of "id" S whose "nodes" array holds no object of "id" N, and that scene was
// saved after the slot's revision. A scene's save is the snapshot's updated_at when the scene
// read is the snapshot's, else the project's updated_at; the slot's revision's is its
// updated_at (RFC 3339 texts, compared as instants). A scene saved no later than the slot's
// revision lacks a node that was added on a canvas not saved since: such a slot is left out,
// and so is one where either time does not read. Any other binding, a document without such a
// scene, or one that does not read, leaves the slot out. The document is read, in one
// statement with its snapshot and their times, only when one of the slots is bound that way.
Result<std::vector<std::string>> slots_bound_to_missing_nodes(
    const WorkspaceStore& store, std::string_view project_id,
    std::span<const std::string> slot_ids);

// Stores the slot's result and marks it "ready" without changing its revision.
Result<records::GenerationSlotRecord> set_generation_slot_result(const WorkspaceStore& store,
                                                                 std::string_view slot_id,
                                                                 std::int64_t expected_revision,
                                                                 const json::Value& result);

}  // namespace pelm::store
