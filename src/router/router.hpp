#pragma once
// The service router: the one place that knows the dotted command names. A command, its JSON
// payload and the calling client's handle go in; the command's JSON answer, or its error, comes
// out, with no envelope. The desktop bridge and the control API call these entry points; the
// desktop shell's own requests go through the typed entries of typed_requests.hpp.
//
// Each command reads its payload members with the accessors below, in a fixed order; the first
// read that fails ends the command with that read's error and no operation runs. Blocking
// operations run on the runtime's blocking pool, never on the calling task's executor.
//
// Thread safety: the router keeps no state; any number of dispatches may run at once on any
// executors. The handle is only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "router/progress_sink.hpp"
#include "sdk/progress.hpp"
#include "service/handle.hpp"

namespace pelm::router {

struct CommandRow;

inline constexpr std::string_view kCommandNotAllowed = "ipc_command_not_allowed";
inline constexpr std::string_view kPayloadObjectRequired = "ipc_payload_object_required";

// Runs `command` with `payload` as the handle's client and answers its JSON value or error.
// Unknown names fail with "ipc_command_not_allowed:<command as sent>". Every progress report
// of an invocation is dropped. `paid_key`: the key of a paid command's request in the host's
// record (the control API's idempotency key), empty when its road gives none.
boost::asio::awaitable<Result<json::Value>> invoke_ipc_command(std::string command,
                                                               json::Value payload,
                                                               service::DesktopServiceHandle handle,
                                                               std::string paid_key = {});

// invoke_ipc_command from text to text, for a caller that has looked the command up already:
// `row` is find_command(command) (null: no such command). The payload comes as JSON text, the
// answer goes as compact JSON text: json::write of invoke_ipc_command's answer to json::parse
// of `payload`, byte for byte, and so is every error (a payload that does not parse fails with
// the reader's message, before the command's name is looked at). A command with a text road
// (the render plan) reads its records straight from the text and writes its answer straight to
// text. The reports of a command that reports progress go to the sink `progress` makes (none:
// they are dropped).
boost::asio::awaitable<Result<std::string>> run_command_text(const CommandRow* row,
                                                             std::string command,
                                                             std::string payload,
                                                             service::DesktopServiceHandle handle,
                                                             ProgressRoad progress = nullptr);

// As invoke_ipc_command, with the sink that receives the progress reports of a model
// invocation (only pelm.test.invoke calls it). The dispatch owns its arguments until it ends.
boost::asio::awaitable<Result<json::Value>> dispatch_ipc_command(
    std::string command, json::Value payload, service::DesktopServiceHandle handle,
    sdk::InvokeProgressSink progress, std::string paid_key = {});

// The answer of `command` when its row answers at once (no blocking or asynchronous work),
// computed on the calling thread: what invoke_ipc_command would answer. None for every other
// command (and for an unknown name).
std::optional<Result<json::Value>> answer_direct_command(
    std::string_view command, json::Value& payload, const service::DesktopServiceHandle& handle);

// "ipc_<name>_required".
Error ipc_member_required(std::string_view name);

// Payload accessors. Each first requires the payload to be a JSON object
// ("ipc_payload_object_required"); the member errors are "ipc_<name>_required".

// The payload's members.
Result<const json::Value::object_t*> ipc_payload_object(const json::Value& payload);
// A copy of the member, of any JSON type (null included); fails only when it is absent.
Result<json::Value> ipc_required_value(const json::Value& payload, std::string_view name);
// ipc_required_value for a payload the caller owns: the member is moved out, not copied.
Result<json::Value> ipc_take_required_value(json::Value& payload, std::string_view name);
// The member's text as sent (not trimmed); fails when absent, not a string, or blank (empty or
// Unicode white space only). The view points into `payload`.
Result<std::string_view> ipc_required_string(const json::Value& payload, std::string_view name);
// The rule of ipc_required_string for a text the caller holds already: nothing, or
// "ipc_<name>_required" when `text` is blank.
Result<void> ipc_require_text(std::string_view name, std::string_view text);
// A JSON integer within the signed 64-bit range; a number written with a fraction or an
// exponent is no integer, even when whole.
Result<std::int64_t> ipc_required_i64(const json::Value& payload, std::string_view name);
// The rule of ipc_required_i64 for a value the caller holds already: the integer, or none.
std::optional<std::int64_t> ipc_i64(const json::Value& value);
// The member when it is a JSON boolean, else `fallback`.
Result<bool> ipc_optional_bool(const json::Value& payload, std::string_view name, bool fallback);

// Direct reads of optional members; they never fail and need no object (a payload that is no
// object has no members).

// The member's text when it is a JSON string (empty included), else absent.
std::optional<std::string_view> ipc_optional_text(const json::Value& payload,
                                                  std::string_view name);
// The member when it is a JSON integer of 0 or more, else absent.
std::optional<std::uint64_t> ipc_optional_u64(const json::Value& payload, std::string_view name);
// Any JSON number as a double, else absent.
std::optional<double> ipc_optional_number(const json::Value& payload, std::string_view name);

}  // namespace pelm::router
