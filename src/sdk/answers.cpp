/*
 * Reads the JSON and event-stream answers of a model service: text out of nested values, the model
 * catalog and contract, and the state, task id and progress of asynchronous tasks. Most functions
 * look through a list of names or paths in order and take the first usable value, so the order of
 * such a list decides the result. An absent value comes back as an empty optional or string, while
 * a malformed catalog or contract becomes an `SdkError`.
 */
#include "sdk/answers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "sdk/event_stream.hpp"
#include "sdk/json_path.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

using json::Value;

// A decimal floating-point number with an optional sign, the whole text.
std::optional<double> parse_number(std::string_view text) {
  // `from_chars` takes a leading minus but no plus, so the plus is removed by hand; a second sign
  // is refused, or "+-5" would read as -5. It also accepts "inf" and "nan", which the caller has
  // to rule out.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

// Recurses through the value: an array joins the texts of its items with nothing between them, an
// object gives the first of its three members that yields text. {"text": "", "content": [{"text":
// "a"}, "b"]} gives "ab", because an empty text counts as none and the search goes on.
std::optional<std::string> response_text(const json::Value& value) {
  if (const std::string* text = detail::as_text(value)) {
    if (text->empty()) return std::nullopt;
    return *text;
  }
  if (value.is_array()) {
    std::string joined;
    for (const Value& item : value) {
      if (auto text = response_text(item)) joined.append(*text);
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    for (const std::string_view name : {"text", "content", "value"}) {
      const Value* found = detail::member(value, name);
      if (found == nullptr) continue;
      if (auto text = response_text(*found)) return text;
    }
  }
  return std::nullopt;
}

// A path that leads to a value without text does not end the search; the next one is tried.
std::optional<std::string> stream_delta_text(const json::Value& chunk) {
  for (const std::string_view path : kStreamDeltaPaths) {
    const Value* found = json_path_value(chunk, path);
    if (found == nullptr) continue;
    if (auto text = response_text(*found)) return text;
  }
  return std::nullopt;
}

std::optional<SseSeparator> split_sse_events(std::string_view buffer) {
  if (const auto at = buffer.find("\r\n\r\n"); at != std::string_view::npos) {
    return SseSeparator{at, 4};
  }
  if (const auto at = buffer.find("\n\n"); at != std::string_view::npos) {
    return SseSeparator{at, 2};
  }
  // No blank line yet: the buffer holds no complete event.
  return std::nullopt;
}

std::vector<json::Value> event_stream_payloads(std::string_view body) {
  std::vector<Value> payloads;
  SseLines lines(body);
  while (const auto payload = sse_body_payload(lines)) {
    payloads.push_back(stream_payload_value(*payload));
  }
  return payloads;
}

bool is_stream_data_payload(std::string_view text) {
  return !text.empty() && text != "[DONE]";
}

bool is_non_blank(std::string_view text) {
  return !utf8::is_blank(text);
}

SdkResult<std::vector<PelmModel>> parse_model_catalog(const json::Value& answer) {
  const Value* list = detail::member(answer, "data");
  // `models` is consulted only when `data` is absent; a `data` that is found but is no array
  // fails. One item that cannot be decoded fails the whole catalog, while an empty list is a valid
  // one.
  if (list == nullptr) list = detail::member(answer, "models");
  if (list == nullptr || !list->is_array()) {
    return sdk_fail(SdkError::response(std::string(kCatalogArrayMissing)));
  }
  std::vector<PelmModel> models;
  models.reserve(list->size());
  for (const Value& item : *list) {
    auto model = json::decode<PelmModel>(item);
    if (!model) return sdk_fail(SdkError::response(model.error().message()));
    models.push_back(std::move(*model));
  }
  return models;
}

SdkResult<ModelCatalogResult> model_catalog_result_from_document(const PelmCacheDocument& document,
                                                                 bool from_cache) {
  auto models = parse_model_catalog(document.value);
  if (!models) return sdk_fail(std::move(models.error()));
  return ModelCatalogResult{std::move(*models), document.value, document.etag, document.fetched_at,
                            from_cache};
}

SdkResult<PelmModelContract> contract_operations(const json::Value& answer) {
  auto contract = json::decode<PelmModelContract>(answer);
  if (!contract) return sdk_fail(SdkError::response(contract.error().message()));
  if (contract->operations.empty()) {
    return sdk_fail(SdkError::response(std::string(kContractOperationsMissing)));
  }
  return std::move(*contract);
}

std::string response_etag(const net::Headers& headers) {
  const auto etag = net::find_header(headers, "ETag");
  if (!etag) return {};
  // A tag with other characters is treated like a missing header.
  return ascii::printable_or_tab(*etag) ? std::string(*etag) : std::string();
}

std::optional<std::pair<std::string, json::Value>> status_state(
    const json::Value& value, std::span<const std::string> paths) {
  // Null and the empty string are passed over, but false and 0 count as found. The path is
  // returned along with the value so that the caller knows which one matched.
  for (const std::string& path : paths) {
    const Value* found = json_path_value(value, path);
    if (found == nullptr || found->is_null()) continue;
    if (found->is_string() && found->get_ref<const std::string&>().empty()) continue;
    return std::pair{path, *found};
  }
  return std::nullopt;
}

std::string async_task_id(std::string_view path_template, std::string_view identifier_path,
                          const json::Value& identifier) {
  const std::string* text = detail::as_text(identifier);
  // A string goes in without quotes; other values go in as their JSON text, so the number 42
  // becomes "42".
  const std::string id = text ? *text : json::write(identifier);
  const std::size_t dot = identifier_path.rfind('.');
  const std::string_view last =
      dot == std::string_view::npos ? identifier_path : identifier_path.substr(dot + 1);
  std::string path(path_template);
  // Besides the fixed names, the last segment of the identifier's path works as a placeholder:
  // "data.job_id" also fills "{job_id}". An empty segment is skipped, as it would otherwise
  // replace "{}".
  for (const std::string_view name :
       {std::string_view("task_id"), std::string_view("id"), std::string_view("name"),
        std::string_view("operation_name"), last}) {
    if (name.empty()) continue;
    std::string placeholder = "{";
    placeholder.append(name);
    placeholder.push_back('}');
    path = detail::replace_all(path, placeholder, id);
  }
  return path;
}

std::optional<double> read_progress_percent(const json::Value& answer,
                                            const PelmAsyncStatus& status) {
  const std::vector<std::string> paths =
      list_or_default(status.progress_fields, kDefaultProgressFields);
  const auto found = status_state(answer, paths);
  if (!found) return std::nullopt;
  const Value& value = found->second;
  double number = 0;
  bool percent_sign = false;
  if (const std::string* text = detail::as_text(value)) {
    std::string_view rest = utf8::trim(*text);
    // The sign is noted before it is stripped, because it decides below whether a small number is
    // a fraction. The second trim handles "42 %", which leaves "42 " here.
    percent_sign = rest.find('%') != std::string_view::npos;
    while (rest.ends_with('%'))
      rest.remove_suffix(1);
    const auto parsed = parse_number(utf8::trim(rest));
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else if (value.is_number()) {
    number = value.get<double>();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  // Numbers up to 1 are read as fractions, so 0.425 becomes 42.5 and 1 becomes 100, whereas "1%"
  // stays 1. This has to come before the rounding, which would cut a fraction to two digits.
  if (number <= 1 && !percent_sign) number *= 100;
  // Rounds to two decimals and caps at 100: 45.678 becomes 4568 hundredths, so 45.68, and 150
  // becomes 100.
  const double hundredths = std::clamp(std::round(number * 100), 0.0, 10000.0);
  return hundredths / 100;
}

std::vector<std::string> list_or_default(std::span<const std::string> list,
                                         std::span<const std::string_view> defaults) {
  // A list that is given replaces the defaults entirely; the two are not merged.
  if (!list.empty()) return {list.begin(), list.end()};
  return {defaults.begin(), defaults.end()};
}

}  // namespace pelm::sdk
