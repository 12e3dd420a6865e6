/*
 * Carries one model invocation from a session to its result. sdk_invoke gets a signed-in client,
 * and invoke_operation loads the model's contract, chooses an operation, checks and normalizes the
 * media, builds the body and sends it. A body with stream set to true is read as it arrives, and
 * an asynchronous operation is polled by poll_async_task until it ends. Progress goes to the
 * caller's sink along the way, and errors travel up as SdkResult until sdk_invoke turns them into
 * text and logs them.
 */
#include "sdk/invoke.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "base/ascii.hpp"
#include "diag/diagnostics.hpp"
#include "net/http.hpp"
#include "net/http_rules.hpp"
#include "net/runtime.hpp"
#include "sdk/answers.hpp"
#include "sdk/event_stream.hpp"
#include "sdk/json_path.hpp"
#include "sdk/media_upload.hpp"
#include "sdk/models.hpp"
#include "sdk/requests.hpp"
#include "sdk/session.hpp"
#include "sdk/session_client.hpp"
#include "sdk/task_request.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using json::Value;
using records::PelmInvokeProgress;
using records::PelmInvokeResult;
using SteadyTime = std::chrono::steady_clock::time_point;

// The seams with the process's own behind every empty member.
struct InvokeSurroundings {
  // Null when there is no pool, and log lines are then written on the calling thread. The function
  // members below are filled by surroundings_of and can be called without a check.
  net::BlockingPool* blocking;
  MonotonicNow now;
  PollPause pause;
  InvokeLogLine standard_error;
  InvokeLogLine generation_log;
};

asio::awaitable<void> timer_pause(std::chrono::nanoseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  // The tuple form hands over the wait's error as a value, which is dropped here. A cancelled wait
  // therefore just ends early, and the caller has to look at the cancellation state itself.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

InvokeSurroundings surroundings_of(const InvokeSeams& seams) {
  return InvokeSurroundings{
      seams.blocking,
      seams.now ? seams.now : MonotonicNow([] { return std::chrono::steady_clock::now(); }),
      seams.pause ? seams.pause : PollPause(timer_pause),
      seams.standard_error ? seams.standard_error : InvokeLogLine(diag::write_standard_error_line),
      seams.generation_log ? seams.generation_log : InvokeLogLine([](std::string_view line) {
        diag::append_generation_log(line);
      }),
  };
}

// Writes `line` to standard error and the generation log, on the pool when there is one.
asio::awaitable<void> write_invoke_line(const InvokeSurroundings& around, std::string line) {
  // Holds references to the coroutine's own copy of `line` and to the caller's `around`. Both stay
  // alive because the coroutine waits for the pool job to end, and its callers await it in turn.
  auto write = [&around, &line] {
    around.standard_error(line);
    around.generation_log(line);
  };
  if (around.blocking == nullptr) {
    write();
  } else {
    co_await net::run_blocking(*around.blocking, std::move(write));
  }
}

void report_progress(const InvokeProgressSink& sink, std::string state,
                     std::optional<double> percent) {
  // The delta stays unset, which tells these state reports from the token reports of a stream. The
  // sink is called unchecked, so it must not be empty.
  PelmInvokeProgress progress;
  progress.state = std::move(state);
  progress.progress_percent = percent;
  sink(progress);
}

// A percentage as the poll line shows it: the shortest text that reads back as the number,
// always with a fractional part (45 is "45.0").
std::string percent_text(double percent) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), percent);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  // The search finds a decimal point, an exponent, or the n of "nan" and "inf". So 12.5 and 1e+30
  // stay as they are, and only plain whole numbers get ".0".
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// The state of a status answer's state member, as the state sets hold it.
std::string task_state_of(const std::optional<std::pair<std::string, Value>>& found) {
  // No state member gives an empty state, which the poll loop shows as "processing".
  if (!found) return {};
  const Value& value = found->second;
  // A boolean state says whether the task is over: true becomes "done" and false "pending", before
  // the state sets are consulted.
  if (value.is_boolean()) return value.get<bool>() ? "done" : "pending";
  if (const std::string* text = detail::as_text(value)) return ascii::to_lower(*text);
  // Other values are compared by their JSON text, so a numeric state 3 becomes "3" and can be
  // listed in a state set.
  const std::string written = json::write(value);
  std::string_view compact = written;
  while (compact.starts_with('"'))
    compact.remove_prefix(1);
  while (compact.ends_with('"'))
    compact.remove_suffix(1);
  return ascii::to_lower(compact);
}

