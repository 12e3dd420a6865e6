/*
 * Keeps track of which client may do what and answers permission checks. A client gets a random id
 * with all capabilities through register_client, and operations later pass that id to
 * require_capability, which looks it up in the shared grants.
 */
#include "service/capabilities.hpp"

#include <mutex>

#include "base/ids.hpp"

namespace pelm::service {

std::string_view capability_name(Capability capability) {
  // Indexed by the enum's value, so the order must match the declaration: AssetsWrite is 3 and
  // picks the fourth name. A new capability needs its name here at the same position.
  static constexpr std::array<std::string_view, 8> kNames = {
      "ProjectsRead",  "ProjectsWrite", "AssetsRead",   "AssetsWrite",
      "PluginsManage", "PelmSdkUse",    "InferenceUse", "SyncUse"};
  return kNames[static_cast<std::size_t>(capability)];
}

void ClientGrants::grant_all(std::string client_id) {
  // Built before the lock is taken, so readers are held up only for the insertion.
  std::unordered_set<Capability> all(kAllCapabilities.begin(), kAllCapabilities.end());
  std::unique_lock lock(mutex_);
  grants_.insert_or_assign(std::move(client_id), std::move(all));
}

bool ClientGrants::holds(std::string_view client_id, Capability capability) const {
  std::shared_lock lock(mutex_);
  const auto found = grants_.find(client_id);
  return found != grants_.end() && found->second.contains(capability);
}

std::string register_client(ClientGrants& grants) {
  std::string id = ids::uuid_v4();
  grants.grant_all(id);
  return id;
}

Result<void> require_capability(const ClientGrants& grants, std::string_view client_id,
                                Capability capability) {
  if (grants.holds(client_id, capability)) return {};
  return fail(kCapabilityDenied, capability_name(capability));
}

records::DesktopCapabilities capabilities_get() {
  return records::DesktopCapabilities{
      .backend_mode = std::string(kBackendMode),
      .capabilities = {"projects", "assets", "plugins", "pelmSdk", "inference", "sync", "scene",
                       "storage"},
      .protocol_version = std::string(kDesktopIpcProtocolVersion),
  };
}

}  // namespace pelm::service
