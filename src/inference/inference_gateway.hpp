#pragma once
// The inference gateway's client: a separate HTTP service that accepts inference jobs, reports
// their state and cancels them. The client holds the gateway's base URL, checked for the
// endpoint rule, and an HTTP client; the gateway gets no credential.
//
// Thread safety: an InferenceGatewayClient is immutable once built and may be shared between
// threads; the requests may run concurrently on any thread, each on a client that outlives the
// awaited call.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "net/http.hpp"

namespace pelm::inference {

inline constexpr std::string_view kGatewayUrlInvalid = "inference_gateway_url_invalid";
inline constexpr std::string_view kInsecureHttpNotAllowed = "inference_insecure_http_not_allowed";
// The gateway could not be reached, or the exchange broke before its head (the failure is the
// cause).
inline constexpr std::string_view kGatewayUnavailable = "inference_gateway_unavailable";
// "inference_gateway_http_<status>:<body>": an answer outside 200..299.
inline constexpr std::string_view kGatewayHttpPrefix = "inference_gateway_http_";

// A gateway that does not accept the connection within this time counts as unavailable.
inline constexpr std::chrono::milliseconds kGatewayConnectTimeout{10'000};
// The largest answer read; a longer one fails with the HTTP client's "http_body_too_large".
inline constexpr std::uint64_t kMaxGatewayAnswerBytes = std::uint64_t{512} << 20;
// How much of a failed answer's body goes into the error text; the rest is not read.
inline constexpr std::size_t kMaxGatewayErrorTextBytes = std::size_t{1} << 20;

struct InferenceGatewayClient {
  boost::urls::url base_url;
  net::Client http;
};

// Parses the URL ("inference_gateway_url_invalid", the parser's error as cause). https goes to
// any host; http only to 127.0.0.1, localhost or [::1]; anything else fails with
// "inference_insecure_http_not_allowed". Requests go through the proxy the environment names
// (net::environment_proxy), none without one; connecting is limited to kGatewayConnectTimeout
// and answers to kMaxGatewayAnswerBytes.
Result<InferenceGatewayClient> build_inference_gateway_client(std::string_view url,
                                                              const env::Environment& environment);

// One exchange with the gateway: `relative_path` resolved against the base URL (the URL
// parser's error when it does not resolve), `body` sent as JSON ("application/json"), nothing
// else added. Answers the JSON of a 2xx answer ({} for an empty body; the parser's error when it
// is not JSON). Fails with "inference_gateway_unavailable" (cause: the transport failure) when
// the exchange fails before the answer's head, with the HTTP client's error when the body
// breaks off, and with "inference_gateway_http_<status>:<body>" (invalid UTF-8 replaced, at most
// kMaxGatewayErrorTextBytes of it) for any other status. No retry.
boost::asio::awaitable<Result<json::Value>> inference_gateway_request(
    const InferenceGatewayClient& gateway, std::string method, std::string relative_path,
    std::optional<json::Value> body);

// "v1/jobs/<id>" with the id percent-encoded (lower-case hex, as libcurl sends it) as one path
// segment: "/", "?", "#", "%", and a whole id of "." or "..", can never reach another path.
std::string job_path(std::string_view job_id);

// The four calls of the gateway; each answers the JSON of its answer.
// GET "v1/capabilities".
boost::asio::awaitable<Result<json::Value>> gateway_capabilities(
    const InferenceGatewayClient& gateway);
// POST "v1/jobs" with `job` (any JSON value, arrays included) as the body.
boost::asio::awaitable<Result<json::Value>> gateway_submit_job(
    const InferenceGatewayClient& gateway, json::Value job);
// GET job_path(job_id).
boost::asio::awaitable<Result<json::Value>> gateway_get_job(const InferenceGatewayClient& gateway,
                                                            std::string job_id);
// POST job_path(job_id) + "/cancel", no body.
boost::asio::awaitable<Result<json::Value>> gateway_cancel_job(
    const InferenceGatewayClient& gateway, std::string job_id);

}  // namespace pelm::inference
