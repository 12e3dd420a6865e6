#include "shell/desktop_invoke.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "base/utf8.hpp"
#include "diag/debug_console.hpp"
#include "json/decode.hpp"
#include "json/text.hpp"
#include "json/text_reader.hpp"
#include "records/commands.hpp"
#include "router/router.hpp"

namespace pelm::shell {

namespace {

constexpr std::string_view kTestInvokeCommand = "pelm.test.invoke";
constexpr std::string_view kResolvePathCommand = "assets.resolvePath";
constexpr std::string_view kFrontendLogCommand = "debug.frontendLog";
constexpr std::size_t kSummaryTextChars = 48;

constexpr std::array<std::string_view, 12> kSummaryKeys = {
    "projectId", "assetId", "key",         "model", "kind",  "category",
    "mediaKind", "subpath", "storageRoot", "url",   "force", "refresh"};

// The argument object of the call.
struct InvokeArgs {
  records::DesktopCommandRequest request;

  static constexpr std::string_view kJsonName = "DesktopInvokeArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("request", &InvokeArgs::request)};
  }
};

// The payload of arguments that decoded, with its members in text order: the member "payload"
// of the request object, or the second item of the request array; none when there is none.
std::optional<json::OrderedValue> ordered_args_payload(std::string_view args_json) {
  auto tree = json::parse_text(args_json);
  if (!tree || tree->kind != json::TextNode::Kind::Object) return std::nullopt;
  for (const auto& member : tree->members) {
    if (member.key != "request") continue;
    const json::TextNode& request = member.value.front();
    if (request.kind == json::TextNode::Kind::Array && request.items.size() > 1) {
      return request.items[1].to_ordered_value();
    }
    if (request.kind != json::TextNode::Kind::Object) return std::nullopt;
    for (const auto& field : request.members) {
      if (field.key == "payload") return field.value.front().to_ordered_value();
    }
  }
  return std::nullopt;
}

// The line writer of one call: silent when the console is off.
class InvokeLine {
 public:
  InvokeLine(const DesktopInvokeSettings& settings, std::string_view command,
             const json::Value& payload)
      : InvokeLine(settings, command) {
    if (on_) summary_ = summarize_ipc_payload(payload);
  }
  InvokeLine(const DesktopInvokeSettings& settings, std::string_view command,
             std::string_view payload_json)
      : InvokeLine(settings, command) {
    if (on_) summary_ = summarize_ipc_payload_text(payload_json);
  }

  void write(std::string_view tag, std::string_view outcome) const {
    if (!on_) return;
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now() - start_).count();
    const std::string message = "cmd=" + command_ + summary_ + " -> " + std::string(outcome);
    if (settings_.log) {
      settings_.log(tag, elapsed_ms, message);
    } else {
      diag::debug_console_log(tag, elapsed_ms, message);
    }
  }
  void failed(const Error& error) const {
    if (on_) write("BE-ERR", "ERR: " + error.message());
  }

 private:
  InvokeLine(const DesktopInvokeSettings& settings, std::string_view command)
      : settings_(settings),
        on_(command != kFrontendLogCommand &&
            (settings.console_enabled ? settings.console_enabled()
                                      : diag::debug_console_enabled())),
        start_(now()) {
    if (on_) command_ = command;
  }

  std::chrono::steady_clock::time_point now() const {
    return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
  }

  const DesktopInvokeSettings& settings_;
  const bool on_;
  const std::chrono::steady_clock::time_point start_;
  std::string command_;
  std::string summary_;
};

// The service road of a command with its payload value.
boost::asio::awaitable<Result<std::string>> serve_command(const DesktopCommandHost& host,
                                                          DesktopCommandRequest request,
                                                          const InvokeLine& line,
                                                          const DesktopInvokeSettings& settings) {
  const bool resolves_path = request.command == kResolvePathCommand;
  const service::DesktopServiceHandle& handle = *host.state->handle();
  Result<json::Value> answer;
  if (request.command == kTestInvokeCommand) {
    router::ProgressSink sink = router::event_progress_sink(
        [&app = host.app](std::string_view event, const json::Value& payload) {
          (void)app.emit(event, json::to_ordered(payload));
        },
        router::progress_request_id(request.payload));
    answer = co_await settings.routes.service_with_progress(
        std::move(request.command), std::move(request.payload), handle, std::move(sink));
  } else {
    answer = co_await settings.routes.service(std::move(request.command),
                                              std::move(request.payload), handle);
  }
  if (!answer) {
    line.failed(answer.error());
    co_return std::unexpected(std::move(answer.error()));
  }
  if (resolves_path) {
    const json::Value* path = json::find_member(*answer, "path");
    if (path == nullptr || !path->is_string()) co_return fail(std::string(kAssetPathMissing));
    if (auto allowed = check_asset_protocol_path(path->get_ref<const std::string&>()); !allowed) {
      co_return fail(std::string(kAssetProtocolPathRejected));
    }
  }
  line.write("BE-IPC", "OK");
  co_return json::write(*answer);
}

// The answer of the desktop road, which had the command.
Result<std::string> desktop_answered(Result<json::OrderedValue> outcome, const InvokeLine& line) {
  if (!outcome) {
    line.failed(outcome.error());
    return std::unexpected(std::move(outcome.error()));
  }
  line.write("BE-IPC", "OK (platform)");
  return json::write(*outcome);
}

