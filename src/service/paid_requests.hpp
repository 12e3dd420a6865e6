#pragma once
// The host's one record of paid requests. Every road that pays the remote service for a
// generation goes through it: a window's Run now, Retry or "run it again", a free request of the
// Generate panel, and the auto-generation scheduler's slot runs. Each request has one record
// from before its bytes leave to its one end, and every reader (the scheduler, every window's
// nodes and panels, the history, the turn-on question) reads that record alone:
//
//   admit  the gate, at the moment of sending, in one store transaction with the trace it writes:
//          run    (a slot's Run now) the slot must be there at the revision asked, committed and
//                 not blocked; no request of that revision may be in flight, whoever sent it.
//          prompt (a request of no slot) goes unless a request of its node is in flight; its
//                 trace is written when it names a node.
//          auto   (the scheduler) auto-generation must be on and not paused; the revision must
//                 not be held (see RevisionState) nor in flight. The scheduler's workbench run
//                 is its record; no trace row is written.
//          invoke (the command pelm.test.invoke, from a window or an outside program) goes; as a
//                 request of no node, it keeps no rows.
//   leave  the last look before each attempt leaves (model chosen, media uploaded; the client's
//          retry of an answered 408/425/429/5xx, or of an attempt that never went on the wire,
//          asks again): a cancel, and for the scheduler Turn off or a pause, that came before
//          sends nothing more. The attempt it lets go is on the record before its bytes may
//          leave (a program killed meanwhile reads it as paid), and taken back when the wire
//          says none of its bytes were written (take_back): the record keeps the attempts that
//          went on the wire. They are its end row's "sends", [{"after", "at"}] ("after" null for
//          the first, else why the one before was sent again); a scheduler request's, whose run
//          keeps no such fact, are in the store (store::record_request_send).
//   end    exactly one: its result, its failure (before it left: not paid), cancelled before it
//          left (not paid) or after (paid), or none at all when the program ends first (cut off).
//          The end is written, then the request leaves the in-flight set, so that a reader never
//          sees a request of this process that has neither. A cancel stops the sending task at
//          once (the stop its sender registered): no attempt, no poll of its job after it.
//
// What a request is now comes from its rows and from this process's knowledge: a trace (or a
// scheduler run still "queued" or "running") without an end is running when this process let
// it out, and was cut off by the end of an earlier process otherwise: after its first attempt
// left (paid), or before (not sent, nothing paid).
//
// Thread safety: shared by every thread of the process; one mutex orders the decisions (held
// across the store transaction, never while waiting for anything else), another guards the
// requests this process knows (never held while the store is).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "records/generation.hpp"
#include "store/generation.hpp"
#include "store/run_now_reading.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::service {

struct DesktopServiceRuntime;

// Why a request may not go out. The sentences are said to a person as they stand; the
// scheduler's refusals end its task quietly.
inline constexpr std::string_view kRunNowAlreadyRunning =
    "This slot’s Run now is already running (paid for once): its node shows the result when it "
    "comes.";
// A free request asked for a node whose free request is in flight.
inline constexpr std::string_view kFreeRequestAlreadyRunning =
    "This node’s request is already running (paid for once): the node shows its result when it "
    "comes.";
// A Run now asked over a window's view of its slot revision when the revision has had a newer
// paid request since (another window's press of the same moment whose request has already
// ended).
inline constexpr std::string_view kRunNowAlreadySent =
    "This slot’s Run now was just sent (paid for once): its node shows its result. Run now again "
    "pays for another.";
inline constexpr std::string_view kPaidRequestIdTaken = "paid_request_id_taken";
inline constexpr std::string_view kAutoGenerationOff = "auto_generation_off";
inline constexpr std::string_view kAutoGenerationPaused = "auto_generation_paused";
inline constexpr std::string_view kSlotRevisionPaid = "generation_slot_revision_paid";
inline constexpr std::string_view kSlotRevisionHeld = "generation_slot_revision_held";
// A cancel's end: the request had not left (nothing was paid), or had (it was paid for).
inline constexpr std::string_view kCancelledBeforeSending = "paid_request_cancelled:before_sending";
inline constexpr std::string_view kCancelledAfterSending = "paid_request_cancelled:after_sending";
inline constexpr std::string_view kPaidRequestCancelled = "paid_request_cancelled";
// A paid send whose body left and whose answer never came (the sdk's words, after its transport
// prefix): the service may have taken it, and only a person sends it again.
inline constexpr std::string_view kPaidRequestUnanswered = "paid_request_unanswered";

// Whether a request's error says its send went unanswered: it begins with
// kPaidRequestUnanswered, as it stands or after the sdk's "PelmAPI transport error: ".
bool ended_unanswered(std::string_view error);

