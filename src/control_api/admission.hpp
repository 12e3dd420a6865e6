#pragma once
// What a control API request must pass before its command runs: the bearer token, the scope
// the router's table gives the command, the paid-invoke rate window, the idempotency key and
// store, and the concurrency permits; plus the error value every route answers with.
//
// Thread safety: Permits, PaidInvokeWindow and IdempotencyStore may be shared between threads
// (each has one mutex, held only inside each call); a Permit belongs to one holder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "control_api_config/config.hpp"
#include "json/json.hpp"

namespace pelm::control_api {

// Error codes of the routes.
inline constexpr std::string_view kAuthenticationRequired = "authentication_required";
inline constexpr std::string_view kCommandDenied = "command_denied";
inline constexpr std::string_view kInvokeRateLimit = "invoke_rate_limit";
inline constexpr std::string_view kIdempotencyKeyRequired = "idempotency_key_required";
inline constexpr std::string_view kIdempotencyConflict = "idempotency_conflict";
inline constexpr std::string_view kConcurrencyLimit = "concurrency_limit";
inline constexpr std::string_view kRequestTimeout = "request_timeout";
inline constexpr std::string_view kBackendError = "backend_error";
inline constexpr std::string_view kAssetNotFound = "asset_not_found";
inline constexpr std::string_view kAssetReadFailed = "asset_read_failed";
inline constexpr std::string_view kHostNotAllowed = "host_not_allowed";

// Their fixed messages.
inline constexpr std::string_view kBearerTokenInvalid = "control_api_bearer_token_invalid";
inline constexpr std::string_view kCommandNotAllowed = "control_api_command_not_allowed";  // :cmd
inline constexpr std::string_view kScopeDenied = "control_api_scope_denied";  // :<scope name>
inline constexpr std::string_view kPaidInvokeRateLimit = "control_api_paid_invoke_rate_limit";
inline constexpr std::string_view kIdempotencyKeyRule =
    "control_api_idempotency_key_8_to_128_safe_characters_required";
inline constexpr std::string_view kIdempotencyKeyReused =
    "control_api_idempotency_key_reused_with_different_payload";
inline constexpr std::string_view kIdempotencyKeyInFlight = "control_api_idempotency_key_in_flight";
inline constexpr std::string_view kConcurrencyLimitReached = "control_api_concurrency_limit";
inline constexpr std::string_view kRequestTimedOut = "control_api_request_timeout";
inline constexpr std::string_view kHostRefused = "control_api_host_not_loopback";

inline constexpr std::size_t kMaxErrorMessageCharacters = 500;

// The error value of every route. A plain value.
struct ControlApiError {
  std::uint16_t status = 500;
  std::string code;
  std::string message;

  friend bool operator==(const ControlApiError&, const ControlApiError&) = default;
};

// `message` with every occurrence of `token` replaced by "<redacted>" (left to right, not
// overlapping; nothing replaced for an empty token), then cut to its first 500 characters.
std::string redact_and_shorten(std::string_view message, std::string_view token);

// The error with its message redacted and shortened for `config`'s token.
ControlApiError control_api_error(std::uint16_t status, std::string_view code,
                                  std::string_view message, const ControlApiConfig& config);

// The JSON text of the error answer: {"apiVersion":"pelm.control-api.v1","error":{...}}.
std::string control_api_error_body(const ControlApiError& error);

// Whether the Authorization header (absent: none) presents `token`: printable ASCII and tabs
// only, the prefix "Bearer " exactly, the rest equal to the token (compared in constant time
// once the lengths agree).
bool check_bearer_token(std::optional<std::string_view> authorization, std::string_view token);

// Whether a client can present `token` at all in an Authorization header (printable ASCII, no
// blanks at either end, not empty).
bool bearer_token_presentable(std::string_view token);

struct CommandGrant {
  ControlApiScope scope = ControlApiScope::PelmRead;
  bool paid = false;
};

// The command's scope and paid flag when the router's table opens the command to the control API
// and its scope is granted; else "control_api_command_not_allowed:<command>" or
// "control_api_scope_denied:<scope name>".
Result<CommandGrant> authorize_control_command(const ControlApiConfig& config,
                                               std::string_view command);

// The trimmed idempotency key of the header (absent: none) when it has 8 to 128 ASCII
// letters, digits, "-", "." or "_"; none otherwise.
std::optional<std::string> read_idempotency_key(std::optional<std::string_view> header);

// SHA-256 (lower-case hex) over the command, one zero byte and the payload's compact JSON
// (members in name order). Our writer cannot fail, so neither can this.
std::string idempotency_fingerprint(std::string_view command, const json::Value& payload);

using MonotonicInstant = std::chrono::steady_clock::time_point;
// Reads the monotonic clock; the real one in the program, a settable one in tests. Must be
// callable from any thread.
using MonotonicClock = std::function<MonotonicInstant()>;

class Permits;

// Units taken from a Permits (one concurrency permit, or the bytes of a request body); they go
// back when it is destroyed. Move-only; not to be shared.
class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<Permits> owner, std::uint64_t units)
      : owner_(std::move(owner)), units_(units) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();

 private:
  std::shared_ptr<Permits> owner_;
  std::uint64_t units_ = 0;
};

