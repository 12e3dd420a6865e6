#include "platform/secret_store_libsecret.hpp"

namespace pelm::platform {

struct LibsecretSecretStore::Worker {};

LibsecretSecretStore::LibsecretSecretStore(std::chrono::milliseconds) {}
LibsecretSecretStore::~LibsecretSecretStore() = default;

Result<std::optional<std::string>> LibsecretSecretStore::get_password(const SecretKey&) {
  return fail(Error(std::string(kSecretEntryUnavailable), Error("not built yet")));
}
Result<void> LibsecretSecretStore::set_password(const SecretKey&, std::string_view) {
  return fail(Error(std::string(kSecretEntryUnavailable), Error("not built yet")));
}
Result<bool> LibsecretSecretStore::delete_password(const SecretKey&) {
  return fail(Error(std::string(kSecretEntryUnavailable), Error("not built yet")));
}

}  // namespace pelm::platform
