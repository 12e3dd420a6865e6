#include "service/paid_requests.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/time.hpp"
#include "service/package_ops.hpp"
#include "service/runtime.hpp"
#include "store/generation.hpp"

namespace pelm::service {

using records::GenerationInputRecord;
using records::GenerationSlotRecord;

namespace {

using store::member_is_true;
using store::member_says;
using store::request_id_of;

// A time in JavaScript's ISO form (milliseconds, "Z"), as the pages stamp their rows, so that
// rows of both sort together as text.
std::string iso_millis(time::TimePoint at) {
  const std::int64_t millis = time::unix_millis(at);
  const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  const auto whole = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  std::string text = time::format_rfc3339(whole);  // "...:SS+00:00"
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis - seconds * 1000));
  return text.substr(0, text.size() - 6) + fraction + "Z";
}

std::string requested_now(const time::Clock& clock) {
  return iso_millis(clock.now());
}

// An RFC 3339 time of the store in the rows' form; as it stands when it does not read.
std::string rows_time(const std::string& stored) {
  const auto at = time::parse_rfc3339(stored);
  return at ? iso_millis(*at) : stored;
}

bool is_dismissal(const json::Value& input) {
  return member_is_true(input, "dismissed");
}

// Whether a request holds its slot revision back from the scheduler: a scheduler run that Turn
// off or a pause stopped before it left does not.
bool holds(const PaidRequestState& request) {
  const std::string_view state = request.state;
  return state == "running" || state == "interrupted" || state == "dismissed" ||
         (state == "cancelled" && request.cancelled_by == "person");
}

// Whether a traced request's first attempt never left: its trace still says "left": false.
bool never_left(const RequestReading& reading) {
  if (!reading.trace) return false;
  const json::Value* left = json::find_member(reading.trace->input, "left");
  return left != nullptr && left->is_boolean() && !left->get<bool>();
}

// How many times a request of the Run or Prompt road left, as its end row says; without one,
// once when it was traced (it may have left) and `in_flight` for one of this process.
std::uint32_t sends_on_record(const RequestReading& reading,
                              std::optional<std::uint32_t> in_flight) {
  if (reading.end) {
    const json::Value* sends = json::find_member(reading.end->input, "sends");
    if (sends != nullptr && sends->is_array()) return static_cast<std::uint32_t>(sends->size());
    const json::Value* paid = json::find_member(reading.end->input, "paid");
    if (paid != nullptr && paid->is_boolean()) return paid->get<bool>() ? 1 : 0;
    return 1;
  }
  if (in_flight) return *in_flight;
  return reading.trace && !never_left(reading) ? 1 : 0;
}

// Bound of the ids remembered of ended requests and of cancels that came first.
constexpr std::size_t kEndedKept = 65536;
constexpr std::size_t kEarlyCancelsKept = 1024;

// Keeps `id` (with `value`, in a map) in `kept`, the oldest forgotten past `bound`.
template <class Kept, class... Value>
void remember(Kept& kept, std::deque<std::string>& order, std::string id, std::size_t bound,
              Value... value) {
  if (!kept.emplace(id, value...).second) return;
  order.push_back(std::move(id));
  if (order.size() > bound) {
    kept.erase(order.front());
    order.pop_front();
  }
}

json::Value without_trace_marks(json::Value record) {
  if (record.is_object()) {
    record.erase("sent");
    record.erase("run");
    record.erase("left");
  }
  return record;
}

// The trace of a Run or Prompt request with a node: its record, sent and not yet left.
GenerationInputRecord new_trace(const DesktopServiceRuntime& runtime, const PaidAsk& ask) {
  json::Value input = without_trace_marks(ask.record);
  input["sent"] = true;
  input["left"] = false;  // until its first attempt leaves
  return GenerationInputRecord{.id = runtime.store.new_id("input"),
                               .project_id = ask.project_id,
                               .scene_id = ask.scene_id,
                               .node_id = ask.node_id,
                               .input = std::move(input),
                               .requested_at = requested_now(*runtime.clock)};
}

}  // namespace

bool ended_unanswered(std::string_view error) {
  constexpr std::string_view kTransport = "PelmAPI transport error: ";
  if (error.starts_with(kTransport)) error.remove_prefix(kTransport.size());
  return error.starts_with(kPaidRequestUnanswered);
}

