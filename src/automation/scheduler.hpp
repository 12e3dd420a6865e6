#pragma once
// The auto-generation scheduler: while the built-in package "pelm.auto-generation" is installed
// and enabled, it walks every project's generation slots every tick and runs each slot that is
// ready and has no result yet: a workbench run records the attempt, the slot's model is invoked
// through the remote generation service, the answer becomes the slot's current result and the
// package's log gets a line. A slot revision that the host's record of paid requests holds (its
// latest Run now or scheduler run is running, was cut off by the program's end after it left,
// cancelled or dismissed; its latest paid request, whatever road, was sent and never answered;
// or a Run now of it ended with its result) is left alone: only a person's ask or a new
// revision sends it again. The record is the store's, so a hold outlasts a restart and Turn off
// and on. So is a slot bound to a canvas node that is gone: one that a canvas save since the
// slot's revision left out. A run of an earlier process that is still "queued" or "running"
// ends its try without a call when an attempt of its request left (it may have been paid for);
// when none did, nothing was paid and the try takes the run up again.
//
// A slot revision is tried at most maxRetries + 1 times (attempt counts live in memory only);
// with pauseOnFailure, a slot revision that exhausts its tries pauses the scheduler until the
// package is disabled and enabled again or pauseOnFailure is switched off. An unanswered send
// counts as a failed try, and holds its revision besides: it is not tried again. At most
// maxConcurrent slot runs (1 to 32) hold a run permit at once; further tasks wait for one.
//
// Every task of a scheduler (its loop and its slot tasks) runs on one strand of the executor it
// is given, so they interleave only at their waits; a slot's invocation runs on a strand of its
// own, so that a person's cancel of its request ends it at once (the task then gives its permit
// back); blocking work (the workspace database, the package registry, files) runs on the
// runtime's blocking pool.
//
// Thread safety: an AutoGenerationScheduler may be shared between threads; start, wait_idle
// and stop are thread-safe, but wait_idle and stop block and must never run on a thread of
// the scheduler's executor. tick() runs on the scheduler's strand. AutoGenerationThread is
// owned by one thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/automation.hpp"
#include "records/invocation.hpp"
#include "sdk/attempt_look.hpp"
#include "sdk/progress.hpp"
#include "service/handle.hpp"
#include "store/generation.hpp"

namespace pelm::service {
struct RevisionState;
}  // namespace pelm::service

