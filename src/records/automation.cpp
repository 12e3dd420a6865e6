/*
 * Compiles the decoder of the automation settings behind one plain function.
 */
#include "records/automation.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Result<AutomationConfiguration> decode_automation_configuration(const Value& value) {
  return json::decode<AutomationConfiguration>(value);
}

}  // namespace pelm::records
