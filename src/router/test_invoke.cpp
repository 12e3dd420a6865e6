#include "router/test_invoke.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/model_choice.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "json/decode.hpp"
#include "net/runtime.hpp"
#include "records/invocation.hpp"
#include "router/router.hpp"
#include "sdk/invoke.hpp"
#include "sdk/stoppable.hpp"
#include "service/media_ops.hpp"
#include "service/paid_leave.hpp"
#include "service/paid_requests.hpp"
#include "service/runtime.hpp"
#include "storage/storage_ops.hpp"
#include "storage/text_records.hpp"

namespace pelm::router {

namespace {

constexpr std::string_view kRequestIdKey = "__pelmRequestId";

// What the payload asks for, read before anything runs.
struct InvokeAsk {
  json::Value parameters = json::Value::object();
  std::vector<records::PelmMediaInput> media;
  std::string model;
  std::string kind;
  std::string prompt;
};

// What the preparation settled, all of it before the invocation.
struct PreparedInvoke {
  std::string model;  // resolved
  std::vector<records::PelmMediaInput> media;
  std::optional<std::string> request_id;
  std::string title;
  std::string prompt;  // the prompt the invocation gets
  bool text_kind = false;
};

Result<InvokeAsk> read_invoke_payload(const json::Value& payload) {
  if (!payload.is_object()) return fail(std::string(kPayloadObjectRequired));
  InvokeAsk ask;
  if (const json::Value* parameters = json::find_member(payload, "parameters")) {
    if (!parameters->is_object()) return fail(std::string(kParametersObjectRequired));
    ask.parameters = *parameters;
  }
  if (const auto request_id = ipc_optional_text(payload, "requestId");
      request_id && !utf8::is_blank(*request_id) && !ask.parameters.contains(kRequestIdKey)) {
    ask.parameters[std::string(kRequestIdKey)] = std::string(*request_id);
  }
  if (const json::Value* media = json::find_member(payload, "media")) {
    if (!media->is_array()) return fail(std::string(kMediaArrayRequired));
    auto decoded = json::decode<std::vector<records::PelmMediaInput>>(*media);
    if (!decoded) return fail(std::string(kMediaArrayRequired));
    ask.media = std::move(*decoded);
  }
  for (auto [name, out] : {std::pair{"model", &ask.model}, std::pair{"kind", &ask.kind},
                           std::pair{"prompt", &ask.prompt}}) {
    auto text = ipc_required_string(payload, name);
    if (!text) return fail_from(text);
    *out = std::string(*text);
  }
  return ask;
}

// The request id the parameters carry: their "__pelmRequestId" text (the key is removed in any
// case), else their text "requestId", else (only without a "requestId") their text "id".
std::optional<std::string> take_request_id(json::Value& parameters) {
  std::optional<std::string> id;
  if (const auto it = parameters.find(kRequestIdKey); it != parameters.end()) {
    if (it->is_string()) id = it->get<std::string>();
    parameters.erase(it);
  }
  if (id) return id;
  const json::Value* member = json::find_member(parameters, "requestId");
  if (member == nullptr) member = json::find_member(parameters, "id");
  if (member != nullptr && member->is_string()) return member->get<std::string>();
  return std::nullopt;
}

bool is_text_kind(std::string_view kind) {
  return ascii::equals_ignoring_case(kind, "text") || ascii::equals_ignoring_case(kind, "script");
}

storage::TextRecordRequest text_record(const PreparedInvoke& call, std::string content) {
  storage::TextRecordRequest record;
  record.id = call.request_id;
  record.title = call.title;
  record.model = call.model;
  record.prompt = call.prompt;
  record.content = std::move(content);
  return record;
}

// The capability, the model, the media, the request id and, for text, the record written
// before the invocation. Blocking.
Result<PreparedInvoke> prepare_invoke(const service::DesktopServiceHandle& handle, InvokeAsk& ask) {
  const service::DesktopServiceRuntime& runtime = *handle.runtime;
  if (auto allowed =
          service::require_capability(runtime, handle.client_id, service::Capability::PelmSdkUse);
      !allowed) {
    return fail_from(allowed);
  }
  PreparedInvoke call;
  auto model = automation::model_for_capability(runtime, ask.model, ask.kind);
  if (!model) return fail_from(model);
  call.model = std::move(*model);
  auto media = service::resolve_media_inputs(runtime, handle.client_id, std::move(ask.media));
  if (!media) return fail_from(media);
  call.media = std::move(*media);
  call.text_kind = is_text_kind(ask.kind);
  call.request_id = take_request_id(ask.parameters);
  call.title = call.model + " " + ask.kind;
  if (call.text_kind) {
    call.prompt = storage::extract_prompt_text(ask.prompt);
    if (auto written = storage::write_bucket_text_record(runtime, text_record(call, {}));
        !written) {
      diag::report_ignored_failure("text record", written.error(),
                                   "the invocation goes on without its prompt record");
    }
  } else {
    call.prompt = ask.prompt;
  }
  return call;
}

// The answer's text into the text record, and the record into the answer: `text` and
// `outputText` when there is a text and the response has none of its own, the record's path
// and file name always. Nothing changes when the record cannot be written. Blocking.
void keep_output_text(const service::DesktopServiceRuntime& runtime, const PreparedInvoke& call,
                      json::Value& response) {
  const std::string text = storage::extract_output_text(response).value_or("");
  auto written = storage::write_bucket_text_record(runtime, text_record(call, text));
  if (!written || !response.is_object()) return;
  if (!text.empty()) {
    if (!response.contains("text")) response["text"] = text;
    if (!response.contains("outputText")) response["outputText"] = text;
  }
  response["textFilePath"] = utf8::decode_lossy(written->path.string());
  response["textFileName"] = written->file_name;
}

// An invocation ended by a wait cancelled under it: as the client's own cancelled answer.
constexpr std::string_view kInvocationStopped = "PelmAPI transport error: http_cancelled";

// Takes the request out of flight however the invocation ends; the end is written by end().
class AdmittedFlight {
 public:
  AdmittedFlight(std::shared_ptr<service::DesktopServiceRuntime> runtime, std::string request_id)
      : runtime_(std::move(runtime)), request_id_(std::move(request_id)) {}
  ~AdmittedFlight() {
    if (!ended_) (void)runtime_->paid_requests.finish(*runtime_, request_id_, {});
  }
  AdmittedFlight(const AdmittedFlight&) = delete;
  AdmittedFlight& operator=(const AdmittedFlight&) = delete;

