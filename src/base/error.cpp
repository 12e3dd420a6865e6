/*
 * Splits messages at their first colon and builds errors for failures of the operating system.
 * Such an error has two levels: the outer message holds code and path, its cause holds the
 * system's text, and diagnostic() joins them.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace pelm {

Error Error::with_detail(std::string_view code, std::string_view detail) {
  std::string message;
  message.reserve(code.size() + 1 + detail.size());
  message.append(code).append(":").append(detail);
  return Error(std::move(message));
}

// The view points into message_, so it must not outlive this Error; the same goes for detail().
std::string_view Error::code() const {
  const std::string_view message = message_;
  return message.substr(0, message.find(':'));
}

std::string_view Error::detail() const {
  const std::string_view message = message_;
  const auto colon = message.find(':');
  // Without the npos test, npos + 1 would wrap to 0 and the whole message would come back as the
  // detail.
  return colon == std::string_view::npos ? std::string_view() : message.substr(colon + 1);
}

std::string Error::diagnostic() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

std::string system_error_text(int errno_value) {
  // The XSI strerror_r fills the buffer; the GNU one may return a static text instead.
  char buffer[256] = {};
  // The GNU variant returns a char*, which `const auto` turns into `char* const`; the XSI one
  // returns an int status.
  const auto answer = strerror_r(errno_value, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(answer), const char*> ||
                std::is_same_v<decltype(answer), char* const>) {
    return answer != nullptr ? std::string(answer) : std::string(buffer);
  } else {
    return std::string(buffer);
  }
}

Error system_error(std::string_view code, const std::filesystem::path& path, int errno_value) {
  return Error(Error::with_detail(code, path.string()).message(),
               Error(system_error_text(errno_value)));
}

Error system_error(std::string_view code, const std::filesystem::path& path,
                   const std::error_code& error) {
  return Error(Error::with_detail(code, path.string()).message(), Error(error.message()));
}

}  // namespace pelm
