/*
 * Reads members out of JSON payloads and runs commands by the row the command table holds for
 * them. The name-based entry points look the row up themselves, while run_command_text is handed
 * it and adds the parse before and the write after. The coroutine entry points meet in
 * dispatch_row, except where a text arm has answered already or the payload does not parse. The
 * payload travels to the command by mutable reference, so whatever a caller needs from it has to
 * be read before the dispatch.
 */
#include "router/router.hpp"

#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "net/runtime.hpp"
#include "router/command_table.hpp"
#include "service/runtime.hpp"

namespace pelm::router {

// For the name "document" the result is "ipc_document_required"; the name goes in unchanged.
Error ipc_member_required(std::string_view name) {
  std::string text = "ipc_";
  text += name;
  text += "_required";
  return Error(std::move(text));
}

// The pointer is borrowed from `payload` and is valid only as long as that object lives. The type
// check comes first because get_ref throws on a value of another type.
Result<const json::Value::object_t*> ipc_payload_object(const json::Value& payload) {
  if (!payload.is_object()) return fail(std::string(kPayloadObjectRequired));
  return &payload.get_ref<const json::Value::object_t&>();
}

namespace {

// The member `name` of an object payload: null when absent, an error when the payload is no
// object.
Result<const json::Value*> payload_member(const json::Value& payload, std::string_view name) {
  if (!payload.is_object()) return fail(std::string(kPayloadObjectRequired));
  return json::find_member(payload, name);
}

}  // namespace

// Two layers are opened here: the Result, which fails for a payload that is no object, and the
// pointer inside it, which is null for an absent member. A member whose value is JSON null has a
// non-null pointer and is therefore copied out as a success.
Result<json::Value> ipc_required_value(const json::Value& payload, std::string_view name) {
  auto member = payload_member(payload, name);
  if (!member) return fail_from(member);
  if (*member == nullptr) return fail(ipc_member_required(name));
  return **member;
}

// The key stays in the object with a moved-from value, so take each member once: a second take
// still finds the key and does not report it as missing.
Result<json::Value> ipc_take_required_value(json::Value& payload, std::string_view name) {
  if (!payload.is_object()) return fail(std::string(kPayloadObjectRequired));
  const auto it = payload.find(name);
  if (it == payload.end()) return fail(ipc_member_required(name));
  return std::move(*it);
}

Result<std::string_view> ipc_required_string(const json::Value& payload, std::string_view name) {
  auto member = payload_member(payload, name);
  if (!member) return fail_from(member);
  if (*member == nullptr || !(*member)->is_string()) return fail(ipc_member_required(name));
  // Bound by reference on purpose: the returned view points at the string inside `payload`, and a
  // local copy would leave it dangling.
  const std::string& text = (*member)->get_ref<const std::string&>();
  if (auto required = ipc_require_text(name, text); !required) return fail_from(required);
  return std::string_view(text);
}

Result<void> ipc_require_text(std::string_view name, std::string_view text) {
  if (utf8::is_blank(text)) return fail(ipc_member_required(name));
  return {};
}

Result<std::int64_t> ipc_required_i64(const json::Value& payload, std::string_view name) {
  auto member = payload_member(payload, name);
  if (!member) return fail_from(member);
  // An absent member and one that is not a fitting integer fall through to the same error, so the
  // caller cannot tell them apart.
  if (*member != nullptr) {
    if (const auto number = ipc_i64(**member)) return *number;
  }
  return fail(ipc_member_required(name));
}

std::optional<std::int64_t> ipc_i64(const json::Value& value) {
  // The reader keeps numbers written with a fraction or an exponent as floating numbers, and
  // integers of 0 or more as unsigned ones.
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned()) return value.get<std::int64_t>();
  const auto number = value.get<std::uint64_t>();
  // Compared as unsigned, before the cast, so that a large value cannot turn negative:
  // 9223372036854775807 passes, 9223372036854775808 gives none.
  if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

// A member of the wrong type is not an error: the text "true" with a fallback of false gives
// false. Only a payload that is no object fails.
Result<bool> ipc_optional_bool(const json::Value& payload, std::string_view name, bool fallback) {
  auto member = payload_member(payload, name);
  if (!member) return fail_from(member);
  if (*member != nullptr && (*member)->is_boolean()) return (*member)->get<bool>();
  return fallback;
}

std::optional<std::string_view> ipc_optional_text(const json::Value& payload,
                                                  std::string_view name) {
  const json::Value* member = json::find_member(payload, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_ref<const std::string&>());
}

// Covers the full unsigned range, so 18446744073709551615 is accepted here though ipc_i64 refuses
// it; -1 gives none.
std::optional<std::uint64_t> ipc_optional_u64(const json::Value& payload, std::string_view name) {
  const json::Value* member = json::find_member(payload, name);
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  // A value built in code may hold a non-negative integer in signed form, so the sign is tested
  // rather than presumed from the type.
  const auto number = member->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// Integers are converted too, and those beyond 2^53 in size may be rounded to the nearest double.
std::optional<double> ipc_optional_number(const json::Value& payload, std::string_view name) {
  const json::Value* member = json::find_member(payload, name);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return member->get<double>();
}

namespace {

// Runs `row` (null: no command of that name) with the dispatch's arguments, which the caller
// owns until the dispatch ends.
boost::asio::awaitable<Result<json::Value>> dispatch_row(
    const CommandRow* row, const std::string& command, json::Value& payload,
    const service::DesktopServiceHandle& handle, const sdk::InvokeProgressSink& progress,
    std::string_view paid_key = {}) {
  if (row == nullptr) co_return fail(kCommandNotAllowed, command);
  // `call` lives in the coroutine frame, so the reference the pool's lambda captures stays valid
  // while this coroutine is suspended.
  CommandCall call{payload, handle, progress, paid_key};
  // The arms are tried in a fixed order, and a row with neither a direct nor an awaited arm is run
  // through its blocking one, which must then be set.
  if (row->arm.direct != nullptr) co_return row->arm.direct(call);
  if (row->arm.awaited != nullptr) co_return co_await row->arm.awaited(call);
  // Blocking arms read their payload on the pool too: decoding a large document is work the
  // async workers should not carry.
  co_return co_await net::run_blocking(handle.runtime->blocking,
                                       [&call, arm = row->arm.blocking] { return arm(call); });
}

}  // namespace

// The outer optional says whether the command was run at all, the inner Result how it went. On
// nullopt the payload has not been touched, so the caller can still pass it to a full dispatch.
std::optional<Result<json::Value>> answer_direct_command(
    std::string_view command, json::Value& payload, const service::DesktopServiceHandle& handle) {
  const CommandRow* row = find_command(command);
  if (row == nullptr || row->arm.direct == nullptr) return std::nullopt;
  // One shared sink for all calls; being static, it outlives every `call` that is given it.
  static const sdk::InvokeProgressSink discard = sdk::discard_invoke_progress;
  CommandCall call{payload, handle, discard};
  return row->arm.direct(call);
}

boost::asio::awaitable<Result<json::Value>> invoke_ipc_command(std::string command,
                                                               json::Value payload,
                                                               service::DesktopServiceHandle handle,
                                                               std::string paid_key) {
  co_return co_await dispatch_ipc_command(std::move(command), std::move(payload), std::move(handle),
                                          sdk::discard_invoke_progress, std::move(paid_key));
}

boost::asio::awaitable<Result<std::string>> run_command_text(const CommandRow* row,
                                                             std::string command,
                                                             std::string payload,
                                                             service::DesktopServiceHandle handle,
                                                             ProgressRoad progress) {
  Result<json::Value> parsed = json::Value();
  if (row != nullptr && row->arm.text != nullptr) {
    // The payload is large where a command has a text road: the road, and the parse when the
    // road leaves the payload to the value road, run on the pool.
    std::optional<std::string> answer;
    // The lambda works on `payload` and `answer` in this coroutine's frame, and `answer` is read
    // only after the await has finished. When the road answers, the empty Value returned merely
    // marks success and is never used as a payload.
    parsed = co_await net::run_blocking(
        handle.runtime->blocking,
        [&payload, &answer, road = row->arm.text]() -> Result<json::Value> {
          answer = road(payload);
          if (answer) return json::Value();
          return json::parse(payload);
        });
    if (answer) co_return std::move(*answer);
  } else {
    parsed = json::parse(payload);
  }
  // Checked before dispatch_row looks at the row, so an unknown command with a broken payload
  // reports the parse error, not the unknown name.
  if (!parsed) co_return fail_from(parsed);
  // The sink can be made only now, because its request id comes out of the parsed payload, and
  // must be made before the dispatch, which may move members away. It is a local because
  // dispatch_row takes it by reference.
  const ProgressSink sink = row != nullptr && row->traits.reports_progress && progress
                                ? progress(progress_request_id(*parsed))
                                : ProgressSink(sdk::discard_invoke_progress);
  auto answer = co_await dispatch_row(row, command, *parsed, handle, sink);
  if (!answer) co_return fail_from(answer);
  co_return json::write(*answer);
}

// The arguments are taken by value so that they sit in this coroutine's frame: dispatch_row keeps
// only references to them across its suspensions.
boost::asio::awaitable<Result<json::Value>> dispatch_ipc_command(
    std::string command, json::Value payload, service::DesktopServiceHandle handle,
    sdk::InvokeProgressSink progress, std::string paid_key) {
  co_return co_await dispatch_row(find_command(command), command, payload, handle, progress,
                                  paid_key);
}

}  // namespace pelm::router
