/*
 * Compiles the service router's request decoder behind one plain function.
 */
#include "records/commands.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Result<DesktopIpcRequest> decode_desktop_ipc_request(const Value& value) {
  return json::decode<DesktopIpcRequest>(value);
}

}  // namespace pelm::records
