#pragma once
// JSON paths as the service's contracts write them: member names separated by ".", array
// indexes in square brackets ("choices[0].delta.content").
//
// Thread safety: plain functions on the caller's values.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace pelm::sdk {

// One step of a path: a member name or an array index.
using JsonPathSegment = std::variant<std::string, std::uint64_t>;

// The highest array index that set_json_path pads an array up to.
inline constexpr std::uint64_t kMaxJsonPathIndex = 1024;

// "." and "[" end a member name; an index runs from "[" to the next "]" (or the end). Empty
// names are dropped. An index is decimal digits with one optional leading "+"; anything else in
// the brackets, or a number above 64 bits, gives no segment. Every other character, a "]"
// outside brackets included, belongs to the current name.
std::vector<JsonPathSegment> parse_json_path(std::string_view path);

// The value at `path`, or null when a member is missing, an index is past the end or a segment
// does not fit the value's type. A path without segments gives `value` itself.
const json::Value* json_path_value(const json::Value& value, std::string_view path);

// Writes `new_value` at `path`, creating what is missing on the way: a step into a value of the
// wrong type replaces it (an index by an array, a name by an object), arrays are padded with
// nulls, members on the way are made arrays or objects as the next segment needs. Returns
// false, changing nothing, when the path has no segments or names an index above
// kMaxJsonPathIndex.
bool set_json_path(json::Value& value, std::string_view path, json::Value new_value);

}  // namespace pelm::sdk
