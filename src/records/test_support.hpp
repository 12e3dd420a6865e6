#pragma once
// For record tests: the texts and member orders that reads and writes produce.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace pelm::records::testing {

// The failure text of a read, or a marker when the read unexpectedly succeeded.
template <class T>
std::string failure_of(const Result<T>& r) {
  return r.has_value() ? "<decoded>" : r.error().message();
}

// The member names of a written object, in the order they were written.
inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

// A JSON text and the failure its read must give.
struct FailureCase {
  std::string input;
  const char* message;
};

}  // namespace pelm::records::testing