  // True when this end stands; false when a cancel had ended the request first.
  boost::asio::awaitable<Result<bool>> end(service::PaidEnd end) {
    ended_ = true;
    co_return co_await net::run_blocking(runtime_->blocking, [this, &end] {
      return runtime_->paid_requests.finish(*runtime_, request_id_, end);
    });
  }

 private:
  std::shared_ptr<service::DesktopServiceRuntime> runtime_;
  std::string request_id_;
  bool ended_ = false;
};

// The key of a pelm.test.invoke request (see paid_test_invoke_command).
std::string invoke_key(const json::Value& payload, std::string_view paid_key,
                       const service::DesktopServiceRuntime& runtime) {
  if (!paid_key.empty()) return std::string(paid_key);
  if (const std::string* id = json::find_text(payload, "requestId"); id && !utf8::is_blank(*id))
    return *id;
  return runtime.store.new_id("invoke");
}

}  // namespace

boost::asio::awaitable<Result<json::Value>> run_admitted_invoke(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink, std::string request_id, const PaidResultSummary& summary) {
  namespace asio = boost::asio;
  const std::shared_ptr<service::DesktopServiceRuntime> runtime = handle.runtime;
  AdmittedFlight flight(runtime, request_id);
  sdk::InvokeSeams seams;
  seams.blocking = &runtime->blocking;
  // Whether an attempt left: a cancel that ends the request answers whether it was paid for.
  auto left = std::make_shared<std::atomic<bool>>(false);
  seams.before_send = service::paid_attempt_look(runtime, request_id, left);
  auto invocation = test_invoke_command(payload, handle, sink, std::move(seams));
  const std::function<void(std::function<void()>)> register_stop =
      [runtime, request_id](std::function<void()> stop) {
        runtime->paid_requests.on_stop(request_id, std::move(stop));
      };
  auto answer = co_await sdk::run_stoppable(
      asio::make_strand(co_await asio::this_coro::executor), std::move(invocation), register_stop,
      Result<json::Value>(fail(std::string(kInvocationStopped))));
  service::PaidEnd end;
  if (answer && summary) {
    end.result = co_await net::run_blocking(runtime->blocking,
                                            [&summary, &answer] { return summary(*answer); });
  } else if (answer) {
    end.result = json::Value::object();
  } else {
    end.error = answer.error().message();
  }
  // The answer came and was paid for: its end is written even when the asker has gone.
  auto written = co_await flight.end(std::move(end));
  if (!written && answer) co_return fail_from(written);
  if (written && !*written) {
    // A cancel ended it: before it left, or after.
    co_return fail(
        std::string(*left ? service::kCancelledAfterSending : service::kCancelledBeforeSending));
  }
  co_return answer;
}

boost::asio::awaitable<Result<json::Value>> paid_test_invoke_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink, std::string_view paid_key) {
  const std::shared_ptr<service::DesktopServiceRuntime> runtime = handle.runtime;
  service::PaidAsk ask;
  ask.road = service::PaidRoad::Invoke;
  ask.request_id = invoke_key(payload, paid_key, *runtime);
  auto admitted = co_await net::run_blocking(runtime->blocking, [&runtime, &ask] {
    auto first = runtime->paid_requests.admit(*runtime, ask);
    if (first || first.error().message() != service::kPaidRequestIdTaken) return first;
    ask.request_id = runtime->store.new_id("invoke");
    return runtime->paid_requests.admit(*runtime, ask);
  });
  if (!admitted) co_return fail_from(admitted);
  // Named: a braced temporary inside a co_await expression is miscompiled by g++ 12. No rows:
  // nothing of its answer is kept.
  const PaidResultSummary no_summary;
  co_return co_await run_admitted_invoke(payload, handle, sink, std::move(ask.request_id),
                                         no_summary);
}

