#pragma once
// Choosing the model of a generation when its request names none: the first model of the
// catalog whose type or capabilities fit the wanted capability. Used by the scheduler's slot
// runs and by the test invocation of the service router.
//
// Thread safety: model_for_capability may run on any thread, concurrently; it blocks (it may
// read the stored metadata snapshot from the workspace database).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "records/session.hpp"
#include "service/handle.hpp"

namespace pelm::automation {

inline constexpr std::string_view kModelMetadataUnavailable = "pelm_model_metadata_unavailable";
inline constexpr std::string_view kModelForCapabilityUnavailable =
    "pelm_model_for_capability_unavailable";

// The model of the bundle for `capability` (ASCII case ignored): the first whose model_type
// contains it (for "text" also "chat" or "language") or whose capabilities object has a member
// of that name (for "text" also "chat"); else the first model; none when there are no models.
std::optional<std::string> choose_model(const records::PelmModelMetadataBundle& bundle,
                                        std::string_view capability);

// The explicit model, trimmed, when it is not blank; else the choice from the runtime's cached
// bundle, or from the stored snapshot when the cache is empty (a snapshot that cannot be read
// counts as none; it is not put into the cache). "pelm_model_metadata_unavailable" without a
// bundle, "pelm_model_for_capability_unavailable" when the bundle has no models.
Result<std::string> model_for_capability(const service::DesktopServiceRuntime& runtime,
                                         std::string_view model, std::string_view capability);

}  // namespace pelm::automation
