#pragma once
// Where the session keeps the remote service's credential: the operating system's password
// store, with a copy in memory for the rest of the run. The credential is never written to a
// file and never printed; the diagnostic lines carry only the store's error texts.
//
// Thread safety: a SystemCredentialStore may be shared between threads; the copy in memory sits
// behind its mutex.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "platform/secret_store.hpp"

namespace pelm::sdk {

inline constexpr std::string_view kCredentialServiceName = "com.pelm.workbench.pelm-api";
inline constexpr std::string_view kCredentialAccountName = "default";

// A blank credential given to write_stored_credential (also login's code for it).
inline constexpr std::string_view kPelmCredentialRequired = "pelm_credential_required";
// The platform entry could not be opened; the platform's error is the cause.
inline constexpr std::string_view kCredentialEntryUnavailable = "pelm_credential_entry_unavailable";
// The start of the standard-error line of any failure of the platform store.
inline constexpr std::string_view kCredentialStoreUnavailable = "pelm_credential_store_unavailable";

// Implementations say whether they may be shared between threads.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored credential, or none.
  virtual Result<std::optional<std::string>> read_stored_credential() = 0;
  virtual Result<void> write_stored_credential(std::string_view credential) = 0;
  virtual Result<void> delete_stored_credential() = 0;
  // True while the credential is held in this process only (the platform refused it): it is
  // gone when the program quits.
  virtual bool credential_lasts_this_run_only() const { return false; }
};

// One line for standard error, without its line feed. Called on the caller's thread.
using StandardErrorLine = std::function<void(std::string_view)>;

// The session's store: the platform entry of kCredentialServiceName / kCredentialAccountName
// and an in-memory copy of the last credential written in this process. A failure of the
// platform never fails an operation: the in-memory copy answers, and the failure is said on
// standard error in one line, "pelm_credential_store_unavailable: the system password store
// could not be used, so a login lasts until the program quits (<error>: <causes>...)", once:
// the failures that follow it are not said again until the platform has answered a call.
//
//   read:   the platform's secret when it is not blank; else (no entry, a blank secret, a
//           failure) the in-memory copy. Never fails.
//   write:  a blank credential fails with "pelm_credential_required" and changes nothing;
//           else the trimmed credential goes to the platform and becomes the in-memory copy.
//   delete: removes the platform entry (none is fine) and clears the in-memory copy. Never
//           fails.
//
// When the platform failed the last write or delete, the in-memory copy (or its absence) is
// the answer of every read until a later write or delete reaches the platform: the platform
// may still hold an older credential, which must not come back.
//
// May be shared between threads. The lock guards the in-memory copy only and is never held
// across a platform call.
class SystemCredentialStore final : public CredentialStore {
 public:
  // `standard_error` empty: each line and a line feed to stderr in one write.
  explicit SystemCredentialStore(std::shared_ptr<platform::SecretStore> platform,
                                 StandardErrorLine standard_error = {});

  const std::string& service_name() const { return service_name_; }
  const std::string& account_name() const { return account_name_; }

  Result<std::optional<std::string>> read_stored_credential() override;
  Result<void> write_stored_credential(std::string_view credential) override;
  Result<void> delete_stored_credential() override;
  // A credential is held and the platform failed the write that should have kept it.
  bool credential_lasts_this_run_only() const override;

 private:
  void report(const Error& error, std::string_view secret) const;
  void platform_answered() const;
  platform::SecretKey key() const { return {service_name_, account_name_}; }

  const std::string service_name_{kCredentialServiceName};
  const std::string account_name_{kCredentialAccountName};
  const std::shared_ptr<platform::SecretStore> platform_;
  const StandardErrorLine standard_error_;
  mutable Mutex mutex_;
  std::optional<std::string> memory_ GUARDED_BY(mutex_);  // the in-memory copy
  bool memory_shadows_platform_ GUARDED_BY(mutex_) = false;
  // A failure was said and the platform has not answered since.
  mutable bool failure_said_ GUARDED_BY(mutex_) = false;
};

// The session's store on the system's password store (the Secret Service, each call bounded
// by platform::kSecretStoreTimeLimit), printing to stderr.
std::shared_ptr<SystemCredentialStore> credential_store_entry();

}  // namespace pelm::sdk