enum class PaidRoad { Run, Prompt, Auto, Invoke };

// The road's word in the pages' records: "run", "prompt", "auto", "invoke".
std::string_view road_word(PaidRoad road);

// The scheduler's key of one slot revision, "auto:<project id>:<slot id>:<revision>", and of one
// try of it, "<attempt key>:attempt:<failed tries>": the idempotency key of its workbench run
// and the id of its request.
std::string scheduler_attempt_key(std::string_view project_id, std::string_view slot_id,
                                  std::int64_t revision);
std::string scheduler_run_key(std::string_view attempt_key, std::uint64_t failed_attempts);

// What a request's rows say, and of a slot revision's Run now rows (store/run_now_reading.hpp).
using store::read_request;
using store::read_slot_revision;
using store::RequestReading;
using store::SlotRevisionRequests;

// The rows of `request_id` among `rows` as they stood before a person dismissed it: its
// dismissal rows set aside, and whether there was one. A dismissal hides the request from its
// node; what it cost stays as its other rows say.
struct DismissedReading {
  RequestReading reading;
  bool dismissed = false;
};
DismissedReading read_request_beside_dismissal(std::span<const records::GenerationInputRecord> rows,
                                               std::string_view request_id);

// "running" (this process let it out), "interrupted" (a trace without an end of an earlier
// process: cut off), "notSent" (cut off so before its first attempt left: its trace still says
// "left": false; nothing paid), "done", "failed", "cancelled" or "dismissed".
std::string request_state(const RequestReading& reading, bool known_here);

// One paid request as every reader sees it.
struct PaidRequestState {
  std::string request_id;
  PaidRoad road = PaidRoad::Run;  // Run (a Run now row's request) or Auto (a scheduler run)
  std::string at;                 // when it was asked (ISO 8601, milliseconds, "Z")
  std::string node_id;            // Run: its rows' node; Auto: none
  std::string state;              // as request_state answers
  bool paid = true;               // false: cancelled, or failed, before it left
  // Cancelled: by a person ("person"), or a scheduler run stopped at its last look by Turn off
  // ("turnedOff") or a pause ("paused"); empty otherwise.
  std::string cancelled_by;
  std::uint32_t sends = 0;  // how many of its attempts went on the wire, as the record says
  bool unanswered = false;  // failed: a send of it left and its answer never came
  // Auto: the slot revision its run was made for.
  std::string slot_id;
  std::int64_t revision = 0;
};

// Why a revision is held: what holds it and which request.
struct HeldBy {
  // "running", "interrupted", "cancelled", "dismissed" (the request's state), "unanswered" (the
  // revision's latest request failed so: a send left and its answer never came), or
  // "paidResult" (a Run now of it ended with its result).
  std::string reason;
  std::string request_id;  // empty for "paidResult"
  PaidRoad road = PaidRoad::Run;
  // How many times the holding request left (for "paidResult", the latest Run now).
  std::uint32_t attempts = 0;
};

// What one slot revision's paid requests say, whatever road sent them.
struct RevisionState {
  std::shared_ptr<const SlotRevisionRequests> run_nows;  // its Run now rows' reading
  std::optional<PaidRequestState> latest;                // its latest paid request, any road
  // A tick holds the revision: its latest Run now or its latest scheduler run is running, was
  // cut off after it left, cancelled or dismissed; its latest paid request, whatever road, went
  // unanswered; or a Run now of it ended with its result. All of it is read from the store, so
  // it holds across a restart and Turn off and on. Only a person's ask or a new revision sends
  // it again; any other failure keeps the scheduler's retries, and a scheduler run cut off
  // before it left holds nothing (nothing was paid: the scheduler takes it up again).
  bool held = false;
  bool paid_result = false;       // held by a Run now that ended with its result
  std::optional<HeldBy> held_by;  // set when held
};

// One ask to send.
struct PaidAsk {
  PaidRoad road = PaidRoad::Run;
  // Run, Prompt: the page's request id; Auto: the run's idempotency key (scheduler_run_key);
  // Invoke: the command's key (its request id, the control API's idempotency key, or made).
  std::string request_id;
  std::string project_id;
  std::string slot_id;        // Run, Auto
  std::int64_t revision = 0;  // Run, Auto
  // Run, Prompt: where the request's rows go (a Prompt without a node keeps none) and what they
  // record: the request's members, written as its trace with "sent": true, and again under its
  // end.
  std::string scene_id;
  std::string node_id;
  json::Value record = json::Value::object();
  // Auto: whether the scheduler still sends (not paused, not stopping), asked when the gate
  // decides and again at the last look.
  std::function<bool()> scheduler_sends;
  // Run: whether the asking window says which paid request of the revision it showed when the
  // person pressed (its latest: `shown_run_now`, none when it showed none). When the revision's
  // latest is another, the press was over a view that is out of date and is refused.
  bool says_shown_run_now = false;
  std::optional<std::string> shown_run_now = std::nullopt;
};