std::string_view road_word(PaidRoad road) {
  switch (road) {
    case PaidRoad::Run: return "run";
    case PaidRoad::Prompt: return "prompt";
    case PaidRoad::Auto: return "auto";
    case PaidRoad::Invoke: return "invoke";
  }
  return "run";
}

DismissedReading read_request_beside_dismissal(std::span<const GenerationInputRecord> rows,
                                               std::string_view request_id) {
  std::vector<GenerationInputRecord> kept;
  bool dismissed = false;
  for (const GenerationInputRecord& row : rows) {
    const std::string* id = request_id_of(row.input);
    if (id == nullptr || *id != request_id) continue;
    if (is_dismissal(row.input)) {
      dismissed = true;
    } else {
      kept.push_back(row);
    }
  }
  return DismissedReading{.reading = read_request(kept, request_id), .dismissed = dismissed};
}

std::string scheduler_attempt_key(std::string_view project_id, std::string_view slot_id,
                                  std::int64_t revision) {
  std::string key = "auto:";
  key.append(project_id).append(":").append(slot_id).append(":");
  key += std::to_string(revision);
  return key;
}

std::string scheduler_run_key(std::string_view attempt_key, std::uint64_t failed_attempts) {
  std::string key(attempt_key);
  key += ":attempt:";
  key += std::to_string(failed_attempts);
  return key;
}

std::string request_state(const RequestReading& reading, bool known_here) {
  if (reading.end) {
    const json::Value& end = reading.end->input;
    if (member_says(end, "error")) return "failed";
    if (member_is_true(end, "cancelled")) return "cancelled";
    if (is_dismissal(end)) return "dismissed";
    return "done";
  }
  if (known_here) return "running";
  return never_left(reading) ? "notSent" : "interrupted";
}

PaidRequests::Known PaidRequests::known(std::string_view request_id) const {
  std::lock_guard lock(flights_mutex_);
  if (auto found = flights_.find(request_id); found != flights_.end())
    return found->second.cancelled ? Known::Cancelled : Known::InFlight;
  return ended_.contains(request_id) ? Known::Ended : Known::No;
}

std::string PaidRequests::state_of(const RequestReading& reading) const {
  const Known here = known(reading.request_id);
  if (!reading.end && here == Known::Cancelled) return "cancelled";
  return request_state(reading, here != Known::No);
}

PaidRequestState PaidRequests::scheduler_request(
    const store::WorkbenchRunHead& head, std::span<const GenerationInputRecord> rows) const {
  // A dismissal row of the pages names it.
  const store::WorkbenchRunRecord& run = head.run;
  // Asked when its latest try began (a run taken up again is the new try's), else when its run
  // was made: every road's requests order on the time they were asked.
  PaidRequestState state{.request_id = run.idempotency_key,
                         .road = PaidRoad::Auto,
                         .at = rows_time(head.tried_at.value_or(run.created_at)),
                         .node_id = {},
                         .state = {},
                         .paid = true,
                         .cancelled_by = {},
                         .sends = 0,
                         .unanswered = false,
                         .slot_id = {},
                         .revision = run.committed_revision};
  const bool dismissed = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    const std::string* id = request_id_of(row.input);
    return id != nullptr && *id == run.idempotency_key && is_dismissal(row.input);
  });
  const std::string failure = head.failure.value_or("");
  if (dismissed) {
    state.state = "dismissed";
  } else if (run.status == "queued" || run.status == "running") {
    // Its end is written before it leaves the flight: a run read as open whose request
    // has ended since still ran when it was read.
    // Cut off by an earlier process: paid when an attempt of it had left.
    const Known here = known(run.idempotency_key);
    state.state = here == Known::Cancelled ? "cancelled"
                  : here != Known::No      ? "running"
                  : head.sends > 0         ? "interrupted"
                                           : "notSent";
    if (here == Known::Cancelled) state.cancelled_by = "person";
  } else if (run.status == "succeeded") {
    state.state = "done";
  } else if (failure.starts_with(kPaidRequestCancelled)) {
    state.state = "cancelled";
    state.cancelled_by = "person";
    state.paid = failure == kCancelledAfterSending;
  } else if (failure == kAutoGenerationOff || failure == kAutoGenerationPaused) {
    // Stopped at the scheduler's own look: before its first attempt nothing left; before a
    // later one (the client's retry), the first had.
    state.state = "cancelled";
    state.cancelled_by = failure == kAutoGenerationOff ? "turnedOff" : "paused";
    state.paid = false;
  } else {
    state.state = "failed";
    state.unanswered = ended_unanswered(failure);
  }
  // Its attempts that left: as this process sees them while in flight, else as recorded.
  const std::uint32_t sends = sends_in_flight(run.idempotency_key).value_or(head.sends);
  const bool stopped = state.state == "cancelled" && state.cancelled_by != "person";
  const bool cancelled_here = state.state == "cancelled" && !head.failure;
  if (state.state == "failed" || state.state == "notSent" || cancelled_here || stopped)
    state.paid = sends > 0;
  // A run recorded before its attempts were (done, or cancelled after sending) left once.
  state.sends = sends > 0 ? sends : (state.paid ? 1 : 0);
  return state;
}

