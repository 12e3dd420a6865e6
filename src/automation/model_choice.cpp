/*
 * Settles which model a generation uses. An explicit model wins without any catalog being read;
 * otherwise the cached bundle is searched, and only without one is the stored snapshot loaded.
 * Both sources go through the same first-fit search, so they choose alike.
 */
#include "automation/model_choice.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "service/runtime.hpp"
#include "service/session_ops.hpp"

namespace pelm::automation {

namespace {

// The object test comes first because capabilities may be null or another kind of value. The
// member's own value is not looked at: {"video": false} counts as having it.
bool has_member(const json::Value& value, std::string_view name) {
  return value.is_object() && value.contains(name);
}

// Expects `wanted` in lower case. The type is lowered to match, but capability names are compared
// as they stand, so a member "Video" does not fit "video".
bool fits(const records::PelmModel& model, std::string_view wanted) {
  const std::string type = ascii::to_lower(model.model_type.value_or(""));
  const auto type_has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (wanted == "text") {
    return type_has("text") || type_has("chat") || type_has("language") ||
           has_member(model.capabilities, "text") || has_member(model.capabilities, "chat");
  }
  return type_has(wanted) || has_member(model.capabilities, wanted);
}

// Turns the one empty answer of choose_model, a bundle without models, into an error.
Result<std::string> chosen(const records::PelmModelMetadataBundle& bundle,
                           std::string_view capability) {
  auto model = choose_model(bundle, capability);
  if (!model) return fail(std::string(kModelForCapabilityUnavailable));
  return std::move(*model);
}

}  // namespace

std::optional<std::string> choose_model(const records::PelmModelMetadataBundle& bundle,
                                        std::string_view capability) {
  if (bundle.models.empty()) return std::nullopt;
  const std::string wanted = ascii::to_lower(capability);
  for (const auto& model : bundle.models) {
    if (fits(model, wanted)) return model.id;
  }
  // Nothing fits, so the first model is taken; the check at the top guarantees there is one.
  return bundle.models.front().id;
}

Result<std::string> model_for_capability(const service::DesktopServiceRuntime& runtime,
                                         std::string_view model, std::string_view capability) {
  const std::string_view explicit_model = utf8::trim(model);
  if (!explicit_model.empty()) return std::string(explicit_model);
  {
    // The cached bundle is read in place, under the lock, rather than copied.
    std::shared_lock lock(runtime.model_metadata.mutex);
    // The answer is a string of its own, so nothing refers to the bundle once the lock is
    // released. A cached bundle without models fails here and does not fall through to the
    // snapshot.
    if (runtime.model_metadata.bundle) return chosen(*runtime.model_metadata.bundle, capability);
  }
  // A snapshot that cannot be read counts as none.
  auto stored = service::load_model_metadata_snapshot(runtime);
  if (!stored || !*stored) return fail(std::string(kModelMetadataUnavailable));
  return chosen(**stored, capability);
}

}  // namespace pelm::automation
