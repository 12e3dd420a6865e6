#pragma once
// The control API's error answer.

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "json/record_fields.hpp"
#include "json/value_fwd.hpp"

namespace pelm::records {

using json::Value;

inline constexpr std::string_view kControlApiVersion = "pelm.control-api.v1";

struct ControlApiErrorDetail {
  std::string code;  // snake_case error code
  std::string message;

  static constexpr std::string_view kJsonName = "ControlApiErrorDetail";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("code", &ControlApiErrorDetail::code),
        field("message", &ControlApiErrorDetail::message),
    };
  }
};

// The control API's error answer.
struct ControlApiErrorBody {
  std::string api_version{kControlApiVersion};
  ControlApiErrorDetail error;

  static constexpr std::string_view kJsonName = "ControlApiErrorBody";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("apiVersion", &ControlApiErrorBody::api_version),
        field("error", &ControlApiErrorBody::error),
    };
  }
};

// Encoders: JSON values with members in name order, or the text named. Any record encodes with
// json::encode (json/decode.hpp); these compile the codec once, here, for the other parts of
// the system.

// The control API's error answer as compact text, members in declared order:
// {"apiVersion":"pelm.control-api.v1","error":{"code":...,"message":...}}
std::string write_control_api_error_body(const ControlApiErrorBody& body);
// The same for a code and a message.
std::string write_control_api_error(std::string code, std::string message);

}  // namespace pelm::records
