#include "automation/scheduler.hpp"

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "automation/model_choice.hpp"
#include "base/ascii.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "json/decode.hpp"
#include "net/runtime.hpp"
#include "packages/operations.hpp"
#include "sdk/stoppable.hpp"
#include "service/capabilities.hpp"
#include "service/generation_ops.hpp"
#include "service/media_ops.hpp"
#include "service/package_ops.hpp"
#include "service/paid_leave.hpp"
#include "service/paid_requests.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "storage/storage_ops.hpp"
#include "storage/text_records.hpp"
#include "store/generation.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::automation {

namespace asio = boost::asio;

using records::AutomationConfiguration;
using records::GenerationSlotRecord;
using records::PelmInvokeResult;
using service::Capability;
using service::DesktopServiceRuntime;
using store::WorkbenchRunRecord;

namespace {

constexpr std::string_view kStoryboardOperation = "storyboard.analyzeScript";
// An invocation ended by a wait cancelled under it: as the client's own cancelled answer.
constexpr std::string_view kInvocationStopped = "PelmAPI transport error: http_cancelled";

// A slot found due by a tick: what its task needs to know of it.
struct DueSlot {
  std::string id;
  std::string project_id;
  std::string definition_id;
  std::int64_t revision = 0;
};

// What a tick hands to a slot task.
struct SlotTask {
  DueSlot slot;
  std::string attempt_key;
  std::uint64_t limit = 1;
  std::uint64_t max_retries = 0;
  bool pause_on_failure = false;
  std::uint64_t failed_attempts = 0;  // counted for the attempt key when the task was spawned
};

bool runs_capability(const AutomationConfiguration& configuration, std::string_view capability) {
  const std::string_view wanted = utf8::trim(capability);
  return std::any_of(configuration.capabilities.begin(), configuration.capabilities.end(),
                     [&](const std::string& allowed) {
                       return ascii::equals_ignoring_case(utf8::trim(allowed), wanted);
                     });
}

// Fills in what is_due weighs beyond the columns of the heads of one project that is_due takes on
// those columns: whether a paid request of their revision holds them (the host's record), then,
// for those still due, whether their canvas node is gone. With `read_all`, every head's revision
// is read in the same read, and the readings answered in the heads' order. Blocking.
Result<std::vector<service::RevisionState>> weigh(const store::WorkspaceStore& store,
                                                  const service::PaidRequests& paid,
                                                  std::string_view project_id,
                                                  std::span<store::GenerationSlotHead> slots,
                                                  const AutomationConfiguration& configuration,
                                                  bool read_all) {
  std::vector<store::GenerationSlotHead*> read;
  std::vector<bool> candidate;
  for (store::GenerationSlotHead& slot : slots) {
    const bool due = is_due(slot, configuration);
    if (!due && !read_all) continue;
    read.push_back(&slot);
    candidate.push_back(due);
  }
  if (read.empty()) return std::vector<service::RevisionState>();
  std::vector<store::SlotRevision> revisions;
  revisions.reserve(read.size());
  for (const store::GenerationSlotHead* slot : read)
    revisions.push_back(store::SlotRevision{slot->id, slot->revision});
  auto readings = paid.read_revisions(store, project_id, revisions);
  if (!readings) return fail_from(readings);
  std::vector<std::string> unheld;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!candidate[i]) continue;
    store::GenerationSlotHead& slot = *read[i];
    const service::RevisionState& state = (*readings)[i];
    slot.run_now_paid = state.paid_result;
    slot.run_now_open = state.held && !state.paid_result;
    if (!slot.run_now_open && !slot.run_now_paid) unheld.push_back(slot.id);
  }
  if (!unheld.empty()) {
    std::sort(unheld.begin(), unheld.end());
    auto gone = store::slots_bound_to_missing_nodes(store, project_id, unheld);
    if (!gone) return fail_from(gone);
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (candidate[i])
        read[i]->bound_node_missing = std::binary_search(gone->begin(), gone->end(), read[i]->id);
    }
  }
  return readings;
}

