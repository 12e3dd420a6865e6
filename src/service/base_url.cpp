/*
 * Picks the service's base URL from two environment variables, with a built-in endpoint when the
 * chosen value is blank.
 */
#include "service/base_url.hpp"

#include "base/utf8.hpp"

namespace pelm::service {

std::string sdk_base_url(const env::Environment& environment) {
  auto value = environment.get("PELM_API_BASE_URL");
  if (!value) value = environment.get("PELM_BASE_URL");
  if (value && !utf8::is_blank(*value)) return *value;
  return std::string(kDefaultServiceEndpoint);
}

}  // namespace pelm::service