std::set<std::string> state_set(std::span<const std::string> list,
                                std::span<const std::string_view> defaults) {
  std::set<std::string> out;
  // Folded to lower case just as task_state_of folds the answer's text, so the lookups ignore
  // case: a listed "Done" matches "DONE".
  for (const std::string& state : list_or_default(list, defaults))
    out.insert(ascii::to_lower(state));
  return out;
}

bool contains_veo(std::string_view text) {
  // A match anywhere in the text counts, in either case.
  return ascii::to_lower(text).find("veo") != std::string::npos;
}

// The send of a body that asks for a stream: one attempt of a paid send (its look came before
// it), never retried, and an event stream read as it arrives.
asio::awaitable<SdkResult<Value>> send_streamed(const SdkClient& client,
                                                const PelmOperation& operation, Value body,
                                                const InvokeProgressSink& sink,
                                                const AttemptLook& look) {
  // A method that is not an HTTP token is refused before anything is sent, as a configuration
  // error.
  if (!net::is_token(operation.method)) {
    co_return sdk_fail(SdkError::invalid_configuration(std::string(kOperationMethodInvalid)));
  }
  HeaderMap headers = operation_request_headers(client, operation.headers);
  auto answer = co_await send_paid_attempt(client, operation.method, operation.path,
                                           std::move(headers), std::move(body), look, 0);
  if (!answer) co_return sdk_fail(std::move(answer.error()));
  // Outside 200 to 299 the body describes an error and must not be read as an answer or a stream.
  if (answer->status() < 200 || answer->status() > 299) {
    co_return sdk_fail(co_await read_api_error(client, std::move(*answer)));
  }
  // The service may answer a streaming request with an ordinary body; that one is decoded as a
  // whole below, and no tokens are reported.
  if (response_content_type(*answer).find("text/event-stream") != std::string::npos) {
    auto read = co_await read_event_stream(*answer, sink);
    // Asked before the read's own result, because a cancelled read can also look like a failed
    // one, and the caller should be told of the cancellation.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return sdk_fail(cancelled_error());
    }
    if (!read) co_return sdk_fail(SdkError::response(read.error().message()));
    co_return std::move(*read);
  }
  co_return co_await decode_response(std::move(*answer));
}

// The look of an attempt after the first, whose look came before the body was reported.
asio::awaitable<Result<void>> later_look(const AttemptLook& look, SendAttempt attempt) {
  // Attempt 0 passes without asking, since invoke_operation has already awaited the look for it;
  // asking again would run it twice for one send. Attempt 1 and later ones reach the caller's
  // look.
  if (attempt.index == 0 || !look) co_return Result<void>{};
  co_return co_await look(attempt);
}