// The slots of each project that a tick runs, in the order listed, of those `wanted` takes: one
// answer per project, in the order given (blocking). Only the slots a tick could take at all are
// read (ready, without a result, among each project's kSlotsPerProject newest), every project's
// in one statement; the rest of the due rule is weighed on them. A stored result, often
// megabytes, only counts as being there. A read that fails fails every project.
std::vector<Result<std::vector<DueSlot>>> due_slots(const DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    std::span<const std::string> project_ids,
                                                    const AutomationConfiguration& configuration,
                                                    const SlotFilter& wanted) {
  std::vector<Result<std::vector<DueSlot>>> out;
  out.reserve(project_ids.size());
  auto unfinished = [&]() -> Result<std::vector<store::GenerationSlotHead>> {
    if (auto denied = service::capability_denial(runtime, client_id, Capability::ProjectsRead))
      return *denied;
    return store::list_unfinished_slot_heads(runtime.store, kSlotsPerProject);
  }();
  if (!unfinished) {
    for (std::size_t i = 0; i < project_ids.size(); ++i)
      out.emplace_back(fail_from(std::as_const(unfinished)));
    return out;
  }
  // By project id, each project's newest first, as the store answers them.
  std::unordered_map<std::string_view, std::span<store::GenerationSlotHead>> by_project;
  for (auto first = unfinished->begin(); first != unfinished->end();) {
    auto last = std::find_if(first, unfinished->end(), [&](const store::GenerationSlotHead& slot) {
      return slot.project_id != first->project_id;
    });
    by_project.emplace(first->project_id, std::span(first, last));
    first = last;
  }
  for (const std::string& project_id : project_ids) {
    std::vector<DueSlot>& due = out.emplace_back(std::vector<DueSlot>()).value();
    const auto found = by_project.find(project_id);
    if (found == by_project.end()) continue;
    std::vector<store::GenerationSlotHead> slots;
    for (const store::GenerationSlotHead& slot : found->second) {
      if (is_due(slot, configuration) && (!wanted || wanted(slot))) slots.push_back(slot);
    }
    if (slots.empty()) continue;
    auto weighed =
        weigh(runtime.store, runtime.paid_requests, project_id, slots, configuration, false);
    if (!weighed) {
      out.back() = fail_from(weighed);
      continue;
    }
    for (store::GenerationSlotHead& slot : slots) {
      if (!is_due(slot, configuration)) continue;
      due.push_back(DueSlot{.id = std::move(slot.id),
                            .project_id = std::move(slot.project_id),
                            .definition_id = std::move(slot.definition_id),
                            .revision = slot.revision});
    }
  }
  return out;
}

// The invocation a slot asks for, before its model and media are settled.
struct SlotRequest {
  InvokeRequest invoke;
  std::optional<std::string> request_id;
};

Result<SlotRequest> slot_request(const GenerationSlotRecord& slot) {
  const json::Value& input = slot.input;
  SlotRequest out;
  if (const std::string* prompt = json::find_text(input, "prompt")) {
    out.invoke.prompt = *prompt;
  } else if (const std::string* text = json::find_text(slot.prompt, "text")) {
    out.invoke.prompt = *text;
  } else if (const std::string* templ = json::find_text(slot.prompt, "template")) {
    out.invoke.prompt = *templ;
  }
  const std::string* kind = json::find_text(input, "kind");
  out.invoke.kind = kind ? *kind : slot.capability;
  if (const std::string* model = json::find_text(input, "model")) out.invoke.model = *model;
  if (const json::Value* media = json::find_member(input, "media")) {
    auto decoded = json::decode<std::vector<records::PelmMediaInput>>(*media);
    if (!decoded) {
      return fail(Error(std::string(kGenerationSlotMediaInvalid), std::move(decoded.error())));
    }
    out.invoke.media = std::move(*decoded);
  }
  const json::Value* parameters = json::find_member(input, "parameters");
  if (parameters && parameters->is_object()) out.invoke.parameters = *parameters;

  json::Value& params = out.invoke.parameters;
  if (auto tagged = params.find("__pelmRequestId"); tagged != params.end()) {
    if (tagged->is_string()) out.request_id = tagged->get<std::string>();
    params.erase(tagged);
  }
  if (!out.request_id) {
    if (const std::string* id = json::find_text(params, "requestId")) {
      out.request_id = *id;
    } else if (const std::string* plain = json::find_text(params, "id")) {
      out.request_id = *plain;
    }
  }
  return out;
}

bool is_text_like(std::string_view kind) {
  return ascii::equals_ignoring_case(kind, "text") || ascii::equals_ignoring_case(kind, "script");
}

