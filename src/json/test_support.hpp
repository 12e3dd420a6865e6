#pragma once
// For tests: JSON values written inline as text.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace pelm::json::testing {

// The value of a JSON text; a malformed text fails the calling test and yields null.
inline Value json_of(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

}  // namespace pelm::json::testing
