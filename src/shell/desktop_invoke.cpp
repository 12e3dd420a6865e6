/*
 * Takes a command call from a window to its answer as JSON text and writes a console line about
 * it. A call arrives either with its command named and the payload as text, or as one argument
 * object that is decoded into those two first. The desktop command table is asked first, and a
 * name it does not know goes to the service router. The payload stays text on the way; the line's
 * summary reads it separately, before it is moved into the command. Service answers that carry a
 * local path are checked before they are handed back.
 */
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
#include "router/command_table.hpp"
#include "router/router.hpp"

namespace pelm::shell {

namespace {

// Counted in code points, not bytes, so a long text is not cut inside a UTF-8 character.
constexpr std::size_t kSummaryTextChars = 48;

// The order here is the order of the pieces in a summary, whatever the order in the payload. The
// array size must follow the list: a larger size would add empty keys.
constexpr std::array<std::string_view, 12> kSummaryKeys = {
    "projectId", "assetId", "key",         "model", "kind",  "category",
    "mediaKind", "subpath", "storageRoot", "url",   "force", "refresh"};

// The argument object of the call.
struct InvokeArgs {
  // Decoding through this type checks the request's shape. The command is taken from the decoded
  // value, while the payload is cut from the original text by args_payload_text.
  records::DesktopCommandRequest request;

  static constexpr std::string_view kJsonName = "DesktopInvokeArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("request", &InvokeArgs::request)};
  }
};

// The text of the payload in arguments that decoded: the member "payload" of the request
// object, or the second item of the request array; none when there is none.
std::optional<std::string_view> args_payload_text(std::string_view args_json) {
  // Parses into a tree of positions so that the payload can be returned as the very characters
  // that were sent. The view points into `args_json`, which must outlive it.
  auto tree = json::parse_text(args_json);
  if (!tree || tree->kind != json::TextNode::Kind::Object) return std::nullopt;
  const auto text_of = [args_json](const json::TextNode& node) {
    return args_json.substr(node.begin, node.end - node.begin);
  };
  for (const auto& member : tree->members) {
    if (member.key != "request") continue;
    const json::TextNode& request = member.value.front();
    // The array form holds the payload at index 1: {"request":["x",{"n":1}]} gives {"n":1}. An
    // array with fewer than two items has none and ends at the kind check below.
    if (request.kind == json::TextNode::Kind::Array && request.items.size() > 1) {
      return text_of(request.items[1]);
    }
    if (request.kind != json::TextNode::Kind::Object) return std::nullopt;
    for (const auto& field : request.members) {
      if (field.key == "payload") return text_of(field.value.front());
    }
  }
  return std::nullopt;
}

// The line writer of one call: silent when the console is off or the command is quiet.
class InvokeLine {
 public:
  // Members are initialized in the order they are declared, and now() reads `settings_`, so
  // `settings_` has to stay declared before `start_`. A quiet command does not even ask whether
  // the console is enabled.
  InvokeLine(const DesktopInvokeSettings& settings, std::string_view command,
             std::string_view payload_json, bool quiet)
      : settings_(settings),
        on_(!quiet && (settings.console_enabled ? settings.console_enabled()
                                                : diag::debug_console_enabled())),
        start_(now()) {
    // A silent line skips the summary, so the payload is not scanned for nothing.
    if (!on_) return;
    command_ = command;
    summary_ = summarize_ipc_payload_text(payload_json);
  }

  // The time runs from the construction of the line to this call. With the summary included, a
  // message reads "cmd=x (projectId=p1) -> OK".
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
  // `result`, its failure written as the call's line.
  template <class T>
  Result<T> checked(Result<T> result) const {
    // Passes the result through either way, so a call can be wrapped without changing what its
    // caller receives.
    if (!result) failed(result.error());
    return result;
  }

 private:
  std::chrono::steady_clock::time_point now() const {
    return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
  }