Result<std::vector<PaidRequestState>> PaidRequests::scheduler_requests(
    const store::WorkspaceStore& store, std::string_view project_id,
    std::span<const std::string> slot_ids, std::span<const GenerationInputRecord> rows) const {
  std::vector<std::string> prefixes;
  prefixes.reserve(slot_ids.size());
  for (const std::string& slot_id : slot_ids) {
    std::string prefix = "auto:";
    prefix.append(project_id).append(":").append(slot_id).append(":");
    prefixes.push_back(std::move(prefix));
  }
  auto runs = store::list_workbench_runs_by_key_prefix(store, project_id, prefixes);
  if (!runs) return fail_from(runs);
  std::vector<PaidRequestState> out;
  for (std::size_t i = 0; i < runs->size(); ++i) {
    for (const store::WorkbenchRunHead& head : (*runs)[i]) {
      out.push_back(scheduler_request(head, rows));
      out.back().slot_id = slot_ids[i];
    }
  }
  return out;
}

RevisionState PaidRequests::state_of_revision(std::shared_ptr<const SlotRevisionRequests> run_nows,
                                              std::span<const GenerationInputRecord> rows,
                                              std::span<const store::WorkbenchRunHead> runs) const {
  RevisionState out;
  out.paid_result = run_nows->paid_result;
  std::optional<PaidRequestState> run_now;
  std::optional<PaidRequestState> scheduled;
  if (!runs.empty()) scheduled = scheduler_request(runs.front(), rows);
  if (run_nows->latest) {
    const RequestReading& reading = *run_nows->latest;
    const bool of_scheduler = scheduled && reading.request_id == scheduled->request_id;
    if (!of_scheduler) {
      run_now = request_of(reading);
    }
  }
  const auto holder = [](const PaidRequestState& request, std::string reason) {
    return HeldBy{.reason = std::move(reason),
                  .request_id = request.request_id,
                  .road = request.road,
                  .attempts = request.sends};
  };
  const PaidRequestState* latest = run_now && scheduled
                                       ? (scheduled->at > run_now->at ? &*scheduled : &*run_now)
                                   : run_now   ? &*run_now
                                   : scheduled ? &*scheduled
                                               : nullptr;
  if (out.paid_result) {
    out.held_by = HeldBy{.reason = "paidResult",
                         .request_id = {},
                         .road = PaidRoad::Run,
                         .attempts = run_now ? run_now->sends : 0};
  } else if (latest != nullptr && latest->unanswered) {
    out.held_by = holder(*latest, "unanswered");
  } else if (run_now && holds(*run_now)) {
    out.held_by = holder(*run_now, run_now->state);
  } else if (scheduled && holds(*scheduled)) {
    out.held_by = holder(*scheduled, scheduled->state);
  }
  out.held = out.held_by.has_value();
  if (latest != nullptr)
    out.latest = std::move(run_now && latest == &*run_now ? run_now : scheduled);
  out.run_nows = std::move(run_nows);
  return out;
}

Result<std::vector<RevisionState>> PaidRequests::read_revisions(
    const store::WorkspaceStore& store, std::string_view project_id,
    std::span<const store::SlotRevision> revisions) const {
  // Rows and runs first, then what this process knows of them (state_of_revision): a request
  // whose end is written after the rows were read is still known here. The store keeps each
  // revision's rows with their reading until a row naming the slot is written.
  auto rows = store::list_run_now_rows(store, project_id, revisions);
  if (!rows) return fail_from(rows);
  std::vector<std::string> prefixes;
  prefixes.reserve(revisions.size());
  for (const store::SlotRevision& revision : revisions)
    prefixes.push_back(scheduler_attempt_key(project_id, revision.slot_id, revision.revision) +
                       ":attempt:");
  auto runs = store::list_workbench_runs_by_key_prefix(store, project_id, prefixes);
  if (!runs) return fail_from(runs);
  std::vector<RevisionState> out;
  out.reserve(revisions.size());
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const store::RunNowRows& read = (*rows)[i];
    out.push_back(
        state_of_revision(std::shared_ptr<const SlotRevisionRequests>(read, &read->requests),
                          read->rows, (*runs)[i]));
  }
  return out;
}

