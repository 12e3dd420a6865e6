#pragma once
// The command road: desktop_invoke's argument and the service router's request.

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"

namespace pelm::records {

using json::Value;

// The argument `request` of desktop_invoke.
struct DesktopCommandRequest {
  std::string command;
  Value payload;  // null when absent

  static constexpr std::string_view kJsonName = "DesktopCommandRequest";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("command", &DesktopCommandRequest::command),
        field("payload", &DesktopCommandRequest::payload, Read::Default),
    };
  }
};

// The service router's request; also the body of the control API's command and stream routes.
struct DesktopIpcRequest {
  std::string command;
  Value payload;  // null when absent
  // The control API's idempotency key of a paid command (empty on every other road): the key of
  // its paid request in the host's record. No member of the JSON form.
  std::string idempotency_key;

  static constexpr std::string_view kJsonName = "DesktopIpcRequest";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("command", &DesktopIpcRequest::command),
        field("payload", &DesktopIpcRequest::payload, Read::Default),
    };
  }
};

// The service router's request read from a JSON value; failures carry the reader's text.
Result<DesktopIpcRequest> decode_desktop_ipc_request(const Value& value);

}  // namespace pelm::records
