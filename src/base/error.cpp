#include "base/error.hpp"

namespace pelm {

std::string Error::diagnostic() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace pelm
