#pragma once
// Forward declarations of the JSON value types, for headers that only pass values by reference.
// Code that builds, reads or copies values includes "json/json.hpp".

#include <nlohmann/json_fwd.hpp>

namespace pelm::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

}  // namespace pelm::json
