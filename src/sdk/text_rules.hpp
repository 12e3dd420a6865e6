#pragma once
// Small text and JSON helpers shared by the client's source files (not part of its interface).
//
// Thread safety: plain functions on the caller's values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace pelm::sdk::detail {

// `text` with every occurrence of `from` (not empty), left to right, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> as_u64(const json::Value& value);
// The text of a JSON string value, or null.
const std::string* as_text(const json::Value& value);
// The member `name` of an object, or null (also when `value` is no object).
const json::Value* member(const json::Value& value, std::string_view name);

}  // namespace pelm::sdk::detail