boost::asio::awaitable<Result<json::Value>> test_invoke_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink) {
  sdk::InvokeSeams seams;
  seams.blocking = &handle.runtime->blocking;
  co_return co_await test_invoke_command(payload, handle, sink, std::move(seams));
}

boost::asio::awaitable<Result<json::Value>> test_invoke_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink, sdk::InvokeSeams seams) {
  auto ask = read_invoke_payload(payload);
  if (!ask) co_return fail_from(ask);
  const std::shared_ptr<service::DesktopServiceRuntime> runtime = handle.runtime;
  auto call =
      co_await net::run_blocking(runtime->blocking, [&] { return prepare_invoke(handle, *ask); });
  if (!call) co_return fail_from(call);

  // The sink stays the dispatch's: the invocation borrows it.
  ProgressSink lent = [&sink](const records::PelmInvokeProgress& progress) {
    if (sink) sink(progress);
  };
  auto result = co_await sdk::sdk_invoke(runtime->session, call->model, ask->kind, call->prompt,
                                         std::move(call->media), std::move(ask->parameters),
                                         std::move(lent), std::move(seams));
  if (!result) co_return fail_from(result);

  if (call->text_kind) {
    co_await net::run_blocking(runtime->blocking,
                               [&] { keep_output_text(*runtime, *call, result->response); });
  } else {
    co_await service::localize_remote_media(runtime, handle.client_id, ask->kind, call->model,
                                            call->request_id, result->response);
  }
  co_return records::encode_pelm_invoke_result(*result);
}

}  // namespace pelm::router