// How a request ended, for its end row: the result's summary, the error's text, or nothing (the
// answer dropped). The scheduler's run holds its own end: `run_ended` says it wrote it.
struct PaidEnd {
  std::optional<json::Value> result;
  std::optional<std::string> error;
  bool run_ended = false;
};

// A cancel's answer: whether it cancelled the request, and whether the request had left (paid).
struct CancelOutcome {
  bool cancelled = false;
  bool paid = false;
};

class PaidRequests {
 public:
  // Decides; when the request may go out, puts it in flight and writes its trace (Run; Prompt
  // with a node). Fails with the reason it may not (the store's errors pass unchanged; for Run
  // "generation_slot_not_found", "generation_slot_revision_conflict",
  // "generation_slot_not_committed", "generation_slot_not_ready" too; kCancelledBeforeSending
  // when its cancel came first).
  Result<void> admit(const DesktopServiceRuntime& runtime, PaidAsk ask);

  // The last look, when the request's bytes are about to leave: fails with
  // kCancelledBeforeSending after a cancel, and for Auto with kAutoGenerationOff or
  // kAutoGenerationPaused; otherwise the request has left (it is paid for).
  // `attempt` counts from 0; `again_after` says why a later attempt is sent again. A cancel that
  // came while the gate decided is honoured here.
  Result<void> leave(const DesktopServiceRuntime& runtime, std::string_view request_id,
                     std::uint32_t attempt = 0, std::string_view again_after = {});

  // The wire's word after attempt `attempt`, which `leave` let go: none of its bytes were
  // written, so it did not leave. It is taken back: out of the request's sends, its trace's
  // "left" false again when no earlier attempt left, a scheduler request's stored send
  // forgotten. Answers whether an earlier attempt of it went on the wire. A request whose end
  // is taken (an answer, a cancel) keeps its record as it stood.
  Result<bool> take_back(const DesktopServiceRuntime& runtime, std::string_view request_id,
                         std::uint32_t attempt);

  // What stops the request's sending task at once (from any thread); called by a cancel, right
  // away when the request is cancelled already. A request not in flight is left alone.
  void on_stop(std::string_view request_id, std::function<void()> stop);

  // Where the failed tries of a slot revision are counted (the scheduler's attempts, by attempt
  // key); none: 0. The scheduler sets it while it lives.
  void set_tries_source(std::function<std::uint64_t(std::string_view attempt_key)> source);
  std::uint64_t failed_tries(std::string_view attempt_key) const;

  // Takes the end of an Auto request that has its answer: false when a cancel took it first
  // (the answer is dropped; end() still takes it out of flight).
  bool claim_end(std::string_view request_id);

  // Writes the request's end row (its record with "result", or "error" with "paid": false when
  // it never left), unless a cancel wrote one, then takes it out of flight. With neither result
  // nor error, no end is written and the request stays cut off for later readers. A request not
  // in flight is left alone. True when this call ended it; false when a cancel had (or nothing
  // was in flight).
  Result<bool> finish(const DesktopServiceRuntime& runtime, std::string_view request_id,
                      const PaidEnd& end);

  // A person's cancel. A Run or Prompt request in flight gets its cancel row ("cancelled": true,
  // "paid": whether it had left) and leaves the flight; its answer, when it comes, is dropped.
  // An Auto request is marked cancelled: the scheduler's task ends its run and takes it out of
  // flight. Not cancelled: the request had ended already ("paid" as this process saw it), or
  // is one of an earlier process ("paid" as its rows or its run say). A request of none of
  // these has not been admitted yet: it is refused when it is (cancelled, not paid).
  Result<CancelOutcome> cancel(const DesktopServiceRuntime& runtime, std::string_view request_id);

  // The auto-generation scheduler's pause, as it last said: while paused, none of its slot runs
  // goes out.
  void set_auto_paused(bool paused) { auto_paused_ = paused; }
  bool auto_paused() const { return auto_paused_; }

  // What the paid requests of each slot revision of the project say (RevisionState), in the
  // order given: its Run now rows with their reading (kept by the store with the rows) and its
  // scheduler runs.
  Result<std::vector<RevisionState>> read_revisions(
      const store::WorkspaceStore& store, std::string_view project_id,
      std::span<const store::SlotRevision> revisions) const;

