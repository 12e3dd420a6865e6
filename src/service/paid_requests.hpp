#pragma once
// The host's one gate for paid requests. Every road that pays the remote service for a
// generation goes through it at the moment it sends: a window's Run now, Retry or "run it
// again", a free request of the Generate panel, and the auto-generation scheduler's slot runs.
// The decision is taken once, here, in one store transaction with the trace it writes, so that
// two windows, a double-click or a waiting scheduler task never pay twice for one slot revision:
//
//   run    (a slot's Run now) the slot must be there at the revision asked, committed and not
//          blocked; no request of that revision may be in flight, whoever sent it. Its trace is
//          written before it goes out.
//   prompt (a request of no slot) always goes; its trace is written when it names a node.
//   auto   (the scheduler) auto-generation must be on and not paused at this moment; the
//          revision must have no result of its own, no Run now that ended with its result, no
//          Run now without an end (running, or cut off until the person dismisses it), and no
//          request in flight. The scheduler's workbench run is its record; no trace is written.
//
// The gate knows which requests are in flight in this process (it let them out); a Run now
// whose trace has no end and is not in flight was cut off by the end of the program that sent
// it. When an answer comes the host writes its end row itself, whatever window asked.
//
// Thread safety: shared by every thread of the process; one mutex orders the decisions (held
// across the store transaction, never while waiting for anything else), another guards the
// requests in flight.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "records/generation.hpp"
#include "store/generation.hpp"

namespace pelm::service {

struct DesktopServiceRuntime;

// Why a request may not go out. The first is said to a person as it stands; the scheduler's
// refusals end its task quietly.
inline constexpr std::string_view kRunNowAlreadyRunning =
    "This slot’s Run now is already running (paid for once): its node shows the result when it "
    "comes.";
// A Run now asked over a window's view of its slot revision when the revision has had a newer
// Run now since (another window's press of the same moment whose request has already ended).
inline constexpr std::string_view kRunNowAlreadySent =
    "This slot’s Run now was just sent (paid for once): its node shows its result. Run now again "
    "pays for another.";
inline constexpr std::string_view kPaidRequestIdTaken = "paid_request_id_taken";
inline constexpr std::string_view kAutoGenerationOff = "auto_generation_off";
inline constexpr std::string_view kAutoGenerationPaused = "auto_generation_paused";
inline constexpr std::string_view kSlotRevisionPaid = "generation_slot_revision_paid";
inline constexpr std::string_view kSlotRevisionHeld = "generation_slot_revision_held";

enum class PaidRoad { Run, Prompt, Auto };

// The latest Run now of one slot revision, as its rows say (read_run_now).
struct RunNowReading {
  std::string request_id;
  std::optional<records::GenerationInputRecord> trace;  // none: a request with an end alone
  std::optional<records::GenerationInputRecord> end;    // none while it has no end
  bool closed = false;  // a row says its window closed while it ran (no end: cut off)
};

// What the rows of one slot (store::list_run_now_rows) say of one of its revisions.
struct SlotRevisionRequests {
  std::optional<RunNowReading> latest;  // its latest Run now, if any
  bool paid_result = false;             // a Run now of the revision ended with its result
};

// Reads the Run now rows of a slot (in the order made) for `revision`: rows whose "revision" is
// that number (2.0 counts as 2) and whose "requestId" is a text. The latest Run now is the
// request of the latest such row that is not a window's close; of several ends of one request,
// a dismissal is the last word.
SlotRevisionRequests read_slot_revision(std::span<const records::GenerationInputRecord> rows,
                                        std::int64_t revision);

// "running" (in flight here), "interrupted" (a trace without an end, not in flight), "done",
// "failed", "cancelled" or "dismissed".
std::string run_now_state(const RunNowReading& reading, bool in_flight);

// One ask to send.
struct PaidAsk {
  PaidRoad road = PaidRoad::Run;
  // Run, Prompt: the page's request id; Auto: the run's idempotency key.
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
  // Auto: whether the scheduler still sends (not paused, not stopping), asked at the moment of
  // sending.
  std::function<bool()> scheduler_sends;
  // Run: whether the asking window says which Run now of the revision it showed when the person
  // pressed (its latest: `shown_run_now`, none when it showed none). When the revision's latest
  // is another, the press was over a view that is out of date and is refused.
  bool says_shown_run_now = false;
  std::optional<std::string> shown_run_now = std::nullopt;
};

// How a request in flight ended, for its end row: the result's summary, the error's text, or
// nothing (the answer dropped: a cancel recorded it already).
struct PaidEnd {
  std::optional<json::Value> result;
  std::optional<std::string> error;
};

class PaidRequests {
 public:
  // Decides; when the request may go out, writes its trace (Run; Prompt with a node) and puts it
  // in flight. Fails with the reason it may not (the store's errors pass unchanged; for Run
  // "generation_slot_not_found", "generation_slot_revision_conflict",
  // "generation_slot_not_committed", "generation_slot_not_ready" too).
  Result<void> admit(const DesktopServiceRuntime& runtime, PaidAsk ask);

