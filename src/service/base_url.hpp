#pragma once
// The remote generation service's base URL as the environment sets it.

#include <string>
#include <string_view>

#include "base/env.hpp"

namespace pelm::service {

// The remote generation service's own HTTPS origin, used whenever nothing else is configured.
inline constexpr std::string_view kDefaultServiceEndpoint = "https://api.pelm.app";

// PELM_API_BASE_URL when set, else PELM_BASE_URL; the value unchanged when it holds anything
// but white space, else kDefaultServiceEndpoint. A blank PELM_API_BASE_URL does not fall
// through to PELM_BASE_URL.
std::string sdk_base_url(const env::Environment& environment);

}  // namespace pelm::service
