#pragma once
// Errors are values: a message (a snake_case code with an optional detail, or a lower
// layer's own text) and an optional chain of causes.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace pelm {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The display form: what reaches a caller, an answer or the web UI.
  const std::string& message() const { return message_; }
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
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace pelm
