#pragma once
// Errors are values: a message (a snake_case code with an optional detail after a ":") and an
// optional chain of causes. Each module declares the codes it produces in its header, as
// `inline constexpr std::string_view kSomething = "some_code";`.
//
// Thread safety: an Error is an immutable value; copies may be used from any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pelm {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "code:detail": the one way to attach a detail to a code.
  static Error with_detail(std::string_view code, std::string_view detail);

  // The display form: what reaches a caller, an answer or the web UI.
  const std::string& message() const { return message_; }
  // The message up to its first ":" (the whole message when it has none).
  std::string_view code() const;
  // The message after its first ":" (empty when it has none).
  std::string_view detail() const;
  // Whether code() is `code`.
  bool is(std::string_view code) const { return this->code() == code; }
  // The next error in the chain, or null.
  const Error* cause() const { return cause_.get(); }

  // The diagnostic form for standard error: the message, then each cause after ": ".
  std::string diagnostic() const;

  // Wraps this error as the cause of a new outer message.
  Error wrap(std::string outer) const& { return Error(std::move(outer), *this); }
  Error wrap(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("project_not_found:" + id);`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
// `return fail(kProjectNotFound, id);` gives "project_not_found:<id>".
inline std::unexpected<Error> fail(std::string_view code, std::string_view detail) {
  return std::unexpected<Error>(Error::with_detail(code, detail));
}

// The failure of `result` passed on to the caller, in a plain function or a coroutine alike:
// `if (!row) return fail_from(row);`, `if (!reply) co_return fail_from(reply);`. The error is
// moved out of a result that is not const.
template <class T>
std::unexpected<Error> fail_from(Result<T>& result) {
  return std::unexpected<Error>(std::move(result.error()));
}
template <class T>
std::unexpected<Error> fail_from(Result<T>&& result) {
  return std::unexpected<Error>(std::move(result.error()));
}
template <class T>
std::unexpected<Error> fail_from(const Result<T>& result) {
  return std::unexpected<Error>(result.error());
}

// The operating system's text for an errno value ("No such file or directory").
std::string system_error_text(int errno_value);

// A failure of the operating system on `path`, as "code:<path>" with the system's text as the
// cause. Never pass a bare system text on: wrap it with this.
Error system_error(std::string_view code, const std::filesystem::path& path, int errno_value);
Error system_error(std::string_view code, const std::filesystem::path& path,
                   const std::error_code& error);

}  // namespace pelm