json::Value run_event(std::int64_t revision, std::string_view slot_id) {
  return json::Value{{"revision", revision}, {"slotId", std::string(slot_id)}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State shared by the scheduler, its loop and its slot tasks

struct AutoGenerationScheduler::State {
  State(asio::io_context::executor_type executor,
        std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
        SchedulerOptions options)
      : strand(asio::make_strand(std::move(executor))),
        runtime(std::move(runtime)),
        client_id(std::move(client_id)),
        options(std::move(options)) {}

  const Strand strand;
  const std::shared_ptr<const DesktopServiceRuntime> runtime;
  const std::string client_id;
  const SchedulerOptions options;

  Mutex attempts_mutex;
  // failed tries by attempt key
  std::unordered_map<std::string, std::uint64_t> attempts GUARDED_BY(attempts_mutex);
  Mutex in_flight_mutex;
  // attempt keys whose task waits or runs
  std::unordered_set<std::string> in_flight GUARDED_BY(in_flight_mutex);
  std::atomic<std::uint64_t> running{0};  // slot tasks holding a run permit
  std::atomic<bool> paused{false};        // a slot exhausted its tries (pauseOnFailure)

  // Pauses or resumes, and says so to the host's gate and views.
  void set_paused(bool now) {
    paused = now;
    runtime->paid_requests.set_auto_paused(now);
  }
  bool enabled = false;  // the last tick saw the package enabled; the loop's own (strand)

  std::atomic<bool> stopping{false};
  Mutex tasks_mutex;
  std::condition_variable_any tasks_changed;
  // alive, by id
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks GUARDED_BY(tasks_mutex);
  std::uint64_t next_task GUARDED_BY(tasks_mutex) = 0;
  std::size_t slot_tasks GUARDED_BY(tasks_mutex) = 0;
  bool started GUARDED_BY(tasks_mutex) = false;

  template <class F>
  auto blocking(F work) {
    return net::run_blocking(runtime->blocking, std::move(work));
  }

  // Appends "<now> <event>" to the package's log; failures are ignored.
  asio::awaitable<void> log(std::string event) {
    std::string line = time::now_rfc3339(*runtime->clock) + " " + event;
    co_await blocking([this, &line] {
      if (auto logged = service::append_auto_generation_log(*runtime, std::move(line)); !logged) {
        diag::report_ignored_failure("auto-generation log", logged.error(),
                                     "the generation goes on without its log line");
      }
    });
  }

  asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

namespace {

using State = AutoGenerationScheduler::State;

// Spawns `task` on the strand, tracked so that stop() can cancel it and wait for it. False,
// and nothing spawned, once the scheduler stops.
bool spawn(const std::shared_ptr<State>& state, asio::awaitable<void> task, bool slot_task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->tasks_mutex);
    if (state->stopping) return false;
    id = state->next_task++;
    state->tasks.emplace(id, signal);
    if (slot_task) ++state->slot_tasks;
  }
  asio::co_spawn(
      state->strand, std::move(task),
      asio::bind_cancellation_slot(signal->slot(), [state, id, slot_task](std::exception_ptr) {
        // A task ends by returning or by cancellation; whatever it threw ends it.
        std::lock_guard lock(state->tasks_mutex);
        state->tasks.erase(id);
        if (slot_task) --state->slot_tasks;
        state->tasks_changed.notify_all();
      }));
  return true;
}

// The start of a try: the slot as the tick saw it, and its workbench run (created, or the one
// an earlier try under this key left). Blocking.
struct OpenedRun {
  GenerationSlotRecord slot;
  WorkbenchRunRecord run;
  bool ended = false;  // the run ended its try already: nothing is called
};

Result<OpenedRun> open_run(const State& state, const SlotTask& task, const std::string& key) {
  const DesktopServiceRuntime& runtime = *state.runtime;
  if (auto denied = service::capability_denial(runtime, state.client_id, Capability::ProjectsRead))
    return *denied;
  auto found = store::get_generation_slot(runtime.store, task.slot.id);
  if (!found) return fail_from(found);
  if (!*found) return fail(std::string(store::kGenerationSlotNotFound));
  GenerationSlotRecord& slot = **found;
  if (slot.revision != task.slot.revision) {
    return fail(std::string(store::kGenerationSlotRevisionConflict));
  }
  if (slot.edit_status != "committed") return fail(std::string(kGenerationSlotNotCommitted));
  if (slot.readiness_status == "blocked") return fail(std::string(kGenerationSlotNotReady));

  // A run that already holds the key and "succeeded", or is "queued" or "running" (cut short by
  // the end of an earlier process) after an attempt of its request left (it may have been paid
  // for), ends the try as it stands, without a call. One that failed, or was cut off before
  // anything left (nothing was paid), is taken up again (the store answers it).
  auto existing = store::find_workbench_run_by_idempotency_key(runtime.store, key);
  if (!existing) return fail_from(existing);
  if (*existing && (*existing)->status != "failed") {
    bool ended = (*existing)->status == "succeeded";
    if (!ended) {
      auto sends = store::count_request_sends(runtime.store, key);
      if (!sends) return fail_from(sends);
      ended = *sends > 0;
    }
    if (ended)
      return OpenedRun{.slot = std::move(slot), .run = std::move(**existing), .ended = true};
  }
  const std::string_view handed = utf8::trim(task.slot.definition_id);
  const std::string workflow = handed.empty() ? slot.definition_id : std::string(handed);
  auto run = store::create_workbench_run(runtime.store, slot.project_id, workflow, key,
                                         std::nullopt, task.slot.revision);
  if (!run) return fail_from(run);
  return OpenedRun{.slot = std::move(slot), .run = std::move(*run)};
}

// What the invocation of a slot needs, settled before the call.
struct PreparedCall {
  InvokeRequest invoke;
  std::optional<std::string> request_id;
  std::string text_record_id;  // the request id, else the run id
  std::string title;
  bool text_like = false;
};

// Before the call: marks the run running, builds the request, chooses the model, inlines the
// media and, for text, writes the request's text record. Blocking.
Result<PreparedCall> prepare_call(const State& state, const SlotTask& task,
                                  const GenerationSlotRecord& slot, const WorkbenchRunRecord& run) {
  const DesktopServiceRuntime& runtime = *state.runtime;
  if (auto event = store::append_workbench_event(runtime.store, run.id, "running",
                                                 run_event(task.slot.revision, task.slot.id));
      !event) {
    return fail_from(event);
  }
  if (auto status = store::set_workbench_run_status(runtime.store, run.id, "running"); !status) {
    return fail_from(status);
  }

  auto request = slot_request(slot);
  if (!request) return fail_from(request);
  if (auto denied = service::capability_denial(runtime, state.client_id, Capability::PelmSdkUse))
    return *denied;
  PreparedCall call;
  call.invoke = std::move(request->invoke);
  call.request_id = std::move(request->request_id);
  auto model = model_for_capability(runtime, call.invoke.model, call.invoke.kind);
  if (!model) return fail_from(model);
  call.invoke.model = std::move(*model);
  auto media =
      service::resolve_media_inputs(runtime, state.client_id, std::move(call.invoke.media));
  if (!media) return fail_from(media);
  call.invoke.media = std::move(*media);

  call.text_like = is_text_like(call.invoke.kind);
  call.text_record_id = call.request_id.value_or(run.id);
  call.title = call.invoke.model + " " + call.invoke.kind;
  std::string extracted = storage::extract_prompt_text(call.invoke.prompt);
  if (call.text_like && !extracted.empty()) {
    const storage::TextRecordRequest record{.id = call.text_record_id,
                                            .title = call.title,
                                            .model = call.invoke.model,
                                            .prompt = extracted,
                                            .content = {}};
    if (auto written = storage::write_bucket_text_record(runtime, record); !written) {
      diag::report_ignored_failure("text record", written.error(),
                                   "the generation goes on without its prompt record");
    }
    call.invoke.prompt = std::move(extracted);
  }
  return call;
}

// After a text call: the answer's text into the text record, and the record into the answer.
void keep_answer_text(const DesktopServiceRuntime& runtime, const PreparedCall& call,
                      PelmInvokeResult& result) {
  const std::string text = storage::extract_output_text(result.response).value_or("");
  const storage::TextRecordRequest record{.id = call.text_record_id,
                                          .title = call.title,
                                          .model = call.invoke.model,
                                          .prompt = call.invoke.prompt,
                                          .content = text};
  auto written = storage::write_bucket_text_record(runtime, record);
  if (!written || !result.response.is_object()) return;
  json::Value& response = result.response;
  if (!text.empty()) {
    response["text"] = text;
    response["outputText"] = text;
  }
  response["textFilePath"] = written->path.string();
  response["textFileName"] = written->file_name;
}

// The end of a try: the result into the slot, the run succeeded. Blocking.
Result<WorkbenchRunRecord> store_result(const State& state, const SlotTask& task,
                                        const WorkbenchRunRecord& run,
                                        const PelmInvokeResult& result) {
  const store::WorkspaceStore& db = state.runtime->store;
  json::Value value = records::encode_pelm_invoke_result(result);
  if (auto stored = store::set_generation_slot_result(db, task.slot.id, task.slot.revision, value);
      !stored) {
    return fail_from(stored);
  }
  if (auto status = store::set_workbench_run_status(db, run.id, "succeeded"); !status) {
    return fail_from(status);
  }
  json::Value payload = run_event(task.slot.revision, task.slot.id);
  payload["result"] = std::move(value);
  if (auto event = store::append_workbench_event(db, run.id, "succeeded", payload); !event) {
    return fail_from(event);
  }
  auto read = store::get_workbench_run(db, run.id);
  if (!read) return fail_from(read);
  if (!*read) return fail(std::string(kWorkbenchRunReadbackMissing));
  return std::move(**read);
}

// Marks the run failed with the error; failures of either write are ignored. Blocking.
void mark_failed(const State& state, const WorkbenchRunRecord& run, const Error& error) {
  const store::WorkspaceStore& db = state.runtime->store;
  constexpr std::string_view kWhy = "the failure itself is answered to the caller";
  if (auto marked = store::set_workbench_run_status(db, run.id, "failed"); !marked)
    diag::report_ignored_failure("run status", marked.error(), kWhy);
  if (auto noted = store::append_workbench_event(db, run.id, "failed",
                                                 json::Value{{"error", error.message()}});
      !noted) {
    diag::report_ignored_failure("run event", noted.error(), kWhy);
  }
}

// Everything from the call's preparation to the stored result, once the run exists.
asio::awaitable<Result<WorkbenchRunRecord>> generate(const std::shared_ptr<State>& state,
                                                     const SlotTask& task, const std::string& key,
                                                     const GenerationSlotRecord& slot,
                                                     const WorkbenchRunRecord& run) {
  auto call = co_await state->blocking([&] { return prepare_call(*state, task, slot, run); });
  if (!call) co_return fail_from(call);

  // The media (inline data, possibly large) go to the call; the rest is needed afterwards.
  InvokeRequest request;
  request.model = call->invoke.model;
  request.kind = call->invoke.kind;
  request.prompt = call->invoke.prompt;
  request.media = std::move(call->invoke.media);
  request.parameters = std::move(call->invoke.parameters);
  // The host's last look, as the request is about to leave: a cancel, Turn off or a pause that
  // came before sends nothing.
  // Whether an attempt left: a cancel that ends the request says whether it was paid for.
  auto left = std::make_shared<std::atomic<bool>>(false);
  request.before_send = service::paid_attempt_look(state->runtime, key, left);
  // On a strand of its own, so that a person's cancel ends it at once, whatever it waits for.
  auto invocation = state->options.invoke(state->runtime, std::move(request),
                                          sdk::InvokeProgressSink(sdk::discard_invoke_progress));
  const std::function<void(std::function<void()>)> register_stop =
      [runtime = state->runtime, key](std::function<void()> stop) {
        runtime->paid_requests.on_stop(key, std::move(stop));
      };
  auto result = co_await sdk::run_stoppable(
      asio::make_strand(state->strand.get_inner_executor()), std::move(invocation), register_stop,
      Result<PelmInvokeResult>(fail(std::string(kInvocationStopped))));
  // A cancel that took the request's end first drops its answer.
  if (!state->runtime->paid_requests.claim_end(key)) {
    co_return fail(
        std::string(*left ? service::kCancelledAfterSending : service::kCancelledBeforeSending));
  }
  if (!result) co_return fail_from(result);

  if (call->text_like) {
    co_await state->blocking([&] { keep_answer_text(*state->runtime, *call, *result); });
  } else {
    co_await service::localize_remote_media(state->runtime, state->client_id, call->invoke.kind,
                                            call->invoke.model, call->request_id, result->response);
  }
  co_return co_await state->blocking([&] { return store_result(*state, task, run, *result); });
}

// One try of a slot revision: the run it ended with, or why it failed.
asio::awaitable<Result<WorkbenchRunRecord>> run_slot(const std::shared_ptr<State>& state,
                                                     const SlotTask& task) {
  const std::string key = run_idempotency_key(task.attempt_key, task.failed_attempts);
  auto opened = co_await state->blocking([&] { return open_run(*state, task, key); });
  if (!opened) co_return fail_from(opened);
  if (opened->ended) co_return std::move(opened->run);

  auto done = co_await generate(state, task, key, opened->slot, opened->run);
  if (!done) {
    // The run's status tells how the try ended, whichever step failed.
    co_await state->blocking([&] { mark_failed(*state, opened->run, done.error()); });
  }
  co_return done;
}

// Gives the run permit and the in-flight entry back, however the task ends.
class SlotTaskHold {
 public:
  SlotTaskHold(std::shared_ptr<State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  ~SlotTaskHold() { release(); }
  SlotTaskHold(const SlotTaskHold&) = delete;
  SlotTaskHold& operator=(const SlotTaskHold&) = delete;

  void take_permit() { permit_ = true; }
  void release() {
    if (released_) return;
    released_ = true;
    if (permit_) state_->running.fetch_sub(1);
    std::lock_guard lock(state_->in_flight_mutex);
    state_->in_flight.erase(key_);
  }

 private:
  std::shared_ptr<State> state_;
  std::string key_;
  bool permit_ = false;
  bool released_ = false;
};

// A slot run let out by the host's gate: out of flight again however the task ends.
class PaidFlight {
 public:
  PaidFlight(std::shared_ptr<State> state, std::string request_id)
      : state_(std::move(state)), request_id_(std::move(request_id)) {}
  ~PaidFlight() { end(); }
  PaidFlight(const PaidFlight&) = delete;
  PaidFlight& operator=(const PaidFlight&) = delete;

  // The scheduler's run is its record: no end row is written. `run_ended`: the try wrote its
  // run's end (else it was cut short and its run reads as cut off).
  void end(bool run_ended = false) {
    if (std::exchange(ended_, true)) return;
    (void)state_->runtime->paid_requests.finish(
        *state_->runtime, request_id_,
        service::PaidEnd{.result = std::nullopt, .error = std::nullopt, .run_ended = run_ended});
  }

 private:
  std::shared_ptr<State> state_;
  std::string request_id_;
  bool ended_ = false;
};

// Whether a try ended because the host stopped it (a cancel, Turn off, a pause at its last look).
bool stopped_by_host(const Error& error) {
  return error.is(service::kPaidRequestCancelled) || error.is(service::kAutoGenerationOff) ||
         error.is(service::kAutoGenerationPaused);
}

asio::awaitable<void> run_generation_slot(std::shared_ptr<State> state, SlotTask task) {
  SlotTaskHold hold(state, task.attempt_key);
  for (;;) {
    std::uint64_t running = state->running.load();
    if (running < task.limit) {
      if (state->running.compare_exchange_weak(running, running + 1)) break;
      continue;
    }
    if (state->stopping) co_return;
    co_await state->pause(state->options.permit_poll);
  }
  hold.take_permit();

  // The host's gate decides now, when the task's turn has come: auto-generation still on and
  // not paused, and nothing of the revision paid or in flight. A task it turns away ends
  // without a try.
  const std::string request_id = run_idempotency_key(task.attempt_key, task.failed_attempts);
  service::PaidAsk ask;
  ask.road = service::PaidRoad::Auto;
  ask.request_id = request_id;
  ask.project_id = task.slot.project_id;
  ask.slot_id = task.slot.id;
  ask.revision = task.slot.revision;
  ask.scheduler_sends = [&state = *state] { return !state.paused && !state.stopping; };
  auto admitted = co_await state->blocking(
      [&] { return state->runtime->paid_requests.admit(*state->runtime, std::move(ask)); });
  if (!admitted) co_return;
  PaidFlight flight(state, request_id);

  auto outcome = co_await run_slot(state, task);
  flight.end(true);
  hold.release();

  // A try that a cancel, Turn off or a pause stopped before it left is no failed try; one
  // cancelled after it left holds its revision (the host's record says so).
  if (!outcome && stopped_by_host(outcome.error())) co_return;
  if (!outcome) {
    std::uint64_t failed = 0;
    {
      std::lock_guard lock(state->attempts_mutex);
      failed = ++state->attempts[task.attempt_key];
    }
    const bool exhausted = failed > task.max_retries;
    if (exhausted && task.pause_on_failure) state->set_paused(true);
    co_await state->log(
        "scheduler.failed slot=" + task.slot.id + " attempt=" + std::to_string(failed) +
        " exhausted=" + (exhausted ? "true" : "false") + " error=" + outcome.error().message());
    co_return;
  }
  {
    std::lock_guard lock(state->attempts_mutex);
    state->attempts.erase(task.attempt_key);
  }
  co_await state->log("scheduler.succeeded slot=" + task.slot.id + " run=" + outcome->id);
}

// The failed tries of the slot revision of `key`.
std::uint64_t failed_attempts(State& state, const std::string& key) {
  std::lock_guard lock(state.attempts_mutex);
  const auto found = state.attempts.find(key);
  return found == state.attempts.end() ? 0 : found->second;
}

// Whether schedule() would spawn a task for the slot revision of `key` now: its tries are not
// used up and no task for it is alive. What it would not spawn needs no more reads.
bool may_schedule(State& state, const std::string& key, std::uint64_t max_retries) {
  if (failed_attempts(state, key) > max_retries) return false;
  std::lock_guard lock(state.in_flight_mutex);
  return !state.in_flight.contains(key);
}

// Takes the slot's attempt key into the in-flight set and spawns its task, unless its tries
// are used up or a task for it is alive.
void schedule(const std::shared_ptr<State>& state, DueSlot slot,
              const AutomationConfiguration& configuration, std::uint64_t limit) {
  std::string key = attempt_key(slot.project_id, slot.id, slot.revision);
  const std::uint64_t failed = failed_attempts(*state, key);
  if (failed > configuration.max_retries) return;
  {
    std::lock_guard lock(state->in_flight_mutex);
    if (!state->in_flight.insert(key).second) return;
  }
  SlotTask task{.slot = std::move(slot),
                .attempt_key = key,
                .limit = limit,
                .max_retries = configuration.max_retries,
                .pause_on_failure = configuration.pause_on_failure,
                .failed_attempts = failed};
  if (!spawn(state, run_generation_slot(state, std::move(task)), true)) {
    std::lock_guard lock(state->in_flight_mutex);
    state->in_flight.erase(key);
  }
}

asio::awaitable<void> run_tick(std::shared_ptr<State> state) {
  const DesktopServiceRuntime& runtime = *state->runtime;
  const std::string& client = state->client_id;
  const packages::AutoGenerationStatus status =
      co_await state->blocking([&] { return service::plugins_auto_generation_status(runtime); });
  if (!status.installed) co_return;
  if (!status.enabled) {
    state->enabled = false;
    state->set_paused(false);
    co_return;
  }
  if (!state->enabled) {
    state->set_paused(false);
    {
      std::lock_guard lock(state->attempts_mutex);
      state->attempts.clear();
    }
    co_await state->log("scheduler.enabled");
    state->enabled = true;
  }

  auto decoded = records::decode_automation_configuration(status.configuration);
  const AutomationConfiguration configuration =
      decoded ? std::move(*decoded) : AutomationConfiguration{};
  if (!configuration.pause_on_failure) state->set_paused(false);
  if (state->paused) co_return;
  const std::uint64_t limit = concurrency_limit(configuration);

  // Summaries: a project whose document cannot be read still has its slots run.
  auto projects =
      co_await state->blocking([&] { return service::projects_list_summaries(runtime, client); });
  if (!projects) {
    co_await state->log("scheduler.projects_failed error=" + projects.error().message());
    co_return;
  }
  std::vector<std::string> project_ids;
  project_ids.reserve(projects->size());
  for (records::ProjectSummaryRecord& project : *projects)
    project_ids.push_back(std::move(project.id));
  // A slot whose task is alive, or whose revision used up its tries, is not weighed.
  const SlotFilter wanted = [&state = *state,
                             &configuration](const store::GenerationSlotHead& slot) {
    return may_schedule(state, attempt_key(slot.project_id, slot.id, slot.revision),
                        configuration.max_retries);
  };
  auto due = co_await state->blocking(
      [&] { return due_slots(runtime, client, project_ids, configuration, wanted); });
  for (std::size_t i = 0; i < project_ids.size(); ++i) {
    if (!due[i]) {
      co_await state->log("scheduler.slots_failed project=" + project_ids[i] +
                          " error=" + due[i].error().message());
      continue;
    }
    for (DueSlot& slot : *due[i])
      schedule(state, std::move(slot), configuration, limit);
  }
}

asio::awaitable<void> run_loop(std::shared_ptr<State> state) {
  while (!state->stopping) {
    co_await run_tick(state);
    co_await state->pause(state->options.tick_period);
  }
}

void write_line(const AutoGenerationThread::DiagnosticSink& sink, std::string line) {
  if (sink) {
    sink(line);
  } else {
    std::cerr << line << '\n';
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string attempt_key(std::string_view project_id, std::string_view slot_id,
                        std::int64_t revision) {
  return service::scheduler_attempt_key(project_id, slot_id, revision);
}

std::string run_idempotency_key(std::string_view attempt_key, std::uint64_t failed_attempts) {
  return service::scheduler_run_key(attempt_key, failed_attempts);
}

bool is_due(const store::GenerationSlotHead& slot, const AutomationConfiguration& configuration) {
  if (slot.operation == kStoryboardOperation) return false;
  if (configuration.require_committed && slot.edit_status != "committed") return false;
  if (slot.readiness_status != "ready") return false;
  if (slot.has_result) return false;
  if (slot.run_now_open || slot.run_now_paid || slot.bound_node_missing) return false;
  return runs_capability(configuration, slot.capability);
}

std::vector<Result<std::vector<store::GenerationSlotHead>>> weighed_slot_heads(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    std::span<const std::string> project_ids, const AutomationConfiguration& configuration,
    const SlotFilter& wanted, std::vector<std::vector<service::RevisionState>>* states) {
  if (states != nullptr) states->clear();
  auto heads =
      service::workbench_slot_heads_of_projects(runtime, client_id, project_ids, kSlotsPerProject);
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i]) {
      if (states != nullptr) states->emplace_back();
      continue;
    }
    std::vector<store::GenerationSlotHead>& slots = *heads[i];
    if (wanted) {
      std::erase_if(slots, [&](const store::GenerationSlotHead& slot) {
        return is_due(slot, configuration) && !wanted(slot);
      });
    }
    auto weighed = weigh(runtime.store, runtime.paid_requests, project_ids[i], slots, configuration,
                         states != nullptr);
    if (!weighed) {
      heads[i] = fail_from(weighed);
    } else if (states != nullptr) {
      states->push_back(std::move(*weighed));
    }
  }
  return heads;
}

std::uint64_t concurrency_limit(const AutomationConfiguration& configuration) {
  return std::clamp<std::uint64_t>(configuration.max_concurrent, 1, kMaxConcurrentSlotRuns);
}

AutoGenerationScheduler::AutoGenerationScheduler(
    asio::io_context::executor_type executor, std::shared_ptr<const DesktopServiceRuntime> runtime,
    std::string client_id, SchedulerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(runtime), std::move(client_id),
                                     std::move(options))) {
  // The host's views read the failed tries from here: one count, the scheduler's.
  state_->runtime->paid_requests.set_tries_source(
      [weak = std::weak_ptr<State>(state_)](std::string_view key) -> std::uint64_t {
        const auto state = weak.lock();
        if (!state) return 0;
        std::lock_guard lock(state->attempts_mutex);
        const auto found = state->attempts.find(std::string(key));
        return found == state->attempts.end() ? 0 : found->second;
      });
}

AutoGenerationScheduler::~AutoGenerationScheduler() {
  stop();
}

void AutoGenerationScheduler::start() {
  {
    std::lock_guard lock(state_->tasks_mutex);
    if (state_->started) return;
    state_->started = true;
  }
  spawn(state_, run_loop(state_), false);
}

asio::awaitable<void> AutoGenerationScheduler::tick() {
  return run_tick(state_);
}

AutoGenerationScheduler::Strand AutoGenerationScheduler::executor() const {
  return state_->strand;
}

void AutoGenerationScheduler::wait_idle() {
  std::unique_lock lock(state_->tasks_mutex);
  state_->tasks_changed.wait(
      lock, [&]() REQUIRES(state_->tasks_mutex) { return state_->slot_tasks == 0; });
}

void AutoGenerationScheduler::stop() {
  {
    std::lock_guard lock(state_->tasks_mutex);
    state_->stopping = true;
    if (state_->tasks.empty()) return;
  }
  // Signals are emitted on the strand, where the tasks use them.
  asio::post(state_->strand, [state = state_] {
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
      std::lock_guard lock(state->tasks_mutex);
      for (const auto& [id, signal] : state->tasks)
        signals.push_back(signal);
    }
    for (const auto& signal : signals)
      signal->emit(asio::cancellation_type::terminal);
  });
  std::unique_lock lock(state_->tasks_mutex);
  state_->tasks_changed.wait(lock,
                             [&]() REQUIRES(state_->tasks_mutex) { return state_->tasks.empty(); });
}

