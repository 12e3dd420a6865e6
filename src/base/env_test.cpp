#include "base/env.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::env {
namespace {

TEST(EnvTest, ReadsInjectedVariables) {
  const Environment environment({
      {"HOME", "/home/ana"},
      {"EMPTY", ""},
      {"NAME",
       "\xC3\x89"
       "cole"},
      {"BAD_BYTES", "ab\xFF"},
      {"SURROGATE", "\xED\xA0\x80"},
  });
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"HOME", "/home/ana"},
      {"EMPTY", ""},
      {"NAME",
       "\xC3\x89"
       "cole"},
      {"BAD_BYTES", std::nullopt},
      {"SURROGATE", std::nullopt},
      {"home", std::nullopt},  // names are case-sensitive
      {"MISSING", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(environment.get(name), value);
  }
}

TEST(EnvTest, ProcessSnapshotIsTakenOnce) {
  ASSERT_EQ(::setenv("PELM_ENV_TEST_VALUE", "a=b", 1), 0);
  ASSERT_EQ(::setenv("PELM_ENV_TEST_BAD", "\xC0\xAF", 1), 0);
  const Environment snapshot = Environment::from_process();
  ASSERT_EQ(::setenv("PELM_ENV_TEST_VALUE", "changed", 1), 0);
  ::unsetenv("PELM_ENV_TEST_BAD");
  ::unsetenv("PELM_ENV_TEST_VALUE");

  EXPECT_EQ(snapshot.get("PELM_ENV_TEST_VALUE"), "a=b");
  EXPECT_EQ(snapshot.get("PELM_ENV_TEST_BAD"), std::nullopt);
  EXPECT_EQ(Environment::from_process().get("PELM_ENV_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace pelm::env