bool PaidRequests::revision_in_flight(std::string_view slot_id, std::int64_t revision) const {
  std::lock_guard lock(flights_mutex_);
  return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
    const Flight& flight = entry.second;
    const bool of_slot = flight.road == PaidRoad::Run || flight.road == PaidRoad::Auto;
    return of_slot && !flight.cancelled && flight.slot_id == slot_id && flight.revision == revision;
  });
}

bool PaidRequests::in_flight(std::string_view request_id) const {
  std::lock_guard lock(flights_mutex_);
  return flights_.contains(request_id);
}

std::vector<std::string> PaidRequests::in_flight_of_project(std::string_view project_id) const {
  std::lock_guard lock(flights_mutex_);
  std::vector<std::string> out;
  for (const auto& [id, flight] : flights_) {
    if (flight.project_id == project_id && !flight.cancelled) out.push_back(id);
  }
  return out;
}

std::size_t PaidRequests::in_flight_count() const {
  std::lock_guard lock(flights_mutex_);
  std::size_t count = 0;
  for (const auto& [id, flight] : flights_) {
    if (!flight.cancelled) ++count;
  }
  return count;
}

std::optional<std::string> PaidRequests::free_request_of_node(std::string_view project_id,
                                                              std::string_view node_id) const {
  std::lock_guard lock(flights_mutex_);
  for (const auto& [id, flight] : flights_) {
    if (flight.road == PaidRoad::Prompt && !flight.cancelled && !flight.node_id.empty() &&
        flight.project_id == project_id && flight.node_id == node_id)
      return id;
  }
  return std::nullopt;
}

Result<std::optional<GenerationInputRecord>> PaidRequests::decide(
    const DesktopServiceRuntime& runtime, const PaidAsk& ask,
    const std::optional<GenerationSlotRecord>& slot) const {
  if (ask.road == PaidRoad::Auto) {
    // A slot changed or gone is the slot run's own failure to tell.
    if (!slot || slot->revision != ask.revision) return std::nullopt;
    if (slot->current_result) return fail(std::string(kSlotRevisionPaid));
    if (revision_in_flight(ask.slot_id, ask.revision))
      return fail(std::string(kRunNowAlreadyRunning));
    return std::nullopt;
  }
  if (!slot) return fail(std::string(store::kGenerationSlotNotFound));
  if (slot->revision != ask.revision)
    return fail(std::string(store::kGenerationSlotRevisionConflict));
  if (slot->edit_status != "committed") return fail("generation_slot_not_committed");
  if (slot->readiness_status == "blocked") return fail("generation_slot_not_ready");
  if (revision_in_flight(ask.slot_id, ask.revision))
    return fail(std::string(kRunNowAlreadyRunning));
  return new_trace(runtime, ask);
}

