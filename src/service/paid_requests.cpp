#include "service/paid_requests.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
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

bool is_true(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find_member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Whether the member says something, as the pages read it: present and not null, false, 0 or
// an empty text.
bool says(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find_member(object, name);
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_number()) return value->get<double>() != 0;
  return true;
}

// The row's revision when it is a whole number.
std::optional<std::int64_t> revision_of(const json::Value& input) {
  const json::Value* value = json::find_member(input, "revision");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (std::isfinite(number) && std::floor(number) == number && std::abs(number) < 9e15)
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

const std::string* request_id_of(const json::Value& input) {
  const json::Value* value = json::find_member(input, "requestId");
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The time of a request's rows: JavaScript's ISO form (milliseconds, "Z"), as the pages stamp
// theirs, so that rows of both sort together as text.
std::string requested_now(const time::Clock& clock) {
  const std::int64_t millis = time::unix_millis(clock.now());
  const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  const auto whole = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  std::string text = time::format_rfc3339(whole);  // "...:SS+00:00"
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis - seconds * 1000));
  return text.substr(0, text.size() - 6) + fraction + "Z";
}

json::Value without_trace_marks(json::Value record) {
  if (record.is_object()) {
    record.erase("sent");
    record.erase("run");
  }
  return record;
}

}  // namespace

SlotRevisionRequests read_slot_revision(std::span<const GenerationInputRecord> rows,
                                        std::int64_t revision) {
  SlotRevisionRequests out;
  const GenerationInputRecord* latest = nullptr;
  for (const GenerationInputRecord& row : rows) {
    if (revision_of(row.input) != revision || request_id_of(row.input) == nullptr) continue;
    const bool sent = is_true(row.input, "sent");
    if (!sent && json::find_member(row.input, "result") != nullptr &&
        json::find_member(row.input, "result")->is_object() && !says(row.input, "error") &&
        !is_true(row.input, "cancelled") && !is_true(row.input, "dismissed") &&
        !is_true(row.input, "interrupted")) {
      out.paid_result = true;
    }
    if (!is_true(row.input, "interrupted")) latest = &row;
  }
  if (latest == nullptr) return out;
  RunNowReading reading;
  reading.request_id = *request_id_of(latest->input);
  for (const GenerationInputRecord& row : rows) {
    const std::string* id = request_id_of(row.input);
    if (id == nullptr || *id != reading.request_id) continue;
    if (is_true(row.input, "sent")) {
      reading.trace = row;
    } else if (is_true(row.input, "interrupted")) {
      reading.closed = true;
    } else if (!reading.end || !is_true(reading.end->input, "dismissed")) {
      // Of several ends the latest stands, but a dismissal is the last word.
      reading.end = row;
    }
  }
  out.latest = std::move(reading);
  return out;
}

std::string run_now_state(const RunNowReading& reading, bool in_flight) {
  if (reading.end) {
    const json::Value& end = reading.end->input;
    if (says(end, "error")) return "failed";
    if (is_true(end, "cancelled")) return "cancelled";
    if (is_true(end, "dismissed")) return "dismissed";
    return "done";
  }
  return in_flight ? "running" : "interrupted";
}

Result<std::vector<std::shared_ptr<const SlotRevisionRequests>>> PaidRequests::read_revisions(
    const store::WorkspaceStore& store, std::string_view project_id,
    std::span<const store::SlotRevision> revisions) const {
  // Past this many slots read, the kept readings are forgotten (slots come and go).
  constexpr std::size_t kSlotsKept = 4096;
  auto rows = store::list_run_now_rows(store, project_id, revisions);
  if (!rows) return fail_from(rows);
  std::vector<std::shared_ptr<const SlotRevisionRequests>> out;
  out.reserve(revisions.size());
  std::lock_guard lock(readings_mutex_);
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const store::SlotRevision& revision = revisions[i];
    store::RunNowRows& read = (*rows)[i];
    auto key = std::pair{std::string(project_id), revision.slot_id};
    if (auto kept = readings_.find(key); kept != readings_.end() && kept->second.rows == read &&
                                         kept->second.revision == revision.revision) {
      out.push_back(kept->second.reading);
      continue;
    }
    auto reading =
        std::make_shared<const SlotRevisionRequests>(read_slot_revision(*read, revision.revision));
    if (readings_.size() >= kSlotsKept) readings_.clear();
    readings_.insert_or_assign(std::move(key),
                               Reading{std::move(read), revision.revision, reading});
    out.push_back(std::move(reading));
  }
  return out;
}

bool PaidRequests::revision_in_flight(std::string_view slot_id, std::int64_t revision) const {
  std::lock_guard lock(flights_mutex_);
  return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
    const Flight& flight = entry.second;
    return flight.road != PaidRoad::Prompt && flight.slot_id == slot_id &&
           flight.revision == revision;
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
    if (flight.project_id == project_id) out.push_back(id);
  }
  return out;
}