// A counting semaphore that never makes anyone wait. Thread-safe.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  explicit Permits(std::uint64_t count) : free_(count) {}

  // `units` at once (one permit by default), or none when fewer are free.
  std::optional<Permit> try_acquire(std::uint64_t units = 1);
  std::uint64_t available() const;

 private:
  friend class Permit;
  void give_back(std::uint64_t units) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::uint64_t free_ GUARDED_BY(mutex_);
};

// The instants of the paid requests admitted during the last 60 seconds. Thread-safe.
class PaidInvokeWindow {
 public:
  // With a limit of 0, always true. Otherwise drops instants 60 or more whole seconds old,
  // then admits (recording `now`) while fewer than `limit` remain.
  bool admit(std::uint64_t limit, MonotonicInstant now);

 private:
  Mutex mutex_;
  std::deque<MonotonicInstant> instants_ GUARDED_BY(mutex_);
};

// Bounds of the idempotency store: entries leave by age, and the oldest ones make room when
// the store would hold more entries or more bytes than allowed.
struct IdempotencyLimits {
  std::chrono::seconds max_age{3600};
  std::size_t max_entries = 10'000;
  std::size_t max_bytes = 64u << 20;  // of stored results (compact JSON), keys and fingerprints
};

// Successful paid results by idempotency key, and the keys whose first request is still
// running (reserved). Thread-safe; its one mutex is held only inside each call.
class IdempotencyStore {
 public:
  explicit IdempotencyStore(IdempotencyLimits limits = {}) : limits_(limits) {}

  enum class Outcome : std::uint8_t {
    Reserved,  // the key was unknown: it is now reserved for the caller, who must store or
               // release it
    Replay,    // a finished request with the same fingerprint: `response` is its result
    Conflict,  // a finished request with another fingerprint
    InFlight,  // another request with this key is still running
  };
  struct Lookup {
    Outcome outcome = Outcome::Reserved;
    json::Value response;
  };

  // Drops entries `max_age` or more whole seconds old, then looks the key up.
  Lookup find_or_reserve(const std::string& key, const std::string& fingerprint,
                         MonotonicInstant now);
  // Keeps `response` under the key (ending its reservation), making room by evicting the
  // oldest entries; a result larger than the whole byte budget is not kept.
  void store(const std::string& key, const std::string& fingerprint, const json::Value& response,
             MonotonicInstant now);
  // Ends a reservation without a result, so the key may run again.
  void release(const std::string& key);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string fingerprint;
    json::Value response;
    bool reserved = false;
    std::size_t bytes = 0;
    std::multimap<MonotonicInstant, std::string>::iterator by_age;  // finished entries only
  };
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(mutex_);

  const IdempotencyLimits limits_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  // finished entries, oldest first
  std::multimap<MonotonicInstant, std::string> by_age_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace pelm::control_api