Result<void> PaidRequests::admit(const DesktopServiceRuntime& runtime, PaidAsk ask) {
  const bool traced_road = ask.road == PaidRoad::Run || ask.road == PaidRoad::Prompt;
  if (traced_road && ask.record.is_object()) {
    ask.record["requestId"] = ask.request_id;
    ask.record["road"] = std::string(road_word(ask.road));
    if (ask.road == PaidRoad::Run) {
      ask.record["slotId"] = ask.slot_id;
      ask.record["revision"] = ask.revision;
    }
  }
  std::lock_guard one_at_a_time(decisions_);
  {
    std::lock_guard lock(flights_mutex_);
    if (flights_.contains(ask.request_id)) return fail(std::string(kPaidRequestIdTaken));
    if (cancelled_early_.erase(ask.request_id) > 0)
      return fail(std::string(kCancelledBeforeSending));
  }
  if (ask.road == PaidRoad::Auto) {
    // Read before the store is taken: the package registry's lock is never held with it.
    if (!plugins_auto_generation_status(runtime).enabled)
      return fail(std::string(kAutoGenerationOff));
    if (auto_paused_ || (ask.scheduler_sends && !ask.scheduler_sends()))
      return fail(std::string(kAutoGenerationPaused));
  }

  Flight flight{.road = ask.road,
                .project_id = ask.project_id,
                .slot_id = ask.slot_id,
                .revision = ask.revision,
                .node_id = ask.road == PaidRoad::Prompt ? ask.node_id : std::string(),
                .trace = std::nullopt,
                .scheduler_sends = ask.scheduler_sends,
                .left = false,
                .ending = false,
                .cancelled = false,
                .sends = json::Value::array(),
                .stop = {}};
  if (ask.road == PaidRoad::Prompt || ask.road == PaidRoad::Invoke) {
    if (ask.road == PaidRoad::Prompt && !ask.node_id.empty()) {
      if (free_request_of_node(ask.project_id, ask.node_id))
        return fail(std::string(kFreeRequestAlreadyRunning));
      flight.trace = new_trace(runtime, ask);
    }
    // In flight before its trace is committed: a reader that finds the trace knows it.
    const std::optional<GenerationInputRecord> trace = flight.trace;
    {
      std::lock_guard lock(flights_mutex_);
      flights_.emplace(ask.request_id, std::move(flight));
    }
    if (trace) {
      if (auto written = store::append_generation_input(runtime.store, *trace); !written) {
        retire(ask.request_id, false);
        return fail_from(written);
      }
    }
    return {};
  }

  // The revision's scheduler runs, read before its transaction: they change only by tries
  // this process lets out, which the flights say.
  const std::string prefix =
      scheduler_attempt_key(ask.project_id, ask.slot_id, ask.revision) + ":attempt:";
  auto runs = store::list_workbench_runs_by_key_prefix(runtime.store, ask.project_id,
                                                       std::span(&prefix, 1));
  if (!runs) return fail_from(runs);
  // The request is in flight from the moment it is decided, before its trace is committed, so
  // that a cancel never misses it; a transaction that fails takes it out again.
  const store::SlotRequestDecision decision = [&](const std::optional<GenerationSlotRecord>& slot,
                                                  std::span<const GenerationInputRecord> rows)
      -> Result<std::optional<GenerationInputRecord>> {
    auto trace = decide(runtime, ask, slot);
    if (!trace) return trace;
    if (slot && slot->revision == ask.revision) {
      const RevisionState state = state_of_revision(
          std::make_shared<const SlotRevisionRequests>(read_slot_revision(rows, ask.revision)),
          rows, (*runs)[0]);
      if (ask.road == PaidRoad::Auto) {
        if (state.paid_result) return fail(std::string(kSlotRevisionPaid));
        // A run of its key cut off before it left holds nothing: the try takes it up again.
        if (state.held) return fail(std::string(kSlotRevisionHeld));
      } else if (ask.says_shown_run_now) {
        const std::optional<std::string> latest =
            state.latest ? std::optional(state.latest->request_id) : std::nullopt;
        if (latest != ask.shown_run_now) return fail(std::string(kRunNowAlreadySent));
      }
    }
    if (*trace) flight.trace = **trace;
    std::lock_guard lock(flights_mutex_);
    flights_.insert_or_assign(ask.request_id, flight);
    return trace;
  };
  auto decided = store::decide_slot_request(
      runtime.store, ask.project_id, store::SlotRevision{ask.slot_id, ask.revision}, decision);
  if (!decided) {
    std::lock_guard lock(flights_mutex_);
    flights_.erase(ask.request_id);
    return fail_from(decided);
  }
  return {};
}

