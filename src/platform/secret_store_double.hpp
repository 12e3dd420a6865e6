#pragma once
// Test double of the password store: entries kept in memory, answers scripted per operation
// (failures, time-outs, a forced "no entry"), calls held until the test lets them go, and a
// record of every call (never of the secret given to set_password; read entries() for that).
//
// Thread safety: may be shared between threads; every member takes the double's one mutex,
// and a held call waits on it without holding it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "platform/secret_store.hpp"

namespace pelm::platform {

// May be shared between threads: every member takes the double's lock.
class ScriptedSecretStore final : public SecretStore {
 public:
  enum class Operation { Get, Set, Delete };

  struct Call {
    Operation operation;
    SecretKey key;
    friend bool operator==(const Call&, const Call&) = default;
  };

  // What a call answers instead of working on the entries: an error, or (with no error) the
  // answer "no entry" (get: none, delete: false; set ignores it and stores).
  struct Answer {
    std::optional<Error> error;
  };

  // The next call of `operation` answers `answer`; scripted answers are used in order, one
  // per call, and the calls after them work on the entries again.
  void script(Operation operation, Answer answer);
  // Every call of `operation` fails with `error` until cleared with `restore`.
  void fail_always(Operation operation, Error error);
  void restore(Operation operation);

  // Calls of `operation` wait, recorded, before they answer, until `release` (all of them).
  void hold(Operation operation);
  void release();
  // Waits until `count` calls are waiting in a hold.
  void wait_until_held(std::size_t count);

  // Puts an entry in place (as if an earlier run had stored it), or removes it.
  void put(const SecretKey& key, std::string secret);
  void erase(const SecretKey& key);
  std::map<std::pair<std::string, std::string>, std::string> entries() const;
  std::vector<Call> calls() const;

  Result<std::optional<std::string>> get_password(const SecretKey& key) override;
  Result<void> set_password(const SecretKey& key, std::string_view secret) override;
  Result<bool> delete_password(const SecretKey& key) override;

 private:
  struct Script {
    std::deque<Answer> next;
    std::optional<Error> always;
    bool held = false;
  };
  // Records the call, waits out a hold and answers the scripted answer, if any. Takes `lock`
  // held and gives it back held.
  std::optional<Answer> enter(std::unique_lock<Mutex>& lock, Operation operation,
                              const SecretKey& key) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::map<Operation, Script> scripts_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, std::string> entries_ GUARDED_BY(mutex_);
  std::vector<Call> calls_ GUARDED_BY(mutex_);
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::size_t release_generation_ GUARDED_BY(mutex_) = 0;
};

}  // namespace pelm::platform
