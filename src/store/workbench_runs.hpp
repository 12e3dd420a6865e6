#pragma once
// Workbench runs: one execution of a workflow per idempotency key, with a numbered event log.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "store/rows.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kWorkbenchRunNotFound = "workbench_run_not_found";
inline constexpr std::string_view kWorkbenchRunIdentityRequired = "workbench_run_identity_required";
inline constexpr std::string_view kWorkbenchRunCreateReadbackMissing =
    "workbench_run_create_readback_missing";
inline constexpr std::string_view kWorkbenchRunStatusReadbackMissing =
    "workbench_run_status_readback_missing";
inline constexpr std::string_view kWorkbenchRunProjectRequired = "workbench_run_project_required";
inline constexpr std::string_view kWorkbenchRunPrefixInvalid = "workbench_run_prefix_invalid";
inline constexpr std::string_view kWorkbenchRunLimitOutOfRange = "workbench_run_limit_out_of_range";

// How many runs a listing answers when it names no limit, and the most it may ask for.
inline constexpr std::uint64_t kDefaultWorkbenchRunLimit = 100;
inline constexpr std::uint64_t kMaxWorkbenchRunLimit = 1000;

// A run with its event log, oldest event first.
struct WorkbenchRunWithEvents {
  WorkbenchRunRecord run;
  std::vector<WorkbenchEventRecord> events;
};

// Creates a "queued" run with event 1 ("queued", {"committedRevision": n}), or returns the run
// that already holds `idempotency_key`, unchanged. Blank ids or key fail with
// "workbench_run_identity_required".
Result<WorkbenchRunRecord> create_workbench_run(const WorkspaceStore& store,
                                                std::string_view project_id,
                                                std::string_view workflow_id,
                                                std::string_view idempotency_key,
                                                std::optional<std::string> run_id,
                                                std::int64_t committed_revision);

Result<std::optional<WorkbenchRunRecord>> get_workbench_run(const WorkspaceStore& store,
                                                            std::string_view id);

Result<std::optional<WorkbenchRunRecord>> find_workbench_run_by_idempotency_key(
    const WorkspaceStore& store, std::string_view idempotency_key);

// Sets any status text; "workbench_run_not_found" when no run has that id.
Result<WorkbenchRunRecord> set_workbench_run_status(const WorkspaceStore& store,
                                                    std::string_view id, std::string_view status);

// Appends the run's next event (one more than its highest number) and returns it;
// "workbench_run_not_found" when no run has that id.
Result<WorkbenchEventRecord> append_workbench_event(const WorkspaceStore& store,
                                                    std::string_view run_id,
                                                    std::string_view event_type,
                                                    const json::Value& payload);

// One run as a reader of its key weighs it: the run, and the error of its latest "failed" event
// (none without one, or when that event's payload has no text "error").
struct WorkbenchRunHead {
  WorkbenchRunRecord run;
  std::optional<std::string> failure;
  // How many attempts of its request left (record_request_send), by its idempotency key.
  std::uint32_t sends = 0;
  // When its latest try began (its latest "running" event): a run taken up again under its key
  // (a failed try, or one cut off before it left) is the new try's. None before its first.
  std::optional<std::string> tried_at;
};

// Records that attempt `attempt` (from 0) of the paid request `request_id` leaves at `at`, sent
// again for `after` (none for the first); the same record twice is kept once.
// forget_request_send takes it back when the attempt did not go after all.
Result<void> record_request_send(const WorkspaceStore& store, std::string_view request_id,
                                 std::uint32_t attempt, std::string_view at,
                                 const std::optional<std::string>& after);
// How many attempts of the paid request `request_id` are recorded as having left.
Result<std::uint32_t> count_request_sends(const WorkspaceStore& store, std::string_view request_id);
Result<void> forget_request_send(const WorkspaceStore& store, std::string_view request_id,
                                 std::uint32_t attempt, std::string_view at);

// One attempt of a paid request that left, as record_request_send kept it.
struct RequestSend {
  std::string at;
  std::optional<std::string> after;  // none for the first
};
// For each request id, its attempts that left, in the order they left.
Result<std::vector<std::vector<RequestSend>>> list_request_sends(
    const WorkspaceStore& store, std::span<const std::string> request_ids);

// For each prefix, the project's runs whose idempotency key begins with it, latest updated
// first (ties: the greater key first), read under one lock through the keys' index. A prefix
// must end with an ASCII character below DEL ("workbench_run_prefix_invalid").
Result<std::vector<std::vector<WorkbenchRunHead>>> list_workbench_runs_by_key_prefix(
    const WorkspaceStore& store, std::string_view project_id,
    std::span<const std::string> prefixes);

// The project's runs, newest first (ties by id), each with its events, read under one lock. A
// blank project id fails with "workbench_run_project_required"; a limit outside 1 to 1000 with
// "workbench_run_limit_out_of_range".
Result<std::vector<WorkbenchRunWithEvents>> list_workbench_runs(const WorkspaceStore& store,
                                                                std::string_view project_id,
                                                                std::optional<std::uint64_t> limit);

}  // namespace pelm::store
