#pragma once
// The operating system's password store: one secret per (service, account) pair. The
// interface the credential code asks, and the codes of its failures. The Linux backend on the
// Secret Service is in secret_store_libsecret.hpp, the scriptable test double in
// secret_store_double.hpp.
//
// "No entry" is an answer, not a failure: get_password answers none, delete_password false.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::platform {

// The entry could not be reached at all (":get", ":set", ":delete"): the names are unusable
// (empty or not UTF-8), or no store answers (no session bus, nobody provides the store). The
// reason is the cause, in the store's own words.
inline constexpr std::string_view kSecretEntryUnavailable = "secret_entry_unavailable";
// The store was reached but refused or failed the operation (":get", ":set", ":delete"); the
// store's own text is the cause.
inline constexpr std::string_view kSecretStoreFailed = "secret_store_failed";
// The operation (":get", ":set", ":delete") did not finish within the time limit and was
// abandoned; a set or delete may still have happened.
inline constexpr std::string_view kSecretStoreTimedOut = "secret_store_timed_out";

// Which entry: the two names under which the secret is filed.
struct SecretKey {
  std::string service;
  std::string account;

  friend bool operator==(const SecretKey&, const SecretKey&) = default;
};

// Implementations say whether they may be shared between threads. Every operation opens the
// entry anew; nothing stays open between calls. Secrets never appear in error texts.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The entry's secret as stored (not trimmed), or none when there is no entry.
  virtual Result<std::optional<std::string>> get_password(const SecretKey& key) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void> set_password(const SecretKey& key, std::string_view secret) = 0;
  // Removes the entry: true when one was removed, false when there was none.
  virtual Result<bool> delete_password(const SecretKey& key) = 0;
};

}  // namespace pelm::platform
