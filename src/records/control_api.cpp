/*
 * Builds the control API's error text; encode_ordered keeps the declared member order, and the
 * code-and-message form fills a body and passes it on.
 */
#include "records/control_api.hpp"

#include <utility>

#include "json/decode.hpp"

namespace pelm::records {

std::string write_control_api_error_body(const ControlApiErrorBody& body) {
  return json::write(json::encode_ordered(body));
}

std::string write_control_api_error(std::string code, std::string message) {
  ControlApiErrorBody body;
  body.error.code = std::move(code);
  body.error.message = std::move(message);
  return write_control_api_error_body(body);
}

}  // namespace pelm::records
