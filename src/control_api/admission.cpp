#include "control_api/admission.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "records/control_api.hpp"

namespace pelm::control_api {
namespace {

struct TableRow {
  std::string_view command;
  ControlApiScope scope;
  bool paid;
};

using S = ControlApiScope;

// Every command open to the control API; all others are refused.
constexpr std::array kControlCommandTable = {
    TableRow{"pelm.session.get", S::PelmRead, false},
    TableRow{"pelm.models.list", S::PelmRead, false},
    TableRow{"pelm.models.bootstrap", S::PelmRead, false},
    TableRow{"pelm.models.contract", S::PelmRead, false},
    TableRow{"pelm.quota.get", S::PelmRead, false},
    TableRow{"assets.list", S::PelmRead, false},
    TableRow{"assets.query", S::PelmRead, false},
    TableRow{"assets.get", S::PelmRead, false},
    TableRow{"assets.readBase64", S::PelmRead, false},
    TableRow{"storage.getSummary", S::PelmRead, false},
    TableRow{"debug.status", S::PelmRead, false},
    TableRow{"debug.frontendLog", S::PelmRead, false},
    TableRow{"agents.list", S::PelmRead, false},
    TableRow{"inference.capabilities", S::PelmRead, false},
    TableRow{"plugins.auto-generation.status", S::PelmRead, false},
    TableRow{"plugins.configuration.get", S::PelmRead, false},
    TableRow{"plugins.logs", S::PelmRead, false},
    TableRow{"plugins.theme.read", S::PelmRead, false},
    TableRow{"pelm.test.invoke", S::PelmInvoke, true},
    TableRow{"inference.submit", S::PelmInvoke, true},
    TableRow{"inference.get", S::PelmInvoke, false},
    TableRow{"inference.cancel", S::PelmInvoke, false},
    TableRow{"pelm.media.upload", S::PelmInvoke, false},
    TableRow{"agents.invoke", S::PelmInvoke, false},
    TableRow{"assets.import", S::PelmInvoke, false},
    TableRow{"assets.importPath", S::PelmInvoke, false},
    TableRow{"assets.importRemote", S::PelmInvoke, false},
    TableRow{"assets.delete", S::PelmInvoke, false},
    TableRow{"storage.setConfiguration", S::PelmInvoke, false},
    TableRow{"storage.clearCache", S::PelmInvoke, false},
    TableRow{"storage.clearBucket", S::PelmInvoke, false},
    TableRow{"storage.openDirectory", S::PelmInvoke, false},
    TableRow{"storage.saveBucketText", S::PelmInvoke, false},
    TableRow{"sync.enqueue", S::PelmInvoke, false},
    TableRow{"projects.list", S::SceneRead, false},
    TableRow{"projects.get", S::SceneRead, false},
    TableRow{"scene.validate", S::SceneRead, false},
    TableRow{"scene.buildRenderPlan", S::SceneRead, false},
    TableRow{"projects.replaceScene", S::SceneWrite, false},
    TableRow{"scene.applyCommand", S::SceneWrite, false},
    TableRow{"plugins.enable", S::PluginExecute, false},
    TableRow{"plugins.disable", S::PluginExecute, false},
    TableRow{"plugins.auto-generation.configure", S::PluginExecute, false},
    TableRow{"plugins.configuration.update", S::PluginExecute, false},
    TableRow{"plugins.list", S::PluginExecute, false},
    TableRow{"plugins.command.execute", S::PluginExecute, false},
};

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kRedacted = "<redacted>";

bool idempotency_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

bool printable_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
}

std::string redact_and_shorten(std::string_view message, std::string_view token) {
  std::string redacted;
  if (token.empty()) {
    redacted = message;
  } else {
    std::size_t from = 0;
    for (auto at = message.find(token); at != std::string_view::npos;
         at = message.find(token, from)) {
      redacted.append(message.substr(from, at - from)).append(kRedacted);
      from = at + token.size();
    }
    redacted.append(message.substr(from));
  }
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
  return json::write(json::encode_ordered(body));
}

bool check_bearer_token(std::optional<std::string_view> authorization, std::string_view token) {
  std::string_view presented;
  if (authorization && printable_ascii_or_tab(*authorization) &&
      authorization->starts_with(kBearerPrefix)) {
    presented = authorization->substr(kBearerPrefix.size());
  }
  if (presented.size() != token.size()) return false;
  if (token.empty()) return false;  // an enabled configuration never has one; refuse anyway
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

bool bearer_token_presentable(std::string_view token) {
  if (token.empty() || !printable_ascii_or_tab(token)) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(token.front()) && !blank(token.back());
}

Result<CommandGrant> authorize_control_command(const ControlApiConfig& config,
                                               std::string_view command) {
  const auto row = std::find_if(kControlCommandTable.begin(), kControlCommandTable.end(),
                                [&](const TableRow& r) { return r.command == command; });
  if (row == kControlCommandTable.end()) return fail(kCommandNotAllowed, command);
  if (!config.scopes.contains(row->scope)) {
    return fail(kScopeDenied, control_api_scope_name(row->scope));
  }
  return CommandGrant{row->scope, row->paid};
}

std::optional<std::string> read_idempotency_key(std::optional<std::string_view> header) {
  if (!header || !printable_ascii_or_tab(*header)) return std::nullopt;
  auto key = *header;
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
    key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
    key.remove_suffix(1);
  if (key.size() < 8 || key.size() > 128) return std::nullopt;
  if (!std::all_of(key.begin(), key.end(), idempotency_key_character)) return std::nullopt;
  return std::string(key);
}

std::string idempotency_fingerprint(std::string_view command, const json::Value& payload) {
  digest::Sha256 sha;
  sha.update(command);
  sha.update(std::string_view("\0", 1));
  sha.update(json::write(payload));
  return sha.finish_hex();
}

// ---------------------------------------------------------------------------------------------
// Permits

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    units_ = other.units_;
  }
  return *this;
}

void Permit::release() {
  if (owner_) std::exchange(owner_, nullptr)->give_back(units_);
}

std::optional<Permit> Permits::try_acquire(std::uint64_t units) {
  {
    const std::lock_guard lock(mutex_);
    if (free_ < units) return std::nullopt;
    free_ -= units;
  }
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
  while (!instants_.empty() && std::chrono::duration_cast<std::chrono::seconds>(
                                   now - instants_.front()) >= std::chrono::seconds(60)) {
    instants_.pop_front();
  }
  if (instants_.size() >= limit) return false;
  instants_.push_back(now);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Idempotency store

void IdempotencyStore::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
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
  if (it->second.reserved) return {Outcome::InFlight, nullptr};
  if (it->second.fingerprint != fingerprint) return {Outcome::Conflict, nullptr};
  return {Outcome::Replay, it->second.response};
}

void IdempotencyStore::store(const std::string& key, const std::string& fingerprint,
                             const json::Value& response, MonotonicInstant now) {
  const std::size_t size = key.size() + fingerprint.size() + json::write(response).size();
  const std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
  if (size > limits_.max_bytes || limits_.max_entries == 0) return;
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