Result<void> PaidRequests::leave(const DesktopServiceRuntime& runtime, std::string_view request_id,
                                 std::uint32_t attempt, std::string_view again_after) {
  bool scheduler = false;
  bool first_on_wire = true;
  std::optional<std::string> trace_id;
  {
    std::lock_guard lock(flights_mutex_);
    auto found = flights_.find(request_id);
    if (found == flights_.end() || found->second.cancelled)
      return fail(std::string(kCancelledBeforeSending));
    // A cancel that came while the gate decided found nothing in flight yet and was kept.
    if (auto early = cancelled_early_.find(request_id); early != cancelled_early_.end()) {
      cancelled_early_.erase(early);
      return fail(std::string(kCancelledBeforeSending));
    }
    scheduler = found->second.road == PaidRoad::Auto;
    if (!found->second.left && found->second.trace) trace_id = found->second.trace->id;
    first_on_wire = found->second.sends.empty();
  }
  // Its trace says it left before its first attempt does: a program killed meanwhile reads it
  // as paid (interrupted), and one killed before as not sent (nothing paid). The wire's word
  // after the attempt takes it back when nothing was written (take_back).
  if (trace_id) {
    if (auto marked = store::set_generation_input_member(runtime.store, *trace_id, "left", true);
        !marked)
      return fail_from(marked);
  }
  // A scheduler request's run keeps no such fact: the attempt is recorded before it leaves, and
  // taken back when it does not (here, or when the wire says it wrote nothing). The first on the
  // wire went for no earlier one.
  const std::string at = requested_now(*runtime.clock);
  if (scheduler) {
    const std::optional<std::string> after =
        first_on_wire ? std::nullopt : std::optional<std::string>(again_after);
    if (auto recorded = store::record_request_send(runtime.store, request_id, attempt, at, after);
        !recorded)
      return fail_from(recorded);
  }
  // The registry's lock is never held with another: its answer is read first.
  const bool enabled = !scheduler || plugins_auto_generation_status(runtime).enabled;
  std::optional<std::string_view> refused;
  {
    std::lock_guard lock(flights_mutex_);
    auto found = flights_.find(request_id);
    if (found == flights_.end() || found->second.cancelled) {
      refused = kCancelledBeforeSending;
    } else if (scheduler && !enabled) {
      refused = kAutoGenerationOff;
    } else if (scheduler && (auto_paused_ ||
                             (found->second.scheduler_sends && !found->second.scheduler_sends()))) {
      refused = kAutoGenerationPaused;
    } else {
      Flight& flight = found->second;
      flight.left = true;
      json::Value send = json::Value::object();
      send["after"] = first_on_wire ? json::Value(nullptr) : json::Value(std::string(again_after));
      send["at"] = at;
      flight.sends.push_back(std::move(send));
      return {};
    }
  }
  if (scheduler) {
    if (auto forgotten = store::forget_request_send(runtime.store, request_id, attempt, at);
        !forgotten)
      return fail_from(forgotten);
  }
  return fail(std::string(*refused));
}

Result<bool> PaidRequests::take_back(const DesktopServiceRuntime& runtime,
                                     std::string_view request_id, std::uint32_t attempt) {
  bool scheduler = false;
  bool still_left = false;
  std::optional<std::string> trace_id;
  std::string at;
  {
    std::lock_guard lock(flights_mutex_);
    auto found = flights_.find(request_id);
    if (found == flights_.end()) return true;  // ended: its record is written as it stood
    Flight& flight = found->second;
    // A cancel or an end has taken the record as it stood.
    if (flight.ending || flight.sends.empty()) return flight.left;
    json::Value& sends = flight.sends;
    const std::string* last_at = json::find_text(sends[sends.size() - 1], "at");
    at = last_at != nullptr ? *last_at : std::string();
    sends.erase(sends.size() - 1);
    flight.left = !sends.empty();
    still_left = flight.left;
    scheduler = flight.road == PaidRoad::Auto;
    if (!flight.left && flight.trace) trace_id = flight.trace->id;
  }
  if (trace_id) {
    if (auto marked = store::set_generation_input_member(runtime.store, *trace_id, "left", false);
        !marked)
      return fail_from(marked);
  }
  if (scheduler) {
    if (auto forgotten = store::forget_request_send(runtime.store, request_id, attempt, at);
        !forgotten)
      return fail_from(forgotten);
  }
  return still_left;
}

void PaidRequests::on_stop(std::string_view request_id, std::function<void()> stop) {
  {
    std::lock_guard lock(flights_mutex_);
    auto found = flights_.find(request_id);
    if (found == flights_.end()) return;
    if (!found->second.cancelled) {
      found->second.stop = std::move(stop);
      return;
    }
  }
  if (stop) stop();
}

void PaidRequests::set_tries_source(
    std::function<std::uint64_t(std::string_view attempt_key)> source) {
  std::lock_guard lock(tries_mutex_);
  tries_source_ = std::move(source);
}

std::uint64_t PaidRequests::failed_tries(std::string_view attempt_key) const {
  std::lock_guard lock(tries_mutex_);
  return tries_source_ ? tries_source_(attempt_key) : 0;
}

