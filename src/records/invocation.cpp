/*
 * Keeps the json::encode call here, so callers need only records/invocation.hpp.
 */
#include "records/invocation.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Value encode_pelm_invoke_result(const PelmInvokeResult& result) {
  return json::encode(result);
}

}  // namespace pelm::records
