#include "service/inference_ops.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "inference/inference_gateway.hpp"
#include "service/runtime.hpp"

namespace pelm::service {
namespace {

// The runtime's gateway client for a client holding InferenceUse.
Result<const inference::InferenceGatewayClient*> authorize_inference(
    const DesktopServiceRuntime& runtime, std::string_view client_id) {
  if (auto denied = capability_denial(runtime, client_id, Capability::InferenceUse)) return *denied;
  if (!runtime.inference_gateway) return fail(std::string(kInferenceGatewayMissing));
  return runtime.inference_gateway.get();
}

// Runs `call` on the runtime's gateway for a client holding InferenceUse. The runtime is held
// by the frame for as long as the call uses its gateway.
template <class Call>
boost::asio::awaitable<Result<json::Value>> on_gateway(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, Call call) {
  auto gateway = authorize_inference(*runtime, client_id);
  if (!gateway) co_return fail_from(gateway);
  co_return co_await call(**gateway);
}

// on_gateway for a call about one job. A blank id names no job (an empty one would ask for the
// gateway's list of jobs): it is refused after the capability and before any request, with the
// code the router gives a payload without one.
template <class Call>
boost::asio::awaitable<Result<json::Value>> on_job(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, std::string job_id,
    Call call) {
  auto gateway = authorize_inference(*runtime, client_id);
  if (!gateway) co_return fail_from(gateway);
  if (utf8::is_blank(job_id)) co_return fail(std::string(kJobIdRequired));
  co_return co_await call(**gateway, std::move(job_id));
}

}  // namespace

boost::asio::awaitable<Result<json::Value>> inference_capabilities(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id) {
  return on_gateway(std::move(runtime), std::move(client_id),
                    [](const inference::InferenceGatewayClient& gateway) {
                      return inference::gateway_capabilities(gateway);
                    });
}

boost::asio::awaitable<Result<json::Value>> inference_submit(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, json::Value job) {
  return on_gateway(std::move(runtime), std::move(client_id),
                    [job = std::move(job)](const inference::InferenceGatewayClient& gateway) {
                      return inference::gateway_submit_job(gateway, job);
                    });
}

boost::asio::awaitable<Result<json::Value>> inference_get(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    InferenceJobRequest request) {
  return on_job(std::move(runtime), std::move(client_id), std::move(request.job_id),
                [](const inference::InferenceGatewayClient& gateway, std::string id) {
                  return inference::gateway_get_job(gateway, std::move(id));
                });
}

boost::asio::awaitable<Result<json::Value>> inference_cancel(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    InferenceJobRequest request) {
  return on_job(std::move(runtime), std::move(client_id), std::move(request.job_id),
                [](const inference::InferenceGatewayClient& gateway, std::string id) {
                  return inference::gateway_cancel_job(gateway, std::move(id));
                });
}

}  // namespace pelm::service
