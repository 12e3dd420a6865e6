#include "platform/secret_store_libsecret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelm::platform {
namespace {

// Names the Secret Service cannot file an item under are refused before anything goes on the
// bus, so this runs without one.
TEST(LibsecretSecretStore, UnusableNamesAreRefusedWithoutAskingTheStore) {
  const std::vector<SecretKey> keys = {
      {"", "default"},
      {"com.pelm.workbench.pelm-api", ""},
      {"com.pelm.workbench.\xff", "default"},
      {"com.pelm.workbench.pelm-api", std::string("de\0fault", 8)},
  };
  LibsecretSecretStore store;
  for (const SecretKey& key : keys) {
    SCOPED_TRACE(key.service + "/" + key.account);
    const auto got = store.get_password(key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "secret_entry_unavailable:get");
    ASSERT_NE(got.error().cause(), nullptr);
    const auto set = store.set_password(key, "sk-secret");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "secret_entry_unavailable:set");
    EXPECT_EQ(set.error().diagnostic().find("sk-secret"), std::string::npos);
    const auto deleted = store.delete_password(key);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), "secret_entry_unavailable:delete");
  }
}

}  // namespace
}  // namespace pelm::platform
