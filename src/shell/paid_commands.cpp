/*
 * Checks the payloads of paid generation requests, passes them to the runtime's gate, and reads a
 * node's requests back as one history. A send becomes an ask, is admitted by the gate and only
 * then invoked through the router, with a summary callback that shapes the recorded result. Cancel
 * and history go to the same `paid_requests` object of the runtime, so all three work on one
 * state. The history merges the store's generation rows with the scheduler's own requests, tells
 * each request once, and sorts the whole at the end. Failures travel up as results, and the first
 * one ends the command.
 */
#include "shell/paid_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "automation/scheduler.hpp"
#include "net/runtime.hpp"
#include "router/router.hpp"
#include "router/test_invoke.hpp"
#include "service/paid_requests.hpp"
#include "service/runtime.hpp"
#include "store/assets.hpp"
#include "store/generation.hpp"

namespace pelm::shell {

namespace asio = boost::asio;

namespace {

// Copies the text out, so the caller owns a string it can move into an ask or keep.
Result<std::string> required_text(const json::Value& payload, std::string_view name) {
  auto text = router::ipc_required_string(payload, name);
  if (!text) return fail_from(text);
  return std::string(*text);
}

// The gate's ask of a payload.
Result<service::PaidAsk> ask_of(const json::Value& payload) {
  // The payload's shape is checked before any member is read, so one that is not an object fails
  // here and not as a missing requestId.
  if (auto object = router::ipc_payload_object(payload); !object) return fail_from(object);
  service::PaidAsk ask;
  auto request_id = required_text(payload, "requestId");
  if (!request_id) return fail_from(request_id);
  ask.request_id = std::move(*request_id);
  // An absent road compares unequal to both words, so it ends in the same ipc_road_required as an
  // unknown one.
  const std::optional<std::string_view> road = router::ipc_optional_text(payload, "road");
  if (road == "run") {
    ask.road = service::PaidRoad::Run;
    // Pairs each member's name with the field it fills. They are read in this order and the first
    // failure is returned, so a payload lacking both sceneId and slotId is told of sceneId.
    for (auto [name, text] :
         {std::pair{"projectId", &ask.project_id}, std::pair{"sceneId", &ask.scene_id},
          std::pair{"nodeId", &ask.node_id}, std::pair{"slotId", &ask.slot_id}}) {
      auto read = required_text(payload, name);
      if (!read) return fail_from(read);
      *text = std::move(*read);
    }
    auto revision = router::ipc_required_i64(payload, "revision");
    if (!revision) return fail_from(revision);
    ask.revision = *revision;
    // Three cases stay apart: an absent member leaves says_shown_run_now untouched, null sets it
    // with no id, and a text sets it with that id. Null means the window showed that there was
    // none, which is not the same as saying nothing.
    if (const json::Value* shown = json::find_member(payload, "shownRunNow")) {
      if (!shown->is_null() && !shown->is_string()) return fail("ipc_shownRunNow_invalid");
      ask.says_shown_run_now = true;
      if (shown->is_string()) ask.shown_run_now = shown->get<std::string>();
    }
  } else if (road == "prompt") {
    ask.road = service::PaidRoad::Prompt;
    const auto project = router::ipc_optional_text(payload, "projectId");
    const auto scene = router::ipc_optional_text(payload, "sceneId");
    const auto node = router::ipc_optional_text(payload, "nodeId");
    // The node is all or nothing: a projectId and sceneId without a nodeId leave all three fields
    // unset, and the ask still goes on without an error.
    if (project && scene && node && !project->empty() && !scene->empty() && !node->empty()) {
      ask.project_id = *project;
      ask.scene_id = *scene;
      ask.node_id = *node;
    }
  } else {
    return fail("ipc_road_required");
  }
  // A record that is not an object is passed over, not refused, and the ask keeps its default.
  if (const json::Value* record = json::find_member(payload, "record");
      record && record->is_object())
    ask.record = *record;
  return ask;
}

// What pelm.test.invoke reads of the payload.
json::Value invoke_payload(const json::Value& payload, std::string_view request_id) {
  // Only these members go on; the road, the ids of the node and the record stay with the gate. An
  // absent member is left out, not written as null, so the invocation can still tell it was not
  // given.
  json::Value out = json::Value::object();
  for (const char* name : {"model", "kind", "prompt", "parameters", "media"}) {
    if (const json::Value* value = json::find_member(payload, name)) out[name] = *value;
  }
  out["requestId"] = std::string(request_id);
  return out;
}

}  // namespace

// Takes the first form of result that fits: a stored asset, a remote address, a text, then the
// whole response as text. Empty addresses and texts are passed over, so a response with "text"
// empty and "outputText" holding "hi" gives {"text": "hi"}. An answer without a response counts as
// an empty object and gives the text "{}".
json::Value paid_result_summary(
    const json::Value& answer,
    const std::function<std::optional<std::string>(std::string_view asset_id)>& asset_name) {
  const json::Value* response = json::find_member(answer, "response");
  const json::Value empty = json::Value::object();
  const json::Value& content = response ? *response : empty;
  if (const std::string* asset_id = json::find_text(content, "assetId")) {
    json::Value out{{"assetId", *asset_id}};
    if (const std::string* mime = json::find_text(content, "mime")) out["mime"] = *mime;
    // The name is an extra: when the lookup finds none, the asset id is still recorded without it.
    if (auto name = asset_name(*asset_id)) out["name"] = std::move(*name);
    return out;
  }
  // A remote file it could not keep comes before any text beside it (a caption, a stream's
  // lines): the file is what was paid for.
  for (const char* name : {"remoteUrl", "url", "mediaUrl"}) {
    const std::string* url = json::find_text(content, name);
    if (url && !url->empty()) return json::Value{{"url", *url}};
  }
  for (const char* name : {"text", "outputText"}) {
    const std::string* text = json::find_text(content, name);
    if (text && !text->empty()) return json::Value{{"text", *text}};
  }
  // A bare string is taken as it is, since dump would put quotes and escapes around it.
  if (content.is_string()) return json::Value{{"text", content}};
  return json::Value{{"text", content.dump()}};
}

// Runs in a fixed order: read the ask, have the gate admit it, then invoke. A payload that cannot
// be read or an ask the gate refuses returns before anything is invoked.
asio::awaitable<Result<json::Value>> send_paid_request(const service::DesktopServiceHandle& handle,
                                                       const json::Value& payload,
                                                       const router::ProgressSink& sink) {
  auto ask = ask_of(payload);
  if (!ask) co_return fail_from(ask);
  // Copied before the ask is moved into the gate, because the invocation below still needs the id.
  const std::string request_id = ask->request_id;
  // Held by value in the coroutine's frame, so the runtime lives through every suspension and the
  // references the lambdas below take to it stay good.
  const std::shared_ptr<service::DesktopServiceRuntime> runtime = handle.runtime;
  // Admission goes through run_blocking and is awaited here, so the captured ask outlives the work
  // that moves from it. After this the ask is spent and must not be read.
  auto admitted = co_await net::run_blocking(runtime->blocking, [&runtime, &ask] {
    return runtime->paid_requests.admit(*runtime, std::move(*ask));
  });
  if (!admitted) co_return fail_from(admitted);
  // The answer's end row is written even when the window has gone.
  const router::PaidResultSummary summary = [&runtime](const json::Value& answer) {
    // Two tests are needed: the store call can fail, and it can succeed without finding the asset.
    // Either way there is just no name.
    return paid_result_summary(answer, [&runtime](std::string_view asset_id) {
      auto asset = store::get_asset(runtime->store, asset_id);
      return asset && *asset ? std::optional<std::string>((*asset)->name) : std::nullopt;
    });
  };
  const json::Value invoke = invoke_payload(payload, request_id);
  co_return co_await router::run_admitted_invoke(invoke, handle, sink, request_id, summary);
}

// Only a failed call becomes an error. A request that could not be cancelled is still a successful
// answer, with "cancelled" false and "paid" as the gate tells it.
Result<json::Value> cancel_paid_request(const service::DesktopServiceHandle& handle,
                                        const json::Value& payload) {
  auto request_id = router::ipc_required_string(payload, "requestId");
  if (!request_id) return fail_from(request_id);
  auto cancelled = handle.runtime->paid_requests.cancel(*handle.runtime, *request_id);
  if (!cancelled) return fail_from(cancelled);
  return json::Value{{"cancelled", cancelled->cancelled}, {"paid", cancelled->paid}};
}

namespace {

// What a scheduler request asked, in the members a Run now's trace has: its slot revision's
// prompt, model (empty: the system chooses) and kind, and the slot revision.
json::Value scheduler_trace(const json::Value& input, const service::PaidRequestState& request) {
  // A missing text becomes an empty string, so the trace has the same members whatever the input
  // holds.
  const auto text = [&input](std::string_view name) {
    const std::string* found = json::find_text(input, name);
    return found != nullptr ? *found : std::string();
  };
  json::Value trace = json::Value::object();
  trace["prompt"] = text("prompt");
  trace["model"] = text("model");
  trace["kind"] = text("kind");
  trace["slotId"] = request.slot_id;
  trace["revision"] = request.revision;
  return trace;
}

// A history entry of one request as the host reads it.
json::Value history_entry(const service::PaidRequestState& request, std::string at,
                          json::Value sends, bool dismissed, bool closed, json::Value end,
                          json::Value trace) {
  // Writes the same members as unrequested_entry, which must change along with this one. "at" must
  // be a text, since the sort of the history reads it as one.
  json::Value entry = json::Value::object();
  entry["at"] = std::move(at);
  entry["attempts"] = request.sends;
  entry["cancelledBy"] =
      request.cancelled_by.empty() ? json::Value(nullptr) : json::Value(request.cancelled_by);
  entry["closed"] = closed;
  entry["dismissed"] = dismissed;
  entry["end"] = std::move(end);
  entry["paid"] = request.paid;
  entry["requestId"] = request.request_id;
  entry["road"] = std::string(service::road_word(request.road));
  entry["sends"] = std::move(sends);
  entry["state"] = request.state;
  entry["trace"] = std::move(trace);
  return entry;
}

// A row of no request: an entry of its own, told by its input.
json::Value unrequested_entry(const records::GenerationInputRecord& row) {
  json::Value entry = json::Value::object();
  entry["at"] = row.requested_at;
  entry["attempts"] = 0;
  entry["cancelledBy"] = nullptr;
  entry["closed"] = false;
  entry["dismissed"] = false;
  entry["end"] = row.input;
  entry["paid"] = false;
  entry["requestId"] = nullptr;
  entry["road"] = nullptr;
  entry["sends"] = json::Value::array();
  entry["state"] = "done";
  entry["trace"] = nullptr;
  return entry;
}

// Keeps the order given. A send without a reason gets an explicit null, so "after" is there in
// every element.
json::Value sends_json(const std::vector<store::RequestSend>& sends) {
  json::Value out = json::Value::array();
  for (const store::RequestSend& send : sends) {
    out.push_back(json::Value{
        {"after", send.after ? json::Value(*send.after) : json::Value(nullptr)}, {"at", send.at}});
  }
  return out;
}

}  // namespace

// Works in stages: gather the node's rows, find the scheduler's requests of its slots, make
// entries from the rows, then from the scheduler's requests, and sort. A store error at any stage
// fails the whole command, so no partial history is returned.
Result<json::Value> paid_request_history(const service::DesktopServiceHandle& handle,
                                         const json::Value& payload) {
  auto project_id = required_text(payload, "projectId");
  if (!project_id) return fail_from(project_id);
  auto node_id = required_text(payload, "nodeId");
  if (!node_id) return fail_from(node_id);
  const service::DesktopServiceRuntime& runtime = *handle.runtime;
  records::GenerationInputQuery query;
  query.project_id = *project_id;
  query.node_id = *node_id;
  query.limit = kHistoryRowsRead;
  auto rows = store::list_generation_inputs(runtime.store, query);  // newest first
  if (!rows) return fail_from(rows);
  auto open = store::list_open_traces_of_node(runtime.store, *project_id, *node_id);
  if (!open) return fail_from(open);
  // The newest rows, then the older open traces, newest first.
  std::set<std::string> read_ids;
  // An open trace may also be among the newest rows, so their ids are kept to add it just once.
  // With 500 rows and one open trace at the 350th newest, 201 rows are read.
  for (const records::GenerationInputRecord& row : *rows)
    read_ids.insert(row.id);
  for (auto row = open->rbegin(); row != open->rend(); ++row) {
    if (!read_ids.contains(row->id)) rows->push_back(*row);
  }
  // The same rows turned round, oldest first, for the readings below. It must be made after the
  // open traces are added, or their requests would be read without them.
  std::vector<records::GenerationInputRecord> made(rows->rbegin(), rows->rend());
  // The scheduler's requests of the node's slots: their runs are their record. Each is told as
  // it stood when a person dismissed it, if one did: what it cost stays.
  const std::string project(*project_id);
  // Asks for a single project, so its slots are the first element. That element is taken by value
  // because the returned list is gone after this statement.
  auto slots = store::list_generation_slot_heads_of_projects(runtime.store, std::span(&project, 1),
                                                             automation::kSlotsPerProject)[0];
  if (!slots) return fail_from(slots);
  std::vector<std::string> slot_ids;
  for (const store::GenerationSlotHead& slot : *slots) {
    // The list covers the whole project; a slot belongs to this node when its instance key is the
    // node's id.
    if (slot.instance_key == *node_id) slot_ids.push_back(slot.id);
  }
  auto scheduled = runtime.paid_requests.scheduler_requests(runtime.store, project, slot_ids, {});
  if (!scheduled) return fail_from(scheduled);
  std::vector<std::string> scheduled_ids;
  for (const service::PaidRequestState& request : *scheduled)
    scheduled_ids.push_back(request.request_id);
  // The sends are matched to the requests by index further down, so neither list may be reordered
  // or filtered in between.
  auto scheduled_sends = store::list_request_sends(runtime.store, scheduled_ids);
  if (!scheduled_sends) return fail_from(scheduled_sends);
  const std::set<std::string, std::less<>> scheduled_set(scheduled_ids.begin(),
                                                         scheduled_ids.end());
  json::Value entries = json::Value::array();
  // A request can have several rows, such as a trace, an end and a dismissal. The first one met
  // makes the entry and the others are skipped.
  std::set<std::string, std::less<>> told;
  std::set<std::string, std::less<>> dismissed;
  for (const records::GenerationInputRecord& row : *rows) {
    const std::string* request_id = json::find_text(row.input, "requestId");
    if (request_id == nullptr) {
      entries.push_back(unrequested_entry(row));
      continue;
    }
    // Noted before the skip below, because a scheduler request has its dismissal in these rows
    // while its entry is made later from its run.
    if (store::member_is_true(row.input, "dismissed")) dismissed.insert(*request_id);
    // A scheduler request (a dismissal row names one) is told from its run below.
    if (scheduled_set.contains(*request_id) || !told.insert(*request_id).second) continue;
    service::DismissedReading read = service::read_request_beside_dismissal(made, *request_id);
    // A dismissal of a request with no other row here says all there is.
    if (!read.reading.trace && !read.reading.end)
      read.reading = service::read_request(made, *request_id);
    const service::RequestReading& reading = read.reading;
    // The time shown is the trace's, when there is one: a trace at 10:00 with an end at 10:05 is
    // placed at 10:00. Without a trace the end's time stands in, and without either the current
    // row's.
    const records::GenerationInputRecord& first = reading.trace ? *reading.trace
                                                  : reading.end ? *reading.end
                                                                : row;
    // A row naming it only as its window's close still reads from the host's record.
    entries.push_back(history_entry(runtime.paid_requests.request_of(reading), first.requested_at,
                                    runtime.paid_requests.sends_list(reading), read.dismissed,
                                    reading.closed,
                                    reading.end ? reading.end->input : json::Value(nullptr),
                                    reading.trace ? reading.trace->input : json::Value(nullptr)));
  }
  // What each scheduler request asked: its slot revision's input, read once a revision.
  std::map<std::pair<std::string, std::int64_t>, json::Value> asked;
  for (const service::PaidRequestState& request : *scheduled) {
    // Emplacing first shows whether this revision is already read: three requests of one slot's
    // revision 4 cost one store read. It also gives every scheduled request a key, which the
    // lookup with at() below relies on.
    auto [at, added] = asked.try_emplace({request.slot_id, request.revision});
    if (!added) continue;
    auto input = store::get_slot_revision_input(runtime.store, request.slot_id, request.revision);
    if (!input) return fail_from(input);
    // A revision with no input still gets a trace, with empty prompt, model and kind, and the slot
    // and revision from the request.
    at->second = scheduler_trace(input->value_or(json::Value::object()), request);
  }
  for (std::size_t i = 0; i < scheduled->size(); ++i) {
    const service::PaidRequestState& request = (*scheduled)[i];
    // These entries have no end and are not closed by a window. Their dismissal comes from the ids
    // collected while the rows were read.
    entries.push_back(history_entry(request, request.at, sends_json((*scheduled_sends)[i]),
                                    dismissed.contains(request.request_id), false, nullptr,
                                    asked.at({request.slot_id, request.revision})));
  }
  // Newest first on one clock: when each was asked.
  std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
    // Compares the times as text, so it orders rightly only while all of them are written in one
    // format that sorts by time. Equal times keep the order of insertion, with entries from rows
    // ahead of the scheduler's.
    return a["at"].get_ref<const std::string&>() > b["at"].get_ref<const std::string&>();
  });
  json::Value answer = json::Value::object();
  answer["entries"] = std::move(entries);
  return answer;
}

}  // namespace pelm::shell