  // Every scheduler request of the project's slots `slot_ids`, of any revision, latest updated
  // first by slot, as every reader sees it; `rows` the rows that may dismiss one.
  Result<std::vector<PaidRequestState>> scheduler_requests(
      const store::WorkspaceStore& store, std::string_view project_id,
      std::span<const std::string> slot_ids,
      std::span<const records::GenerationInputRecord> rows) const;

  // A Run or Prompt request (its trace or its end read) as every reader sees it: the one place
  // that decides its state, whether it was paid and how many times it left.
  PaidRequestState request_of(const RequestReading& reading) const;

  // How many attempts of a Run or Prompt request went on the wire: its end row's "sends", in
  // flight what this process saw, else once when its trace says it left.
  std::uint32_t sends_of(const RequestReading& reading) const;
  // Its attempts that left, [{"after", "at"}] in order: in flight as this process saw them,
  // else as its end row holds them (none: []; a request cut off keeps none).
  json::Value sends_list(const RequestReading& reading) const;

  // The state of a request read from its rows (request_state with what this process knows).
  std::string state_of(const RequestReading& reading) const;

  // Whether the request is in flight.
  bool in_flight(std::string_view request_id) const;
  // The ids of the project's requests in flight, in order.
  std::vector<std::string> in_flight_of_project(std::string_view project_id) const;
  // How many requests are in flight, whatever their project (a cancelled one is not).
  std::size_t in_flight_count() const;
  // The request of the project's node in flight on the Prompt road, if any.
  std::optional<std::string> free_request_of_node(std::string_view project_id,
                                                  std::string_view node_id) const;

 private:
  struct Flight {
    PaidRoad road;
    std::string project_id;
    std::string slot_id;
    std::int64_t revision = 0;
    std::string node_id;                                  // Prompt: its node, if any
    std::optional<records::GenerationInputRecord> trace;  // Run; Prompt with a node
    std::function<bool()> scheduler_sends;                // Auto
    // An attempt went on the wire (paid for), or was let go and the wire has not said yet.
    bool left = false;
    bool ending = false;     // its end is taken (an answer, or a cancel)
    bool cancelled = false;  // a cancel took its end
    // [{"after", "at"}] of each attempt on the wire, as `left` counts them.
    json::Value sends = json::Value::array();
    std::function<void()> stop;  // stops its sending task
  };
  // What this process knows of a request.
  enum class Known { No, InFlight, Cancelled, Ended };
  Known known(std::string_view request_id) const;
  // A cancel of a request in flight, or of one that ended here; none for any other.
  std::optional<Result<CancelOutcome>> cancel_known(const DesktopServiceRuntime& runtime,
                                                    std::string_view request_id);
  // Whether the store's record says the request was paid for; none when it has no record.
  Result<std::optional<bool>> paid_on_record(const DesktopServiceRuntime& runtime,
                                             std::string_view request_id) const;
  bool revision_in_flight(std::string_view slot_id, std::int64_t revision) const;
  // How many attempts of a request in flight went on the wire; none when not in flight.
  std::optional<std::uint32_t> sends_in_flight(std::string_view request_id) const;
  // Takes the request out of flight; `ended` remembers it as ended here (its end is written).
  void retire(std::string_view request_id, bool ended);
  Result<std::optional<records::GenerationInputRecord>> decide(
      const DesktopServiceRuntime& runtime, const PaidAsk& ask,
      const std::optional<records::GenerationSlotRecord>& slot) const;
  // A scheduler run as every reader sees it.
  PaidRequestState scheduler_request(const store::WorkbenchRunHead& head,
                                     std::span<const records::GenerationInputRecord> rows) const;
  RevisionState state_of_revision(std::shared_ptr<const SlotRevisionRequests> run_nows,
                                  std::span<const records::GenerationInputRecord> rows,
                                  std::span<const store::WorkbenchRunHead> runs) const;

  Mutex decisions_;  // one decision (with its store transaction) at a time
  std::atomic<bool> auto_paused_{false};
  mutable Mutex flights_mutex_;
  std::map<std::string, Flight, std::less<>> flights_ GUARDED_BY(flights_mutex_);
  // Requests of this process that have ended, with whether they had left (paid), the oldest
  // forgotten first past a bound, and the cancels that came before their request.
  std::map<std::string, bool, std::less<>> ended_ GUARDED_BY(flights_mutex_);
  std::deque<std::string> ended_order_ GUARDED_BY(flights_mutex_);
  std::set<std::string, std::less<>> cancelled_early_ GUARDED_BY(flights_mutex_);
  std::deque<std::string> cancelled_early_order_ GUARDED_BY(flights_mutex_);
  mutable Mutex tries_mutex_;
  std::function<std::uint64_t(std::string_view)> tries_source_ GUARDED_BY(tries_mutex_);
};

}  // namespace pelm::service
