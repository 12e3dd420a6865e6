#pragma once
// The error of the remote service client: one value per failure, in six kinds. Its display
// text is what reaches callers ("PelmAPI HTTP 404: not found", or a bare configuration code
// such as "prompt_required"); its debug text names the kind and its fields for log lines.
//
// Thread safety: an SdkError is an immutable value; copies may be used from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace pelm::sdk {

// Configuration codes (InvalidConfiguration texts).
inline constexpr std::string_view kCredentialRequired = "api_key_or_user_token_required";
inline constexpr std::string_view kInsecureRemoteHttp = "insecure_remote_http_not_allowed";
inline constexpr std::string_view kUserTokenRequired = "user_token_required";
inline constexpr std::string_view kPromptRequired = "prompt_required";
// Transport texts.
inline constexpr std::string_view kProxyConfigFailed = "proxy_config_failed";  // ": <reason>"
// Response texts.
inline constexpr std::string_view kCatalogArrayMissing = "model_catalog_array_missing";
inline constexpr std::string_view kContractOperationsMissing = "model_contract_operations_missing";
inline constexpr std::string_view kOperationNotAvailable = "operation_not_available";  // :<name>
inline constexpr std::string_view kOperationKindUnavailable = "operation_kind_unavailable";
inline constexpr std::string_view kUploadHeaderInvalid = "oss_upload_header_invalid";
inline constexpr std::string_view kUploadUrlInvalid = "oss_upload_url_invalid";
inline constexpr std::string_view kUploadUrlInsecure = "oss_upload_url_insecure";
// Cache texts.
inline constexpr std::string_view kCacheParentMissing = "cache_parent_missing";

class SdkError {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfiguration,
    Http,
    Transport,
    Response,
    Cache,
    PollTimeout,
  };

  static SdkError invalid_configuration(std::string text) {
    return SdkError(Kind::InvalidConfiguration, std::move(text));
  }
  static SdkError http(std::uint16_t status, std::string code, std::string message) {
    SdkError error(Kind::Http, std::move(message));
    error.status_ = status;
    error.code_ = std::move(code);
    return error;
  }
  static SdkError transport(std::string text) { return SdkError(Kind::Transport, std::move(text)); }
  static SdkError response(std::string text) { return SdkError(Kind::Response, std::move(text)); }
  static SdkError cache(std::string text) { return SdkError(Kind::Cache, std::move(text)); }
  static SdkError poll_timeout() { return SdkError(Kind::PollTimeout, {}); }

  Kind kind() const { return kind_; }
  // The text of the one-text kinds; the message of Http; empty for PollTimeout.
  const std::string& text() const { return text_; }
  // Http only: the status and the error body's code (0 and empty otherwise).
  std::uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }

  // "PelmAPI HTTP 404: <message>", "PelmAPI transport error: <text>", ...; the text alone for
  // InvalidConfiguration.
  std::string display() const;
  // `Http { status: 404, code: "c", message: "m" }`, `Cache("text")`, `PollTimeout`.
  std::string debug() const;
  // The display text as a project error, for callers outside the client.
  Error to_error() const { return Error(display()); }

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  SdkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::string code_;
};

template <class T>
using SdkResult = std::expected<T, SdkError>;

inline std::unexpected<SdkError> sdk_fail(SdkError error) {
  return std::unexpected<SdkError>(std::move(error));
}

}  // namespace pelm::sdk
