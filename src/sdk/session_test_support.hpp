#pragma once
// For tests and benchmarks: a session opened on a folder with the scripted password store in
// place of the system's, and no proxy.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store_double.hpp"
#include "sdk/client.hpp"
#include "sdk/credential_store.hpp"
#include "sdk/session.hpp"

namespace pelm::sdk::testing {

// The session in `sdk_folder` over `secrets` (a fresh, empty double when null). Aborts when the
// folder cannot be made: the caller's scratch folder is broken.
inline std::shared_ptr<SdkSession> open_test_session(
    const std::filesystem::path& sdk_folder,
    std::shared_ptr<platform::ScriptedSecretStore> secrets = nullptr, SessionSeams seams = {},
    std::string default_base_url = std::string(kDefaultServiceEndpoint)) {
  if (!secrets) secrets = std::make_shared<platform::ScriptedSecretStore>();
  if (!seams.resolve_proxy) seams.resolve_proxy = [] { return std::optional<std::string>(); };
  auto session = open_sdk_session_with_store(
      sdk_folder, std::move(default_base_url),
      std::make_shared<SystemCredentialStore>(std::move(secrets), seams.standard_error),
      std::move(seams));
  if (!session) std::abort();
  return std::move(*session);
}

// The credential `secrets` holds for the session's entry, or none.
inline std::optional<std::string> stored_credential(const platform::ScriptedSecretStore& secrets) {
  const auto entries = secrets.entries();
  const auto found =
      entries.find({std::string(kCredentialServiceName), std::string(kCredentialAccountName)});
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace pelm::sdk::testing
