/*
 * Decides whether a control API request may go ahead and keeps the state those decisions need. The
 * free functions hold no state and judge only the header, command, payload or configuration they
 * are given. Permits, the paid window and the idempotency store each guard their state with a
 * mutex of their own. A key reserved by find_or_reserve must later reach store or release:
 * reservations are not in the age index, so they never expire by themselves. Callers pass the time
 * in; nothing here reads a clock.
 */
#include "control_api/admission.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "records/commands.hpp"
#include "records/control_api.hpp"
#include "router/command_traits.hpp"

namespace pelm::control_api {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Spelled-out ASCII ranges keep the answer independent of the locale.
bool idempotency_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string redact_and_shorten(std::string_view message, std::string_view token) {
  // Redaction has to come before the cut, which could otherwise leave part of a token that no
  // longer matches.
  std::string redacted = diag::redact_secret(message, token);
  // The cut counts lead bytes, which equals characters only in valid UTF-8.
  if (!utf8::is_valid(redacted)) redacted = utf8::decode_lossy(redacted);
  return std::string(utf8::cut_code_points(redacted, kMaxErrorMessageCharacters));
}

ControlApiError control_api_error(std::uint16_t status, std::string_view code,
                                  std::string_view message, const ControlApiConfig& config) {
  return ControlApiError{status, std::string(code),
                         redact_and_shorten(message, config.bearer_token)};
}

std::string control_api_error_body(const ControlApiError& error) {
  records::ControlApiErrorBody body;
  body.error.code = error.code;
  body.error.message = error.message;
  return records::write_control_api_error_body(body);
}

bool check_bearer_token(std::optional<std::string_view> authorization, std::string_view token) {
  // Stays empty when the header is absent or malformed, so such requests fail the checks below.
  std::string_view presented;
  if (authorization && ascii::printable_or_tab(*authorization) &&
      authorization->starts_with(kBearerPrefix)) {
    presented = authorization->substr(kBearerPrefix.size());
  }
  if (presented.size() != token.size()) return false;
  // With an empty token and no header, both sizes are 0 and comparing zero bytes reports equality,
  // so this line is what refuses.
  if (token.empty()) return false;  // an enabled configuration never has one; refuse anyway
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

bool bearer_token_presentable(std::string_view token) {
  if (token.empty() || !ascii::printable_or_tab(token)) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(token.front()) && !blank(token.back());
}

Result<CommandGrant> authorize_control_command(const ControlApiConfig& config,
                                               std::string_view command) {
  // The router's table says which commands are open to outside programs.
  const router::CommandTraits* traits = router::command_traits(command);
  // A command the table lacks and one it keeps closed get the same refusal.
  if (traits == nullptr || !traits->control_scope) return fail(kCommandNotAllowed, command);
  const ControlApiScope scope = *traits->control_scope;
  if (!config.scopes.contains(scope)) return fail(kScopeDenied, control_api_scope_name(scope));
  return CommandGrant{scope, traits->paid};
}

std::optional<std::string> read_idempotency_key(std::optional<std::string_view> header) {
  if (!header || !ascii::printable_or_tab(*header)) return std::nullopt;
  auto key = *header;
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
    key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
    key.remove_suffix(1);
  // Measured after trimming, so blanks around the key don't count.
  if (key.size() < 8 || key.size() > 128) return std::nullopt;
  if (!std::all_of(key.begin(), key.end(), idempotency_key_character)) return std::nullopt;
  return std::string(key);
}

std::string idempotency_fingerprint(std::string_view command, const json::Value& payload) {
  digest::Sha256 sha;
  sha.update(command);
  // The explicit length 1 matters: a view made from the plain literal "\0" would be empty and add
  // nothing to the hash.
  sha.update(std::string_view("\0", 1));
  sha.update(json::write(payload));
  return sha.finish_hex();
}

// ---------------------------------------------------------------------------------------------
// Permits

Permit& Permit::operator=(Permit&& other) noexcept {
  // Without this check, self-assignment would give the units back and leave the permit without an
  // owner.
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    units_ = other.units_;
  }
  return *this;
}

void Permit::release() {
  // Clearing owner_ first makes a second release do nothing, and the temporary pointer keeps the
  // Permits alive during the call.
  if (owner_) std::exchange(owner_, nullptr)->give_back(units_);
}

std::optional<Permit> Permits::try_acquire(std::uint64_t units) {
  {
    const std::lock_guard lock(mutex_);
    if (free_ < units) return std::nullopt;
    free_ -= units;
  }
  // shared_from_this requires the Permits to be held by a shared_ptr.
  return Permit(shared_from_this(), units);
}

std::uint64_t Permits::available() const {
  const std::lock_guard lock(mutex_);
  return free_;
}

void Permits::give_back(std::uint64_t units) {
  const std::lock_guard lock(mutex_);
  free_ += units;
}

// ---------------------------------------------------------------------------------------------
// Paid-invoke window

bool PaidInvokeWindow::admit(std::uint64_t limit, MonotonicInstant now) {
  if (limit == 0) return true;
  const std::lock_guard lock(mutex_);
  // The cast drops fractions, so an instant 59.9 s old counts as 59 and stays.
  while (!instants_.empty() && std::chrono::duration_cast<std::chrono::seconds>(
                                   now - instants_.front()) >= std::chrono::seconds(60)) {
    instants_.pop_front();
  }
  // A refused request isn't recorded, so retries don't prolong the wait.
  if (instants_.size() >= limit) return false;
  instants_.push_back(now);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Idempotency store

void IdempotencyStore::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
  // A reserved entry has no valid by_age iterator, and its byte count is 0.
  if (!it->second.reserved) by_age_.erase(it->second.by_age);
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

IdempotencyStore::Lookup IdempotencyStore::find_or_reserve(const std::string& key,
                                                           const std::string& fingerprint,
                                                           MonotonicInstant now) {
  const std::lock_guard lock(mutex_);
  while (!by_age_.empty() && std::chrono::duration_cast<std::chrono::seconds>(
                                 now - by_age_.begin()->first) >= limits_.max_age) {
    erase_locked(entries_.find(by_age_.begin()->second));
  }
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    Entry entry;
    entry.fingerprint = fingerprint;
    entry.reserved = true;
    entries_.emplace(key, std::move(entry));
    return {Outcome::Reserved, nullptr};
  }
  // Checked before the fingerprint, so a different payload also gets InFlight while the first
  // request runs.
  if (it->second.reserved) return {Outcome::InFlight, nullptr};
  if (it->second.fingerprint != fingerprint) return {Outcome::Conflict, nullptr};
  return {Outcome::Replay, it->second.response};
}

void IdempotencyStore::store(const std::string& key, const std::string& fingerprint,
                             const json::Value& response, MonotonicInstant now) {
  // Serialised before locking, so a large response doesn't hold up other calls.
  const std::size_t size = key.size() + fingerprint.size() + json::write(response).size();
  const std::lock_guard lock(mutex_);
  // Ends the reservation even if the result is then too large to keep, which leaves the key free
  // to run again.
  if (const auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
  if (size > limits_.max_bytes || limits_.max_entries == 0) return;
  // Reservations count as entries but can't be evicted, so the loop also stops once no finished
  // entry is left; the store may then exceed max_entries.
  while (!by_age_.empty() &&
         (entries_.size() >= limits_.max_entries || bytes_ + size > limits_.max_bytes)) {
    erase_locked(entries_.find(by_age_.begin()->second));
  }
  Entry entry;
  entry.fingerprint = fingerprint;
  entry.response = response;
  entry.bytes = size;
  entry.by_age = by_age_.emplace(now, key);
  bytes_ += size;
  entries_.insert_or_assign(key, std::move(entry));
}

void IdempotencyStore::release(const std::string& key) {
  const std::lock_guard lock(mutex_);
  // A finished result is left in place, so a release after store changes nothing.
  if (const auto it = entries_.find(key); it != entries_.end() && it->second.reserved) {
    erase_locked(it);
  }
}

std::size_t IdempotencyStore::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t IdempotencyStore::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace pelm::control_api