// The invocation proper, once the client is built: contract, operation, media, body, answer.
asio::awaitable<SdkResult<PelmInvokeResult>> invoke_operation(
    const SdkClient& client, std::string model, std::string kind, std::string prompt,
    std::vector<PelmMediaInput> media, Value parameters, const InvokeProgressSink& sink,
    const InvokeSeams& seams) {
  auto contract = co_await get_model_contract(client, model, false);
  if (!contract) co_return sdk_fail(std::move(contract.error()));
  auto chosen = select_operation(*contract, kind, std::nullopt);
  if (!chosen) co_return sdk_fail(std::move(chosen.error()));
  // A copy of the chosen entry, used for the request and later stored in the result.
  const PelmOperation operation = chosen->get();

  // Comes before the media are moved into normalization, so too many inputs fail before any work
  // is done on them.
  if (auto allowed = check_media_limits(operation, model, kind, media); !allowed) {
    co_return sdk_fail(std::move(allowed.error()));
  }
  auto normalized = co_await normalize_media_inputs(client, std::move(media));
  if (!normalized) co_return sdk_fail(std::move(normalized.error()));
  auto built = build_task_request(operation, model, prompt, *normalized, parameters);
  if (!built) co_return sdk_fail(std::move(built.error()));
  Value body = std::move(*built);
  // Only fills a gap: a model that the built body already names is left alone.
  if (body.is_object() && !body.contains("model")) body["model"] = model;

  // The first attempt's look comes before the body is reported submitted; the client asks
  // again before every later attempt.
  if (seams.before_send) {
    const SendAttempt first;  // a local: no braced temporary inside co_await
    // A refusal ends the invocation here, with nothing sent and no "submitted" report.
    if (auto go = co_await seams.before_send(first); !go) {
      co_return sdk_fail(SdkError::invalid_configuration(go.error().message()));
    }
  }
  // Every attempt's wire goes to the look's owner, the first's included.
  const AttemptLook later(
      [&seams](const SendAttempt& attempt) { return later_look(seams.before_send, attempt); },
      seams.before_send.after);
  report_progress(sink, "submitted", 0.0);
  // Only the JSON boolean true selects the streamed path; a missing member, 1 or the text "true"
  // goes the ordinary way.
  const Value* stream_member = detail::member(body, "stream");
  const bool streamed =
      stream_member != nullptr && stream_member->is_boolean() && stream_member->get<bool>();
  SdkResult<Value> answer;
  if (streamed) {
    // send_streamed takes its body by value, so this passes a copy. The original is still needed
    // for result.request.
    answer = co_await send_streamed(client, operation, body, sink, seams.before_send);
  } else {
    answer = co_await operation_http_method(client, operation, body, &later);
  }
  if (!answer) co_return sdk_fail(std::move(answer.error()));

  // Polling needs both the async mode and a status description. A streamed answer is already
  // complete and is never polled. The other branch reports completion itself, as poll_async_task
  // does for polled tasks.
  if (!streamed && operation.execution_mode == "async" && operation.status) {
    auto polled = co_await poll_async_task(client, *operation.status, *answer, sink, seams);
    if (!polled) co_return sdk_fail(std::move(polled.error()));
    // The submit answer is replaced by what polling ended with, so result.response holds the
    // outcome and not the task's receipt.
    answer = std::move(polled);
  } else {
    report_progress(sink, "completed", 100.0);
  }

  PelmInvokeResult result;
  result.model = std::move(model);
  result.kind = std::move(kind);
  result.contract_version = contract->version;
  result.pricing = contract->pricing;
  // Records the method, path and body of the operation that was invoked; the status polls leave no
  // trace here.
  result.request = Value::object();
  result.request["method"] = operation.method;
  result.request["path"] = operation.path;
  result.request["body"] = std::move(body);
  result.operation = operation;
  result.response = std::move(*answer);
  co_return result;
}

}  // namespace

SdkResult<void> check_media_limits(const PelmOperation& operation, std::string_view model_id,
                                   std::string_view kind,
                                   const std::vector<PelmMediaInput>& media) {
  // Counts the inputs by kind without regard to case, so "Image" and "image" share one limit. The
  // counts are visited in alphabetical order, so with several kinds over their limit the first by
  // name is reported.
  const MediaLimits limits = media_inputs_spec(operation);
  std::map<std::string, std::uint64_t> counts;
  for (const PelmMediaInput& input : media)
    ++counts[ascii::to_lower(input.kind)];
  // Needs the kind "video" and the name in at least one of the model, the operation or its path.
  const bool veo_video =
      ascii::equals_ignoring_case(kind, "video") &&
      (contains_veo(model_id) || contains_veo(operation.operation) || contains_veo(operation.path));
  for (const auto& [media_kind, count] : counts) {
    // A kind other than these three has the limit 0, so a single input of it is refused.
    std::uint64_t limit = media_kind == "image"   ? limits.image
                          : media_kind == "audio" ? limits.audio
                          : media_kind == "video" ? limits.video
                                                  : 0;
    // Taking the larger value means that this can raise the contract's image limit but never lower
    // it.
    if (veo_video && media_kind == "image") limit = std::max(limit, kVeoImageLimit);
    // Reaching the limit is allowed. Three images against a limit of 2 fail with a message that
    // ends in ":image:3/2".
    if (count > limit) {
      return sdk_fail(SdkError::invalid_configuration(std::string(kMediaLimitExceeded) + ":" +
                                                      media_kind + ":" + std::to_string(count) +
                                                      "/" + std::to_string(limit)));
    }
  }
  return {};
}

