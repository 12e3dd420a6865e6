#include "records/packages.hpp"

namespace pelm::records {

std::string write_registry_state_json(const RegistryState& registry) {
  return json::write_pretty(json::encode_ordered(registry));
}

}  // namespace pelm::records