Result<std::optional<GenerationInputRecord>> PaidRequests::decide(
    const DesktopServiceRuntime& runtime, const PaidAsk& ask,
    const std::optional<GenerationSlotRecord>& slot,
    std::span<const GenerationInputRecord> rows) const {
  if (ask.road == PaidRoad::Auto) {
    // A slot changed or gone is the slot run's own failure to tell.
    if (!slot || slot->revision != ask.revision) return std::nullopt;
    if (slot->current_result) return fail(std::string(kSlotRevisionPaid));
    if (revision_in_flight(ask.slot_id, ask.revision))
      return fail(std::string(kRunNowAlreadyRunning));
    const SlotRevisionRequests requests = read_slot_revision(rows, ask.revision);
    if (requests.paid_result) return fail(std::string(kSlotRevisionPaid));
    if (requests.latest && !requests.latest->end) return fail(std::string(kSlotRevisionHeld));
    return std::nullopt;
  }
  if (!slot) return fail(std::string(store::kGenerationSlotNotFound));
  if (slot->revision != ask.revision)
    return fail(std::string(store::kGenerationSlotRevisionConflict));
  if (slot->edit_status != "committed") return fail("generation_slot_not_committed");
  if (slot->readiness_status == "blocked") return fail("generation_slot_not_ready");
  if (revision_in_flight(ask.slot_id, ask.revision))
    return fail(std::string(kRunNowAlreadyRunning));
  if (ask.says_shown_run_now) {
    const SlotRevisionRequests requests = read_slot_revision(rows, ask.revision);
    const std::optional<std::string> latest =
        requests.latest ? std::optional(requests.latest->request_id) : std::nullopt;
    if (latest != ask.shown_run_now) return fail(std::string(kRunNowAlreadySent));
  }
  json::Value input = without_trace_marks(ask.record);
  input["sent"] = true;
  return GenerationInputRecord{.id = runtime.store.new_id("input"),
                               .project_id = ask.project_id,
                               .scene_id = ask.scene_id,
                               .node_id = ask.node_id,
                               .input = std::move(input),
                               .requested_at = requested_now(*runtime.clock)};
}

Result<void> PaidRequests::admit(const DesktopServiceRuntime& runtime, PaidAsk ask) {
  if (ask.road != PaidRoad::Auto && ask.record.is_object()) {
    ask.record["requestId"] = ask.request_id;
    ask.record["road"] = ask.road == PaidRoad::Run ? "run" : "prompt";
    if (ask.road == PaidRoad::Run) {
      ask.record["slotId"] = ask.slot_id;
      ask.record["revision"] = ask.revision;
    }
  }
  std::lock_guard decision(decisions_);
  if (in_flight(ask.request_id)) return fail(std::string(kPaidRequestIdTaken));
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
                .trace = std::nullopt};
  if (ask.road == PaidRoad::Prompt) {
    if (!ask.node_id.empty()) {
      json::Value input = without_trace_marks(ask.record);
      input["sent"] = true;
      auto trace = store::append_generation_input(
          runtime.store, GenerationInputRecord{.id = runtime.store.new_id("input"),
                                               .project_id = ask.project_id,
                                               .scene_id = ask.scene_id,
                                               .node_id = ask.node_id,
                                               .input = std::move(input),
                                               .requested_at = requested_now(*runtime.clock)});
      if (!trace) return fail_from(trace);
      flight.trace = std::move(*trace);
    }
  } else {
    // The request is in flight from the moment it is decided, before its trace is committed,
    // so that a cancel never misses it; a transaction that fails takes it out again.
    const store::SlotRequestDecision decision = [&](const std::optional<GenerationSlotRecord>& slot,
                                                    std::span<const GenerationInputRecord> rows)
        -> Result<std::optional<GenerationInputRecord>> {
      auto trace = decide(runtime, ask, slot, rows);
      if (!trace) return trace;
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
  std::lock_guard lock(flights_mutex_);
  flights_.emplace(ask.request_id, std::move(flight));
  return {};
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

std::optional<PaidRequests::Flight> PaidRequests::take(std::string_view request_id) {
  std::lock_guard lock(flights_mutex_);
  auto found = flights_.find(request_id);
  if (found == flights_.end()) return std::nullopt;
  Flight flight = std::move(found->second);
  flights_.erase(found);
  return flight;
}

Result<void> PaidRequests::finish(const DesktopServiceRuntime& runtime, std::string_view request_id,
                                  const PaidEnd& end) {
  std::optional<Flight> flight = take(request_id);
  if (!flight || !flight->trace || (!end.result && !end.error)) return {};
  return append_end(
      runtime, std::move(*flight->trace),
      end.error ? json::Value{{"error", *end.error}} : json::Value{{"result", *end.result}});
}

Result<bool> PaidRequests::cancel(const DesktopServiceRuntime& runtime,
                                  std::string_view request_id) {
  std::optional<Flight> flight = take(request_id);
  if (!flight) return false;
  if (flight->trace) {
    auto written = append_end(runtime, std::move(*flight->trace),
                              json::Value{{"cancelled", true}, {"paid", true}});
    if (!written) return fail_from(written);
  }
  return true;
}

}  // namespace pelm::service
