/*
 * Keeps one credential in the platform's password store and a copy in memory that answers when the
 * platform cannot. Each operation calls the platform without holding the lock, reports a failure
 * or notes the answer, and then takes the lock to read or update the copy. A failed write or
 * delete sets memory_shadows_platform_, which keeps reads away from the platform until a later
 * write or delete succeeds there.
 */
#include "sdk/credential_store.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "platform/secret_store_libsecret.hpp"

namespace pelm::sdk {
namespace {

// A platform error as the store reports it: an entry that could not be reached is named as
// such, with the platform's error as the cause.
Error platform_failure(Error error) {
  if (error.is(platform::kSecretEntryUnavailable)) {
    return Error(std::string(kCredentialEntryUnavailable), std::move(error));
  }
  return error;
}

}  // namespace

SystemCredentialStore::SystemCredentialStore(std::shared_ptr<platform::SecretStore> platform,
                                             StandardErrorLine standard_error)
    : platform_(std::move(platform)),
      standard_error_(standard_error ? std::move(standard_error)
                                     : StandardErrorLine(diag::write_standard_error_line)) {}

void SystemCredentialStore::report(const Error& error, std::string_view secret) const {
  {
    // The flag is tested and set under one lock, so of two threads failing together only one
    // prints. The lock ends before the line is built and handed to the callback.
    std::lock_guard lock(mutex_);
    if (failure_said_) return;
    failure_said_ = true;
  }
  std::string line(kCredentialStoreUnavailable);
  line +=
      ": the system password store could not be used, so a login lasts until the program "
      "quits (";
  line += platform_failure(error).diagnostic();
  line += ")";
  // The platform's texts are passed on, but never a secret that might have slipped into them.
  if (!secret.empty()) line = diag::redact_secret(line, secret);
  // Escaping follows redaction: a secret containing control characters would no longer match once
  // they were escaped.
  standard_error_(diag::escape_control_characters(line));
}

void SystemCredentialStore::platform_answered() const {
  std::lock_guard lock(mutex_);
  failure_said_ = false;
}

Result<std::optional<std::string>> SystemCredentialStore::read_stored_credential() {
  {
    std::lock_guard lock(mutex_);
    if (memory_shadows_platform_) return memory_;
  }
  auto stored = platform_->get_password(key());
  if (!stored) {
    report(stored.error(), {});
    // A failed read does not set the shadow, so the next read asks the platform again.
    std::lock_guard lock(mutex_);
    return memory_;
  }
  platform_answered();
  if (*stored && !utf8::is_blank(**stored)) {
    std::lock_guard lock(mutex_);
    // A write or delete that failed on the platform while this read ran wins over it.
    if (!memory_shadows_platform_) return std::move(*stored);
  }
  // The lock of the block above has been released by now; taking the mutex again while still
  // holding it would deadlock.
  std::lock_guard lock(mutex_);
  return memory_;
}

Result<void> SystemCredentialStore::write_stored_credential(std::string_view credential) {
  const std::string_view trimmed = utf8::trim(credential);
  if (trimmed.empty()) return fail(std::string(kPelmCredentialRequired));
  auto stored = platform_->set_password(key(), trimmed);
  if (!stored) {
    report(stored.error(), trimmed);
  } else {
    platform_answered();
  }
  std::lock_guard lock(mutex_);
  memory_ = std::string(trimmed);
  // Success clears the shadow left by an earlier failure, and reads go to the platform again.
  memory_shadows_platform_ = !stored.has_value();
  return {};
}

Result<void> SystemCredentialStore::delete_stored_credential() {
  auto deleted = platform_->delete_password(key());
  if (!deleted) {
    report(deleted.error(), {});
  } else {
    platform_answered();
  }
  std::lock_guard lock(mutex_);
  memory_.reset();
  memory_shadows_platform_ = !deleted.has_value();
  return {};
}

bool SystemCredentialStore::credential_lasts_this_run_only() const {
  std::lock_guard lock(mutex_);
  // Both parts are needed: after a failed delete the shadow is set, but no credential is held that
  // could be lost.
  return memory_shadows_platform_ && memory_.has_value();
}

std::shared_ptr<SystemCredentialStore> credential_store_entry() {
  return std::make_shared<SystemCredentialStore>(
      std::make_shared<platform::LibsecretSecretStore>());
}

}  // namespace pelm::sdk
