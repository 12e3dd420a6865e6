#pragma once
// The password store on Linux: the Secret Service (org.freedesktop.secrets on the session bus,
// as GNOME Keyring and KeePassXC provide it) through libsecret. Items go to the default
// collection under the schema "com.pelm.workbench.Password" with the attributes "service" and
// "account".
//
// Every call is bounded: the backend runs libsecret's asynchronous calls on a thread of its
// own (its own GLib main context) and the caller waits at most the time limit; a call that
// outlives it is cancelled and answers "secret_store_timed_out:<operation>". The caller is
// never left blocking on D-Bus.
//
// The connection to the Secret Service (and its transfer session) is opened by the first call
// and shared by the later ones, so that a long run does not pile up sessions in the keyring;
// after any failure the next call opens a new one. Each operation finds its item anew.

#include <chrono>
#include <memory>

#include "platform/secret_store.hpp"

namespace pelm::platform {

inline constexpr std::chrono::milliseconds kSecretStoreTimeLimit{5000};
inline constexpr std::string_view kSecretSchemaName = "com.pelm.workbench.Password";

// May be shared between threads: calls from several threads run side by side on the
// backend's thread. The thread starts with the backend and is stopped and joined when it goes.
class LibsecretSecretStore final : public SecretStore {
 public:
  explicit LibsecretSecretStore(std::chrono::milliseconds time_limit = kSecretStoreTimeLimit);
  ~LibsecretSecretStore() override;
  LibsecretSecretStore(const LibsecretSecretStore&) = delete;
  LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

  Result<std::optional<std::string>> get_password(const SecretKey& key) override;
  // Stores in the default collection, labelled "<service> (<account>)".
  Result<void> set_password(const SecretKey& key, std::string_view secret) override;
  Result<bool> delete_password(const SecretKey& key) override;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace pelm::platform