// Whether the command's payload goes to the service road's text entry untouched: the plain
// service road, whose answer desktop_invoke passes on unchanged.
bool takes_text_road(const DesktopInvokeRoutes& routes, std::string_view command) {
  return routes.service_text && !routes.desktop_owns(command) && command != kTestInvokeCommand &&
         command != kResolvePathCommand;
}

}  // namespace

DesktopInvokeRoutes default_desktop_invoke_routes() {
  return {
      .desktop = route_desktop_command,
      .desktop_owns = is_desktop_command,
      .service = router::invoke_ipc_command,
      .service_text = router::invoke_ipc_command_text,
      .service_with_progress = router::dispatch_ipc_command,
  };
}

boost::asio::awaitable<Result<std::string>> desktop_invoke(const DesktopCommandHost& host,
                                                           std::string caller,
                                                           DesktopCommandRequest request,
                                                           const DesktopInvokeSettings& settings) {
  const InvokeLine line(settings, request.command, request.payload);
  const auto& routes = settings.routes;
  if (routes.desktop_owns(request.command)) {
    std::string command = request.command;
    DesktopCommandOutcome desktop =
        co_await routes.desktop(host, std::move(caller), std::move(request));
    if (desktop) co_return desktop_answered(std::move(*desktop), line);
    request = DesktopCommandRequest{std::move(command), json::Value()};
  }
  co_return co_await serve_command(host, std::move(request), line, settings);
}

boost::asio::awaitable<Result<std::string>> desktop_invoke_payload_text(
    const DesktopCommandHost& host, std::string caller, std::string command,
    std::string payload_json, const DesktopInvokeSettings& settings) {
  if (takes_text_road(settings.routes, command)) {
    const InvokeLine line(settings, command, std::string_view(payload_json));
    auto answer = co_await settings.routes.service_text(std::move(command), std::move(payload_json),
                                                        *host.state->handle());
    if (!answer) {
      line.failed(answer.error());
      co_return std::unexpected(std::move(answer.error()));
    }
    line.write("BE-IPC", "OK");
    co_return answer;
  }
  auto payload = json::parse(payload_json);
  if (!payload) {
    // As the service road's text entry fails it.
    InvokeLine(settings, command, std::string_view()).failed(payload.error());
    co_return std::unexpected(std::move(payload.error()));
  }
  DesktopCommandRequest request{std::move(command), std::move(*payload)};
  if (keeps_payload_order(request.command)) {
    if (auto ordered = json::parse_ordered(payload_json))
      request.ordered_payload = std::move(*ordered);
  }
  co_return co_await desktop_invoke(host, std::move(caller), std::move(request), settings);
}

boost::asio::awaitable<Result<std::string>> desktop_invoke_call(
    const DesktopCommandHost& host, std::string caller, std::optional<std::string> command,
    std::string text, const DesktopInvokeSettings& settings) {
  if (command) {
    co_return co_await desktop_invoke_payload_text(host, std::move(caller), std::move(*command),
                                                   std::move(text), settings);
  }
  auto request = decode_desktop_invoke_args(text);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await desktop_invoke(host, std::move(caller), std::move(*request), settings);
}

Result<DesktopCommandRequest> decode_desktop_invoke_args(std::string_view args_json) {
  auto args = json::decode_text<InvokeArgs>(args_json);
  if (!args) return std::unexpected(std::move(args.error()));
  DesktopCommandRequest request{std::move(args->request.command), std::move(args->request.payload)};
  if (keeps_payload_order(request.command))
    request.ordered_payload = ordered_args_payload(args_json);
  return request;
}

std::string summarize_ipc_payload(const json::Value& payload) {
  if (!payload.is_object()) return {};
  std::string pieces;
  for (const std::string_view key : kSummaryKeys) {
    const json::Value* value = json::find_member(payload, key);
    if (value == nullptr) continue;
    std::string text;
    if (value->is_string()) {
      const auto& whole = value->get_ref<const std::string&>();
      if (whole.empty()) continue;
      text = utf8::cut_code_points(whole, kSummaryTextChars);
    } else if (value->is_number() || value->is_boolean()) {
      text = json::write(*value);
    } else {
      continue;
    }
    if (!pieces.empty()) pieces += ", ";
    pieces.append(key).append("=").append(text);
  }
  if (pieces.empty()) return {};
  return " (" + pieces + ")";
}

std::string summarize_ipc_payload_text(std::string_view payload_json) {
  // Only the listed keys are built as values; the last of a repeated key wins, as in a parse.
  json::TextReader reader(payload_json);
  if (reader.peek() != json::TextReader::Next::Object || !reader.enter_object()) return {};
  json::Value listed = json::Value::object();
  std::string key;
  while (reader.next_member(key)) {
    const bool wanted = std::ranges::find(kSummaryKeys, key) != kSummaryKeys.end();
    if (wanted ? !reader.read_value(listed[key]) : !reader.skip_value()) return {};
  }
  if (!reader.finish()) return {};
  return summarize_ipc_payload(listed);
}

}  // namespace pelm::shell
