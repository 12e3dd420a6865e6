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
//   "paidRequests.cancel" {requestId} -> {"cancelled": true|false}
//
// Thread safety: any number of calls at once, on any executor of the runtime.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "router/progress_sink.hpp"
#include "service/handle.hpp"

namespace pelm::shell {

inline constexpr std::string_view kPaidRequestSendCommand = "paidRequests.send";
inline constexpr std::string_view kPaidRequestCancelCommand = "paidRequests.cancel";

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
// to `sink`; its failure is the answer's error and the end row's "error". An answer's end row
// records "result": {"assetId", "mime", "name"} when the host stored its media, else {"url"}
// for a remote file it could not keep, else {"text"}.
boost::asio::awaitable<Result<json::Value>> send_paid_request(
    const service::DesktopServiceHandle& handle, const json::Value& payload,
    const router::ProgressSink& sink);

// paidRequests.cancel: the request's cancel row, its answer dropped when it comes. Fails
// "ipc_requestId_required"; answers {"cancelled": false} for a request not in flight.
Result<json::Value> cancel_paid_request(const service::DesktopServiceHandle& handle,
                                        const json::Value& payload);

// The end row's "result" of an invocation's answer (see send_paid_request); `asset_name` finds
// a stored asset's name (none: not known).
json::Value paid_result_summary(
    const json::Value& answer,
    const std::function<std::optional<std::string>(std::string_view asset_id)>& asset_name);

}  // namespace pelm::shell