PaidRequestState PaidRequests::request_of(const RequestReading& reading) const {
  // A request read from a row that names it only (its window's close) has neither.
  const GenerationInputRecord* row = reading.trace ? &*reading.trace
                                     : reading.end ? &*reading.end
                                                   : nullptr;
  const std::string* road = row != nullptr ? json::find_text(row->input, "road") : nullptr;
  PaidRequestState state{
      .request_id = reading.request_id,
      .road = road != nullptr && *road == "prompt" ? PaidRoad::Prompt : PaidRoad::Run,
      .at = row != nullptr ? row->requested_at : std::string(),
      .node_id = row != nullptr ? row->node_id : std::string(),
      .state = state_of(reading),
      .paid = true,
      .cancelled_by = {},
      .sends = sends_of(reading),
      .unanswered = false,
      .slot_id = {},
      .revision = 0};
  if (state.state == "failed") {
    const std::string* error = json::find_text(reading.end->input, "error");
    state.unanswered = error != nullptr && ended_unanswered(*error);
  }
  // Paid: as its end says; else whether its first attempt may have left.
  const json::Value* paid = reading.end ? json::find_member(reading.end->input, "paid") : nullptr;
  if (paid != nullptr && paid->is_boolean()) {
    state.paid = paid->get<bool>();
  } else if (!reading.end) {
    state.paid = reading.trace && !never_left(reading);
  }
  if (state.state == "cancelled") state.cancelled_by = "person";
  return state;
}

std::uint32_t PaidRequests::sends_of(const RequestReading& reading) const {
  return sends_on_record(reading, sends_in_flight(reading.request_id));
}

json::Value PaidRequests::sends_list(const RequestReading& reading) const {
  {
    std::lock_guard lock(flights_mutex_);
    if (auto found = flights_.find(reading.request_id); found != flights_.end())
      return found->second.sends;
  }
  const json::Value* sends = reading.end ? json::find_member(reading.end->input, "sends") : nullptr;
  return sends != nullptr && sends->is_array() ? *sends : json::Value::array();
}

std::optional<std::uint32_t> PaidRequests::sends_in_flight(std::string_view request_id) const {
  std::lock_guard lock(flights_mutex_);
  auto found = flights_.find(request_id);
  if (found == flights_.end()) return std::nullopt;
  return static_cast<std::uint32_t>(found->second.sends.size());
}

namespace {

// Appends the end row of a request traced as `trace`: its record with `members` in place of the
// trace's marks, at the trace's node and time.
Result<void> append_end(const DesktopServiceRuntime& runtime, GenerationInputRecord row,
                        const json::Value& members) {
  row.id = runtime.store.new_id("input");
  row.input = without_trace_marks(std::move(row.input));
  for (const auto& [name, value] : members.items())
    row.input[name] = value;
  auto written = store::append_generation_input(runtime.store, row);
  if (!written) return fail_from(written);
  return {};
}

}  // namespace

void PaidRequests::retire(std::string_view request_id, bool ended) {
  std::lock_guard lock(flights_mutex_);
  auto found = flights_.find(request_id);
  if (found == flights_.end()) return;
  std::string id = found->first;
  const bool paid = found->second.left;
  flights_.erase(found);
  if (ended) remember(ended_, ended_order_, std::move(id), kEndedKept, paid);
}

bool PaidRequests::claim_end(std::string_view request_id) {
  std::lock_guard lock(flights_mutex_);
  auto found = flights_.find(request_id);
  if (found == flights_.end() || found->second.ending) return false;
  found->second.ending = true;
  return true;
}

Result<bool> PaidRequests::finish(const DesktopServiceRuntime& runtime, std::string_view request_id,
                                  const PaidEnd& end) {
  std::optional<GenerationInputRecord> trace;
  bool left = false;
  bool scheduler = false;
  bool cancelled = false;
  json::Value sends = json::Value::array();
  {
    std::lock_guard lock(flights_mutex_);
    auto found = flights_.find(request_id);
    if (found == flights_.end()) return false;
    Flight& flight = found->second;
    scheduler = flight.road == PaidRoad::Auto;
    cancelled = flight.cancelled;
    if (flight.cancelled) {
      // A slot's or free request's cancel writes its row and retires it itself; a scheduler
      // run's cancel is ended by its task, which has written the run's end by now.
      if (!scheduler) return false;
    } else {
      flight.ending = true;
      trace = flight.trace;
      left = flight.left;
      sends = flight.sends;
    }
  }
  if (scheduler) {
    // A try cut short (the scheduler stopping) leaves its run as an earlier process's would be.
    retire(request_id, end.run_ended);
    return !cancelled;
  }
  if (!trace || (!end.result && !end.error)) {
    retire(request_id, end.result || end.error);
    return true;
  }
  json::Value members = json::Value::object();
  if (end.error && !left && end.error->starts_with(kPaidRequestCancelled)) {
    // A cancel that came while the gate decided, honoured at the last look.
    members["cancelled"] = true;
    members["paid"] = false;
  } else if (end.error) {
    members["error"] = *end.error;
    if (!left) members["paid"] = false;
  } else {
    members["result"] = *end.result;
  }
  if (!sends.empty()) members["sends"] = std::move(sends);
  auto written = append_end(runtime, std::move(*trace), members);
  // A row that could not be written leaves the request as an earlier process's would be: cut off.
  retire(request_id, written.has_value());
  if (!written) return fail_from(written);
  return true;
}