  // Held by reference: the settings must outlive the line, and so the whole awaited call.
  const DesktopInvokeSettings& settings_;
  const bool on_;
  const std::chrono::steady_clock::time_point start_;
  std::string command_;
  std::string summary_;
};

// The desktop road: the desktop command router's table.
boost::asio::awaitable<Result<std::string>> run_desktop(const DesktopCommandHost& host,
                                                        const DesktopCommand& desktop,
                                                        std::string caller,
                                                        std::string payload_json,
                                                        const InvokeLine& line) {
  auto answer = line.checked(
      co_await run_desktop_command(host, desktop, std::move(caller), std::move(payload_json)));
  if (answer) line.write("BE-IPC", "OK (platform)");
  co_return answer;
}

// The service road: the payload's text to the router's text entry, progress to the windows.
boost::asio::awaitable<Result<std::string>> run_service(const DesktopCommandHost& host,
                                                        const router::CommandRow* row,
                                                        std::string command,
                                                        std::string payload_json,
                                                        const InvokeLine& line) {
  // `row` may be null for a command the table does not hold; it is passed on as it is, and the
  // router's entry gives the answer for it.
  auto answer =
      co_await router::run_command_text(row, std::move(command), std::move(payload_json),
                                        *host.state->handle(), window_progress_road(host.app));
  if (!answer) {
    line.failed(answer.error());
    co_return fail_from(answer);
  }
  // The null test has to come first, as an unknown command has no traits to read. The check needs
  // the finished answer, since the path is a member of it.
  if (row != nullptr && row->traits.answers_local_path) {
    if (auto allowed = check_local_path_answer(*answer); !allowed) {
      co_return fail_from(allowed);
    }
  }
  line.write("BE-IPC", "OK");
  co_return answer;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> desktop_invoke(const DesktopCommandHost& host,
                                                           std::string caller, std::string command,
                                                           std::string payload_json,
                                                           const DesktopInvokeSettings& settings) {
  // A name in the desktop table is handled here and does not reach the router, even if the router
  // had a command of the same name.
  if (const DesktopCommand* desktop = find_desktop_command(command)) {
    // The line must be built before the strings are moved into the command, because it copies the
    // command and summarizes the payload. The road receives it by reference, so this coroutine has
    // to await the road and not merely return its awaitable.
    const InvokeLine line(settings, command, payload_json, is_quiet(*desktop));
    co_return co_await run_desktop(host, *desktop, std::move(caller), std::move(payload_json),
                                   line);
  }
  const router::CommandRow* row = router::find_command(command);
  // Without a row the command counts as not quiet, so a call of an unknown name can still be
  // written to the console.
  const InvokeLine line(settings, command, payload_json, row != nullptr && row->traits.quiet);
  co_return co_await run_service(host, row, std::move(command), std::move(payload_json), line);
}

boost::asio::awaitable<Result<std::string>> desktop_invoke_call(
    const DesktopCommandHost& host, std::string caller, std::optional<std::string> command,
    std::string text, const DesktopInvokeSettings& settings) {
  // Without a command, `text` is the whole argument object; after decoding it is replaced by the
  // payload alone, so both forms continue alike.
  if (!command) {
    auto args = decode_desktop_invoke_args(text);
    if (!args) co_return fail_from(args);
    command = std::move(args->command);
    text = std::move(args->payload_json);
  }
  co_return co_await desktop_invoke(host, std::move(caller), std::move(*command), std::move(text),
                                    settings);
}

// Reads the text twice: once typed, which refuses badly shaped arguments, and once for the
// payload's position. A request without a payload yields the text "null", so the command still
// receives valid JSON.
Result<DesktopInvokeArgs> decode_desktop_invoke_args(std::string_view args_json) {
  auto args = json::decode_text<InvokeArgs>(args_json);
  if (!args) return fail_from(args);
  return DesktopInvokeArgs{std::move(args->request.command),
                           std::string(args_payload_text(args_json).value_or("null"))};
}

// Both lambdas hold `app` by reference, so the application must outlive the road and any sink made
// from it. A sink is made per request id and takes that id over.
router::ProgressRoad window_progress_road(platform::Application& app) {
  return [&app](std::string request_id) {
    return router::event_progress_sink(
        [&app](std::string_view event, const json::Value& payload) {
          // Fails only once the windows are gone: nobody is left to hear the progress.
          (void)app.emit(event, json::to_ordered(payload));
        },
        std::move(request_id));
  };
}

// An answer that does not parse, has no `path` or has one that is not a text fails the same way.
// When the path check refuses, its own error is replaced by the fixed one, so the detail does not
// reach the caller.
Result<void> check_local_path_answer(std::string_view answer_json) {
  const auto answer = json::parse(answer_json);
  const json::Value* path = answer ? json::find_member(*answer, "path") : nullptr;
  if (path == nullptr || !path->is_string()) return fail(std::string(kAssetPathMissing));
  if (auto allowed = check_asset_protocol_path(path->get_ref<const std::string&>()); !allowed) {
    return fail(std::string(kAssetProtocolPathRejected));
  }
  return {};
}

// For {"force":true,"key":"","projectId":"p1"} the result is " (projectId=p1, force=true)": the
// empty text is left out and the list's order applies. The leading space lets the result be
// appended straight to the command name, and nothing is appended when no key qualifies.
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
      // Numbers and booleans are written in full; the length limit applies to texts alone. Null,
      // arrays and objects are passed over below.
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
  // A payload that is no object, such as "null" or an array, ends here with an empty summary.
  if (reader.peek() != json::TextReader::Next::Object || !reader.enter_object()) return {};
  json::Value listed = json::Value::object();
  std::string key;
  while (reader.next_member(key)) {
    const bool wanted = std::ranges::find(kSummaryKeys, key) != kSummaryKeys.end();
    // Unlisted values are skipped without being built, which spares the memory of a large document
    // in the payload. One value that cannot be read drops the whole summary, including the keys
    // already gathered.
    if (wanted ? !reader.read_value(listed[key]) : !reader.skip_value()) return {};
  }
  // The gathered keys count only if the reader also finishes well, so a bad text yields no summary
  // instead of a partial one.
  if (!reader.finish()) return {};
  return summarize_ipc_payload(listed);
}

}  // namespace pelm::shell
