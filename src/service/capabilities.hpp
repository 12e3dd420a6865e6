#pragma once
// Capabilities: what a calling client may do. Every service operation checks the one it needs
// before it touches anything.
//
// Thread safety: ClientGrants may be shared between threads: reads take its lock shared, a
// grant takes it exclusive.

#include <array>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "records/operations.hpp"

namespace pelm::service {

enum class Capability : std::uint8_t {
  ProjectsRead,
  ProjectsWrite,
  AssetsRead,
  AssetsWrite,
  PluginsManage,
  PelmSdkUse,
  InferenceUse,
  SyncUse,
};

inline constexpr std::string_view kCapabilityDenied = "capability_denied";  // :<capability>

inline constexpr std::array<Capability, 8> kAllCapabilities = {
    Capability::ProjectsRead, Capability::ProjectsWrite, Capability::AssetsRead,
    Capability::AssetsWrite,  Capability::PluginsManage, Capability::PelmSdkUse,
    Capability::InferenceUse, Capability::SyncUse};

// "ProjectsRead", ..., as error texts print it.
std::string_view capability_name(Capability capability);

// Client id -> the capabilities granted to it. Ids exist only in memory; nothing narrows a
// grant or removes a client. Thread-safe through its lock.
class ClientGrants {
 public:
  // Enters `client_id` with every capability, replacing what it held.
  void grant_all(std::string client_id);
  bool holds(std::string_view client_id, Capability capability) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  mutable SharedMutex mutex_;
  std::unordered_map<std::string, std::unordered_set<Capability>, TextHash, std::equal_to<>> grants_
      GUARDED_BY(mutex_);
};

// A new client id (a random version 4 UUID, hyphenated, lower case) granted every capability.
std::string register_client(ClientGrants& grants);

// Nothing, or "capability_denied:<name>"; an unknown client id is refused the same way.
Result<void> require_capability(const ClientGrants& grants, std::string_view client_id,
                                Capability capability);

inline constexpr std::string_view kDesktopIpcProtocolVersion = "pelm.desktop.ipc.v1";
inline constexpr std::string_view kBackendMode = "native";

// The answer of capabilities.get: the backend mode, the feature areas for the web UI and the
// protocol version. No capability is checked.
records::DesktopCapabilities capabilities_get();

}  // namespace pelm::service
