#pragma once
// inference.capabilities, inference.submit, inference.get and inference.cancel: the inference
// gateway's calls (inference/inference_gateway.hpp) as service operations. Each checks
// InferenceUse first (a refusal sends nothing) and answers the gateway's JSON as it came.
//
// Thread safety: the requests here are plain values; the operations may run on any thread,
// concurrently, and share the runtime's gateway client read-only.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "service/handle.hpp"

namespace pelm::service {

// The answer of an operation on a runtime that was assembled without a gateway client (only
// test runtimes are).
inline constexpr std::string_view kInferenceGatewayMissing = "inference_gateway_not_configured";

// inference.get and inference.cancel with a blank job id (checked after the capability, before
// any request).
inline constexpr std::string_view kJobIdRequired = "ipc_jobId_required";

// inference.get and inference.cancel: the job's id as the payload's "jobId" gives it.
struct InferenceJobRequest {
  InferenceJobRequest() = default;
  explicit InferenceJobRequest(std::string job_id) : job_id(std::move(job_id)) {}
  std::string job_id{};
};

// inference.capabilities (InferenceUse): GET "v1/capabilities".
boost::asio::awaitable<Result<json::Value>> inference_capabilities(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id);

// inference.submit (InferenceUse): POST "v1/jobs" with the whole payload, whatever JSON it is.
boost::asio::awaitable<Result<json::Value>> inference_submit(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, json::Value job);

// inference.get (InferenceUse): GET "v1/jobs/<jobId>"; a blank jobId: "ipc_jobId_required".
boost::asio::awaitable<Result<json::Value>> inference_get(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    InferenceJobRequest request);

// inference.cancel (InferenceUse): POST "v1/jobs/<jobId>/cancel", no body; a blank jobId:
// "ipc_jobId_required".
boost::asio::awaitable<Result<json::Value>> inference_cancel(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    InferenceJobRequest request);

}  // namespace pelm::service