namespace pelm::automation {

// Failure codes of a slot run (the store's and the model choice's codes pass unchanged).
inline constexpr std::string_view kGenerationSlotNotCommitted = "generation_slot_not_committed";
inline constexpr std::string_view kGenerationSlotNotReady = "generation_slot_not_ready";
inline constexpr std::string_view kGenerationSlotMediaInvalid = "generation_slot_media_invalid";
inline constexpr std::string_view kWorkbenchRunReadbackMissing = "workbench_run_readback_missing";

// Linux cuts thread names to 15 bytes.
inline constexpr std::string_view kSchedulerThreadName = "pelm-auto-gener";

inline constexpr std::chrono::milliseconds kTickPeriod{500};
inline constexpr std::chrono::milliseconds kPermitPoll{50};
inline constexpr std::uint64_t kSlotsPerProject = 500;
inline constexpr std::uint64_t kMaxConcurrentSlotRuns = 32;

// What a slot run asks of the remote generation service.
struct InvokeRequest {
  std::string model;
  std::string kind;
  std::string prompt;
  std::vector<records::PelmMediaInput> media;
  json::Value parameters = json::Value::object();
  // The last look before each attempt of the request leaves (sdk::InvokeSeams::before_send):
  // its failure sends nothing more and is the invocation's.
  sdk::AttemptLook before_send{};
};

// Invokes a model and answers its result: the remote generation service's invocation. Called
// on a strand of the scheduler's executor; the awaitable may be cancelled at its waits (a
// person's cancel of its request ends it at once).
using Invoker = std::function<boost::asio::awaitable<Result<records::PelmInvokeResult>>(
    std::shared_ptr<const service::DesktopServiceRuntime> runtime, InvokeRequest request,
    sdk::InvokeProgressSink progress)>;

struct SchedulerOptions {
  Invoker invoke;
  std::chrono::milliseconds tick_period = kTickPeriod;  // the pause after each tick
  std::chrono::milliseconds permit_poll = kPermitPoll;  // how often a waiting task looks again
};

// "auto:<project id>:<slot id>:<revision>": one slot revision.
std::string attempt_key(std::string_view project_id, std::string_view slot_id,
                        std::int64_t revision);
// "<attempt key>:attempt:<failed attempts>": the workbench run of one try.
std::string run_idempotency_key(std::string_view attempt_key, std::uint64_t failed_attempts);

// Whether a tick takes `slot` under `configuration`, before what only the scheduler's memory
// knows (the failed tries of the slot's revision, a pause): not a storyboard analysis, committed
// where the settings require it, ready, without a stored result, of a capability the settings
// list (blanks and case aside), not held by a paid request of its revision, and not bound to a
// canvas node that is gone. The one test of it, for the ticks and the pages' view, over heads
// weighed as weighed_slot_heads weighs them (a tick weighs only the heads of slots that are
// ready and without a result, the only ones it could take).
bool is_due(const store::GenerationSlotHead& slot,
            const records::AutomationConfiguration& configuration);

// Which of the heads that is_due takes on their own columns weighed_slot_heads keeps.
using SlotFilter = std::function<bool(const store::GenerationSlotHead& slot)>;

// Each project's slot heads (service::workbench_slot_heads_of_projects, kSlotsPerProject of
// them), one answer per project in the order given, those that is_due takes on their own
// columns weighed for the rest: whether a paid request of their revision holds them
// (service::RevisionState), whether the canvas node they are bound to is gone. With `wanted`, those
// of them that it does not take are left out, unweighed. A project with heads to weigh costs one
// read of its open Run nows and, for the heads still due, at most one of its slots' bindings and
// one of its scene; a project without any costs nothing more. A read that fails fails its project.
// With `states`, every head's revision is read in that one read, whether due or not, and its
// reading answered there: one list per project, in the heads' order (empty for a project that
// failed). Blocking.
std::vector<Result<std::vector<store::GenerationSlotHead>>> weighed_slot_heads(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    std::span<const std::string> project_ids, const records::AutomationConfiguration& configuration,
    const SlotFilter& wanted = {},
    std::vector<std::vector<service::RevisionState>>* states = nullptr);

// maxConcurrent with 0 taken as 1 and anything above 32 as 32.
std::uint64_t concurrency_limit(const records::AutomationConfiguration& configuration);

class AutoGenerationScheduler {
 public:
  // `client_id` must hold every capability on `runtime`. Starts nothing.
  AutoGenerationScheduler(boost::asio::io_context::executor_type executor,
                          std::shared_ptr<const service::DesktopServiceRuntime> runtime,
                          std::string client_id, SchedulerOptions options);
  // Stops the scheduler (see stop()).
  ~AutoGenerationScheduler();
  AutoGenerationScheduler(const AutoGenerationScheduler&) = delete;
  AutoGenerationScheduler& operator=(const AutoGenerationScheduler&) = delete;

  // Spawns the loop (tick, pause, tick...) on the strand. Once only; nothing after stop().
  void start();

  // One pass over every project's slots: spawns a slot task for each slot that is due, on the
  // strand, and returns without waiting for them. Must run on the strand (executor()).
  boost::asio::awaitable<void> tick();

  // The strand every task of the scheduler runs on.
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  Strand executor() const;

  // Blocks until no slot task is alive.
  void wait_idle();

  // Cancels the loop and every slot task at their next wait and blocks until all have ended
  // (a blocking step already started runs to its end first). A run cut short keeps its status
  // ("running"): the host reads it as cut off, and no later start sends it again. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The scheduler on a thread of its own named "pelm-auto-gener", with a single-threaded
// io_context; the owner stops it and joins the thread.
class AutoGenerationThread {
 public:
  using DiagnosticSink = std::function<void(std::string_view line)>;

  // Starts the thread. When the io_context or the thread cannot be created, writes
  // "auto_generation_runtime_creation_failed:" or "auto_generation_thread_creation_failed:"
  // and the error to `standard_error` (default: standard error) and answers null.
  static std::unique_ptr<AutoGenerationThread> start(
      std::shared_ptr<const service::DesktopServiceRuntime> runtime, std::string client_id,
      SchedulerOptions options, DiagnosticSink standard_error = {});

  ~AutoGenerationThread();  // stop()
  AutoGenerationThread(const AutoGenerationThread&) = delete;
  AutoGenerationThread& operator=(const AutoGenerationThread&) = delete;

  // Stops the scheduler and joins the thread. Idempotent.
  void stop();

  AutoGenerationThread();  // use start()

 private:
  struct WorkGuard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<WorkGuard> work_;  // keeps io_ running until stop()
  std::unique_ptr<AutoGenerationScheduler> scheduler_;
  std::thread thread_;
};

}  // namespace pelm::automation