asio::awaitable<SdkResult<Value>> poll_async_task(const SdkClient& client,
                                                  const PelmAsyncStatus& status,
                                                  const Value& submit_answer,
                                                  const InvokeProgressSink& sink,
                                                  const InvokeSeams& seams) {
  // Asks for the task's status until it fails, succeeds, times out or is cancelled. Each round
  // sends one request, reports it, decides on the state and then pauses for longer than before, up
  // to a cap.
  const InvokeSurroundings around = surroundings_of(seams);
  const auto identifier = status_state(
      submit_answer, list_or_default(status.identifier_fields, kDefaultIdentifierFields));
  // Without an identifier there is no status path to ask for, so this fails before the first poll.
  if (!identifier) co_return sdk_fail(SdkError::response(std::string(kAsyncIdentifierMissing)));
  const std::string status_path =
      async_task_id(status.path_template, identifier->first, identifier->second);

  const std::set<std::string> pending = state_set(status.pending_states, kDefaultPendingStates);
  const std::set<std::string> success = state_set(status.success_states, kDefaultSuccessStates);
  const std::set<std::string> failure = state_set(status.failure_states, kDefaultFailureStates);
  const std::vector<std::string> status_fields =
      list_or_default(status.status_fields, kDefaultStatusFields);
  // An unusable status method falls back to GET, unlike the operation's own method, which
  // send_streamed refuses.
  const std::string method = net::is_token(status.method) ? status.method : "GET";
  const HeaderMap headers = operation_request_headers(client, status.headers);

  // Counted from the start of polling, so the time spent on the submit request does not use it up.
  const SteadyTime deadline = around.now() + client.config.poll_deadline;
  // In nanoseconds, grown in floating point so that the factor's steps are not rounded away.
  double pause_ns = std::chrono::duration<double, std::nano>(client.config.poll_interval).count();
  const double max_pause_ns = std::chrono::duration<double, std::nano>(kMaxPollPause).count();
  std::string last_state;
  for (;;) {
    // Checked only at the top of a round: a request or pause under way is not cut short by it. A
    // deadline of zero length times out without a single request.
    if (around.now() >= deadline) co_return sdk_fail(SdkError::poll_timeout());
    auto answer = co_await send_request(client, method, status_path, headers);
    // A failed status request ends the polling; this loop does not try it again.
    if (!answer) co_return sdk_fail(std::move(answer.error()));

    const std::string state = task_state_of(status_state(*answer, status_fields));
    const std::optional<double> percent = read_progress_percent(*answer, status);
    const bool final_media = status_state(*answer, status.final_media_fields).has_value();
    // The substitute is for display. The tests against the state sets below still use the empty
    // state.
    const std::string shown_state = state.empty() ? "processing" : state;
    // One line for each change of state, not for each poll. Since last_state starts empty, a first
    // answer without a state writes no line.
    if (state != last_state) {
      // The state is the service's text: escaped, so that it can neither break the line nor
      // drive a terminal.
      std::string line =
          "[Pelm][sdk-poll] state=" +
          diag::escape_control_characters(
              redact_credential(shown_state, client.config.credential)) +
          " progress=" + (percent ? "Some(" + percent_text(*percent) + ")" : "None") +
          " final_media=" + (final_media ? "true" : "false");
      co_await write_invoke_line(around, std::move(line));
      last_state = state;
    }
    // Sent every round, even when the state is unchanged, so that the sink sees the percentage
    // move.
    report_progress(sink, shown_state, percent);
    // Tested before success: a state listed in both sets, or a failed task that still carries
    // media, counts as failed.
    if (failure.contains(state)) {
      co_return sdk_fail(SdkError::response(std::string(kAsyncTaskFailed) + ":" + state));
    }
    // Final media complete a task whose state is missing or unknown, but not one whose state is
    // listed as pending. An unknown state without media is polled further.
    if (success.contains(state) || (final_media && !pending.contains(state))) {
      // Ends the progress at 100 exactly once: if the report above already said 100 nothing is
      // added, while 95 or no percentage gets this closing report.
      if (!(percent && *percent == 100.0))
        report_progress(sink, state.empty() ? "completed" : state, 100.0);
      // A finished task whose answer holds no media has its content fetched from a path of its
      // own, and that answer is returned in place of the status answer.
      if (!final_media && status.content_path_template) {
        const std::string content_path =
            async_task_id(*status.content_path_template, identifier->first, identifier->second);
        co_return co_await send_request(client, "GET", content_path, headers);
      }
      co_return std::move(*answer);
    }

    co_await around.pause(std::chrono::nanoseconds(static_cast<std::int64_t>(pause_ns)));
    // The default pause swallows its cancellation error, so without this check a cancelled task
    // would go on to another round.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return sdk_fail(cancelled_error());
    }
    // The first pause is the configured interval; the growth and the cap apply from the second one
    // on.
    pause_ns = std::min(pause_ns * static_cast<double>(kPollPauseFactor), max_pause_ns);
  }
}

