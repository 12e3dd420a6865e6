/*
 * Answers password calls from an in-memory map unless the test has scripted something else. Get,
 * set and delete each take the mutex and go through enter, which records the call, waits out a
 * hold and picks the scripted answer; without one the call works on the map. One condition
 * variable serves both directions: a held call announces itself to wait_until_held, and release
 * wakes the held calls.
 */
#include "platform/secret_store_double.hpp"

namespace pelm::platform {

void ScriptedSecretStore::script(Operation operation, Answer answer) {
  std::lock_guard lock(mutex_);
  scripts_[operation].next.push_back(std::move(answer));
}

void ScriptedSecretStore::fail_always(Operation operation, Error error) {
  std::lock_guard lock(mutex_);
  scripts_[operation].always = std::move(error);
}

// Clears only the standing error; queued answers and a hold stay in force.
void ScriptedSecretStore::restore(Operation operation) {
  std::lock_guard lock(mutex_);
  scripts_[operation].always.reset();
}

void ScriptedSecretStore::hold(Operation operation) {
  std::lock_guard lock(mutex_);
  scripts_[operation].held = true;
}

void ScriptedSecretStore::release() {
  std::lock_guard lock(mutex_);
  for (auto& [operation, script] : scripts_)
    script.held = false;
  // Held calls watch this number, not the held flag, so they still get out when the operation is
  // held again before their threads have run.
  ++release_generation_;
  changed_.notify_all();
}

void ScriptedSecretStore::wait_until_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Counts held calls of all operations together: one get and one set satisfy a count of 2.
  changed_.wait(lock, [&]() REQUIRES(mutex_) { return waiting_ >= count; });
}

void ScriptedSecretStore::put(const SecretKey& key, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[{key.service, key.account}] = std::move(secret);
}

void ScriptedSecretStore::erase(const SecretKey& key) {
  std::lock_guard lock(mutex_);
  entries_.erase({key.service, key.account});
}

std::map<std::pair<std::string, std::string>, std::string> ScriptedSecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<ScriptedSecretStore::Call> ScriptedSecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<ScriptedSecretStore::Answer> ScriptedSecretStore::enter(std::unique_lock<Mutex>& lock,
                                                                      Operation operation,
                                                                      const SecretKey& key) {
  calls_.push_back({operation, key});
  if (scripts_[operation].held) {
    const std::size_t generation = release_generation_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&]() REQUIRES(mutex_) { return release_generation_ != generation; });
    --waiting_;
  }
  // Read after the wait, so an answer scripted during the hold still reaches this call.
  Script& script = scripts_[operation];
  if (!script.next.empty()) {
    Answer answer = std::move(script.next.front());
    script.next.pop_front();
    return answer;
  }
  // Queued answers come first: with one queued and a standing error set, the first call gets the
  // queued answer and the second the error.
  if (script.always) return Answer{script.always};
  return std::nullopt;
}

Result<std::optional<std::string>> ScriptedSecretStore::get_password(const SecretKey& key) {
  std::unique_lock lock(mutex_);
  if (auto answer = enter(lock, Operation::Get, key)) {
    if (answer->error) return fail(*answer->error);
    return std::optional<std::string>();
  }
  const auto found = entries_.find({key.service, key.account});
  if (found == entries_.end()) return std::optional<std::string>();
  return found->second;
}

Result<void> ScriptedSecretStore::set_password(const SecretKey& key, std::string_view secret) {
  std::unique_lock lock(mutex_);
  // An answer without an error is used up here, yet the secret is stored.
  if (auto answer = enter(lock, Operation::Set, key); answer && answer->error) {
    return fail(*answer->error);
  }
  entries_[{key.service, key.account}] = std::string(secret);
  return {};
}

Result<bool> ScriptedSecretStore::delete_password(const SecretKey& key) {
  std::unique_lock lock(mutex_);
  if (auto answer = enter(lock, Operation::Delete, key)) {
    if (answer->error) return fail(*answer->error);
    return false;
  }
  return entries_.erase({key.service, key.account}) > 0;
}

}  // namespace pelm::platform
