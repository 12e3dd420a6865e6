#pragma once
// The pages' road to a paid request: every generation a window asks for is sent by the host,
// through the runtime's gate (service/paid_requests.hpp), which decides at the moment of
// sending and writes the request's trace first; the host writes its end row when the answer
// comes, whether or not the window that asked is still open. Rows of the desktop command
// router alone, like the page views.
//
//   "paidRequests.send" {requestId, road: "run"|"prompt", projectId?, sceneId?, nodeId?,
//                        slotId?, revision?, shownRunNow?, record?, model, kind, prompt,
//                        parameters?, media?}
//       -> the invocation's answer, as pelm.test.invoke answers it
//   "paidRequests.cancel" {requestId} -> {"cancelled": true|false, "paid": true|false}
//   "paidRequests.history" {projectId, nodeId} -> {"entries": [...]}
//
// Thread safety: any number of calls at once, on any executor of the runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "base/error.hpp"
#include "json/json.hpp"
#include "router/progress_sink.hpp"
#include "service/handle.hpp"

namespace pelm::shell {

inline constexpr std::string_view kPaidRequestSendCommand = "paidRequests.send";
inline constexpr std::string_view kPaidRequestCancelCommand = "paidRequests.cancel";
inline constexpr std::string_view kPaidRequestHistoryCommand = "paidRequests.history";
// How many of a node's newest rows its history reads (traced requests without an end come too,
// however old).
inline constexpr std::uint64_t kHistoryRowsRead = 200;

// paidRequests.send. The payload: `requestId` (a text, "ipc_requestId_required"); `road`, "run"
// for a slot's Run now (then `projectId`, `sceneId`, `nodeId`, `slotId` texts and `revision`
// an integer, each "ipc_<name>_required"; `shownRunNow`, when given, the request id of the
// revision's latest Run now the window showed, or null for none, else "ipc_shownRunNow_invalid")
// or "prompt" for a request of no slot (its node
// optional: `projectId`, `sceneId` and `nodeId` all given, or its rows are not kept), else
// "ipc_road_required"; `record`, an object of what the request's rows record beside the
// host's own members (absent: {}); and what pelm.test.invoke reads: `model`, `kind`, `prompt`,
// `parameters`, `media`. The gate's refusal is the answer's error (the sentence
// kRunNowAlreadyRunning for a revision in flight, kRunNowAlreadySent when its latest Run now is
// not the one shown). Then the invocation, with its progress going
// to `sink`, with the host's last look (PaidRequests::leave) before each attempt leaves; its
// failure is the answer's error and the end row's "error" (with "paid": false when it never
// left). A cancel stops the invocation at once. A free request of a node whose free request is in
// flight is refused (kFreeRequestAlreadyRunning). An answer's end row records "result": {"assetId",
// "mime", "name"} when the host stored its media, else {"url"} for a remote file it could not keep,
// else {"text"}.
boost::asio::awaitable<Result<json::Value>> send_paid_request(
    const service::DesktopServiceHandle& handle, const json::Value& payload,
    const router::ProgressSink& sink);

// paidRequests.cancel: a person's cancel of a request, from any window (a scheduler run's id is
// its idempotency key). {"cancelled": true, "paid": false}: it had not left and never will (a
// cancel that reaches the host before its request is admitted is kept, and the request refused);
// {"cancelled": true, "paid": true}: it had left, was paid for, and its answer is dropped;
// {"cancelled": false, "paid"}: it had ended already, or is a request of an earlier run ("paid"
// as this process saw it, or as its rows or scheduler run say). The send of a cancelled request
// answers "paid_request_cancelled:before_sending" or "paid_request_cancelled:after_sending". Fails
// "ipc_requestId_required".
Result<json::Value> cancel_paid_request(const service::DesktopServiceHandle& handle,
                                        const json::Value& payload);

// paidRequests.history: a node's requests on every road as the host reads them, newest first by
// when each was asked, each once: {"at", "attempts", "cancelledBy", "closed", "dismissed", "end",
// "paid", "requestId", "road", "sends", "state", "trace"} ("attempts" how many times its bytes
// left; "sends" [{"after", "at"}] of the attempts the record holds, in order, "after" null for the
// first, else why the one before was sent again (a request cut off holds none of a window's);
// "cancelledBy" null, "person", "turnedOff" or "paused"; "road" "run", "prompt" or "auto";
// "trace" and "end" the rows' inputs or null, both null for the scheduler's, whose run is its
// record; "closed" that a row says its window closed while it ran; "paid" the end's "paid" when
// it says, else whether it was traced; "state" as the host reads it). A request a person
// dismissed is told as it stood before ("state", "paid", "attempts", "end" as its other rows or
// its run say: what it cost stays), with "dismissed": true. The scheduler's requests
// are those of the slots bound to the node (its instance key), of any revision. A row of no
// request (no text "requestId") is an entry of its own: requestId and road null, state "done",
// its input as "end". The node's kHistoryRowsRead newest rows are read, and every older request
// of the node traced without an end. Fails "ipc_projectId_required", "ipc_nodeId_required", or
// with the store's error.
Result<json::Value> paid_request_history(const service::DesktopServiceHandle& handle,
                                         const json::Value& payload);

// The end row's "result" of an invocation's answer (see send_paid_request); `asset_name` finds
// a stored asset's name (none: not known).
json::Value paid_result_summary(
    const json::Value& answer,
    const std::function<std::optional<std::string>(std::string_view asset_id)>& asset_name);

}  // namespace pelm::shell