asio::awaitable<Result<PelmInvokeResult>> sdk_invoke(std::shared_ptr<const SdkSession> session,
                                                     std::string model, std::string kind,
                                                     std::string prompt,
                                                     std::vector<PelmMediaInput> media,
                                                     Value parameters, InvokeProgressSink sink,
                                                     InvokeSeams seams) {
  // Replaced once here, so the code further down can call the sink without checking it.
  if (!sink) sink = discard_invoke_progress;
  const InvokeSurroundings around = surroundings_of(seams);
  auto signed_in = co_await signed_in_client(*session, seams.blocking);
  // A failed sign-in returns before the clock starts, and neither of the log lines below is
  // written for it.
  if (!signed_in) co_return fail_from(signed_in);
  // Refers into signed_in, which must stay alive for the rest of the coroutine.
  SdkClient& client = signed_in->client;
  if (seams.prepare_client) seams.prepare_client(client);

  const SteadyTime started = around.now();
  // Copies for the log line, since `kind` and `model` are moved into invoke_operation.
  const std::string shown_kind = kind;
  const std::string shown_model = model;
  auto result =
      co_await invoke_operation(client, std::move(model), std::move(kind), std::move(prompt),
                                std::move(media), std::move(parameters), sink, seams);
  // Takes precedence over whatever the invocation returned, even a success, and skips both log
  // lines.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return fail(cancelled_error().display());
  }
  // The cast drops the fraction: 1999.9 ms are logged as 1999.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(around.now() - started).count();
  // Written for successes and failures alike; `ok` tells them apart.
  co_await write_invoke_line(
      around, "[Pelm][Perf][sdk-invoke] elapsed_ms=" + std::to_string(elapsed) + " kind=" +
                  shown_kind + " model=" + shown_model + " ok=" + (result ? "true" : "false"));
  if (!result) {
    std::string shown = shown_error(client, result.error());
    // Only the logged text is escaped. The caller receives the text as shown_error gave it.
    co_await write_invoke_line(
        around, "[Pelm][sdk-invoke-error] " + diag::escape_control_characters(shown));
    co_return fail(std::move(shown));
  }
  co_return std::move(*result);
}

}  // namespace pelm::sdk