// ---------------------------------------------------------------------------------------------

struct AutoGenerationThread::WorkGuard {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

AutoGenerationThread::AutoGenerationThread() = default;

std::unique_ptr<AutoGenerationThread> AutoGenerationThread::start(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    SchedulerOptions options, DiagnosticSink standard_error) {
  auto owner = std::make_unique<AutoGenerationThread>();
  try {
    owner->io_ = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    write_line(standard_error, std::string("auto_generation_runtime_creation_failed:") + e.what());
    return nullptr;
  }
  // Keeps the io_context running until stop() lets it run out of work.
  owner->work_ = std::make_unique<WorkGuard>(WorkGuard{asio::make_work_guard(*owner->io_)});
  try {
    owner->thread_ = std::thread([io = owner->io_.get()] { io->run(); });
    // Named from here, so that the name is there once start() returns.
    pthread_setname_np(owner->thread_.native_handle(), std::string(kSchedulerThreadName).c_str());
  } catch (const std::system_error& e) {
    write_line(standard_error, std::string("auto_generation_thread_creation_failed:") + e.what());
    return nullptr;
  }
  owner->scheduler_ = std::make_unique<AutoGenerationScheduler>(
      owner->io_->get_executor(), std::move(runtime), std::move(client_id), std::move(options));
  owner->scheduler_->start();
  return owner;
}

AutoGenerationThread::~AutoGenerationThread() {
  stop();
}

void AutoGenerationThread::stop() {
  if (scheduler_) scheduler_->stop();
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelm::automation
