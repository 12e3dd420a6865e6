/*
 * Writes the registry in declared member order, but encodes single packages in name order.
 */
#include "records/packages.hpp"

#include "json/decode.hpp"

namespace pelm::records {

std::string write_registry_state_json(const RegistryState& registry) {
  return json::write_pretty(json::encode_ordered(registry));
}

Value encode(const InstalledPackage& record) {
  return json::encode(record);
}

}  // namespace pelm::records