  // Takes the request out of flight and writes its end row (its record with "result" or
  // "error"), unless it was cancelled. A request not in flight is left alone.
  Result<void> finish(const DesktopServiceRuntime& runtime, std::string_view request_id,
                      const PaidEnd& end);

  // A person's cancel of a request in flight: its cancel row ("cancelled": true, "paid": true)
  // is written at once, it leaves the flight, and its answer, when it comes, is dropped. False
  // when the request is not in flight.
  Result<bool> cancel(const DesktopServiceRuntime& runtime, std::string_view request_id);

  // The auto-generation scheduler's pause, as it last said: while paused, none of its slot runs
  // goes out.
  void set_auto_paused(bool paused) { auto_paused_ = paused; }
  bool auto_paused() const { return auto_paused_; }

  // What the Run now rows of each slot revision of the project say (read_slot_revision), one
  // reading per revision in the order given. A reading is kept with the rows it was made of:
  // while the store answers the same rows (it keeps them until a row naming the slot is
  // written), the scheduler's ticks and the windows' polls share it instead of reading again.
  Result<std::vector<std::shared_ptr<const SlotRevisionRequests>>> read_revisions(
      const store::WorkspaceStore& store, std::string_view project_id,
      std::span<const store::SlotRevision> revisions) const;

  // Whether the request is in flight.
  bool in_flight(std::string_view request_id) const;
  // The ids of the project's requests in flight, in order.
  std::vector<std::string> in_flight_of_project(std::string_view project_id) const;

 private:
  struct Flight {
    PaidRoad road;
    std::string project_id;
    std::string slot_id;
    std::int64_t revision = 0;
    std::optional<records::GenerationInputRecord> trace;
  };
  bool revision_in_flight(std::string_view slot_id, std::int64_t revision) const;
  std::optional<Flight> take(std::string_view request_id);
  Result<std::optional<records::GenerationInputRecord>> decide(
      const DesktopServiceRuntime& runtime, const PaidAsk& ask,
      const std::optional<records::GenerationSlotRecord>& slot,
      std::span<const records::GenerationInputRecord> rows) const;

  // A reading of a slot's rows, with the rows it was made of.
  struct Reading {
    store::RunNowRows rows;
    std::int64_t revision = 0;
    std::shared_ptr<const SlotRevisionRequests> reading;
  };

  Mutex decisions_;  // one decision (with its store transaction) at a time
  mutable Mutex readings_mutex_;
  // By project id and slot id: the latest revision read of each slot.
  mutable std::map<std::pair<std::string, std::string>, Reading> readings_
      GUARDED_BY(readings_mutex_);
  std::atomic<bool> auto_paused_{false};
  mutable Mutex flights_mutex_;
  std::map<std::string, Flight, std::less<>> flights_ GUARDED_BY(flights_mutex_);
};

}  // namespace pelm::service