std::optional<Result<CancelOutcome>> PaidRequests::cancel_known(
    const DesktopServiceRuntime& runtime, std::string_view request_id) {
  std::optional<GenerationInputRecord> trace;
  CancelOutcome outcome;
  bool scheduler = false;
  json::Value sends;
  std::function<void()> stop;
  {
    std::lock_guard lock(flights_mutex_);
    auto found = flights_.find(request_id);
    if (found == flights_.end()) {
      const auto ended = ended_.find(request_id);
      if (ended == ended_.end()) return std::nullopt;
      outcome.paid = ended->second;
      return outcome;
    }
    Flight& flight = found->second;
    outcome.paid = flight.left;
    if (flight.ending) return outcome;
    flight.ending = true;
    flight.cancelled = true;
    outcome.cancelled = true;
    trace = flight.trace;
    scheduler = flight.road == PaidRoad::Auto;
    sends = flight.sends;
    stop = std::move(flight.stop);
  }
  // Its task ends now: no attempt, no poll after this; a scheduler task ends its run and gives
  // its permit back.
  if (stop) stop();
  if (scheduler) return outcome;
  if (trace) {
    json::Value members{{"cancelled", true}, {"paid", outcome.paid}};
    if (!sends.empty()) members["sends"] = std::move(sends);
    auto written = append_end(runtime, std::move(*trace), members);
    retire(request_id, written.has_value());
    if (!written) return fail_from(written);
  } else {
    retire(request_id, true);
  }
  return outcome;
}

Result<std::optional<bool>> PaidRequests::paid_on_record(const DesktopServiceRuntime& runtime,
                                                         std::string_view request_id) const {
  auto rows = store::list_rows_of_request(runtime.store, request_id);
  if (!rows) return fail_from(rows);
  // What it had cost when a person dismissed it, if one did.
  const RequestReading reading = read_request_beside_dismissal(*rows, request_id).reading;
  if (reading.trace || reading.end) return request_of(reading).paid;
  auto run = store::find_workbench_run_by_idempotency_key(runtime.store, request_id);
  if (!run) return fail_from(run);
  if (!*run) return std::optional<bool>();
  const std::string key(request_id);
  auto heads = store::list_workbench_runs_by_key_prefix(runtime.store, (*run)->project_id,
                                                        std::span(&key, 1));
  if (!heads) return fail_from(heads);
  for (const store::WorkbenchRunHead& head : (*heads)[0]) {
    if (head.run.idempotency_key == key) return scheduler_request(head, {}).paid;
  }
  return std::optional<bool>();
}

Result<CancelOutcome> PaidRequests::cancel(const DesktopServiceRuntime& runtime,
                                           std::string_view request_id) {
  // Not known here: the store's record, read without the lock; a request admitted meanwhile is
  // cancelled as any in flight.
  std::optional<std::optional<bool>> on_record;
  for (;;) {
    if (auto known_here = cancel_known(runtime, request_id)) return std::move(*known_here);
    if (!on_record) {
      auto read = paid_on_record(runtime, request_id);
      if (!read) return fail_from(read);
      on_record.emplace(*read);
      continue;
    }
    std::lock_guard lock(flights_mutex_);
    if (flights_.contains(request_id) || ended_.contains(request_id)) continue;
    // A request of an earlier process: it ended, or was cut off, as its record says.
    if (*on_record) return CancelOutcome{.cancelled = false, .paid = **on_record};
    // Its request has not reached the gate yet: the gate refuses it when it does.
    remember(cancelled_early_, cancelled_early_order_, std::string(request_id), kEarlyCancelsKept);
    return CancelOutcome{.cancelled = true, .paid = false};
  }
}

}  // namespace pelm::service
