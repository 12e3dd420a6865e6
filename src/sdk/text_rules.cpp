/*
 * Replaces literal text and reads JSON values by kind, where a value of the wrong kind gives
 * nullopt or null instead of an error. The pointers that as_text and member return point into the
 * caller's value and last only as long as it does.
 */
#include "sdk/text_rules.hpp"

namespace pelm::sdk::detail {
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // An empty `from` would match without moving `at` on, so the loop is skipped and the text comes
  // back unchanged.
  while (!from.empty()) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    // The search goes on behind the match in the source, so inserted text is not searched again.
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::uint64_t> as_u64(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

const std::string* as_text(const json::Value& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

const json::Value* member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const json::Value::object_t&>();
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &found->second;
}

}  // namespace pelm::sdk::detail
