#include "service/capabilities.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "json/decode.hpp"

namespace pelm::service {
namespace {

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(CapabilitiesTest, NamesInTheirOrder) {
  const std::vector<std::string_view> names = {"ProjectsRead", "ProjectsWrite", "AssetsRead",
                                               "AssetsWrite",  "PluginsManage", "PelmSdkUse",
                                               "InferenceUse", "SyncUse"};
  for (std::size_t i = 0; i < kAllCapabilities.size(); ++i) {
    EXPECT_EQ(capability_name(kAllCapabilities[i]), names[i]);
  }
}

TEST(CapabilitiesTest, RegisteredClientsHoldEverythingOthersNothing) {
  ClientGrants grants;
  std::string desktop = register_client(grants);
  // The id in upper case must differ from it: an id of digits only has no other case.
  while (upper_ascii(desktop) == desktop)
    desktop = register_client(grants);
  const std::string scheduler = register_client(grants);
  EXPECT_TRUE(std::regex_match(
      desktop, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << desktop;
  EXPECT_NE(desktop, scheduler);

  for (const auto capability : kAllCapabilities) {
    SCOPED_TRACE(std::string(capability_name(capability)));
    EXPECT_TRUE(require_capability(grants, desktop, capability));
    EXPECT_TRUE(require_capability(grants, scheduler, capability));
    // An empty id, an id from an earlier start, and the desktop id in upper case are all
    // refused with the capability's name and without the id.
    for (const std::string& other :
         {std::string(), std::string("4f1c2d3e-0000-4000-8000-000000000000"),
          upper_ascii(desktop)}) {
      const auto denied = require_capability(grants, other, capability);
      ASSERT_FALSE(denied);
      EXPECT_EQ(denied.error().message(),
                "capability_denied:" + std::string(capability_name(capability)));
    }
  }
}

TEST(CapabilitiesTest, CapabilitiesGetIsAFixedObject) {
  const json::Value answer = json::encode(capabilities_get());
  EXPECT_EQ(json::write(answer),
            "{\"backendMode\":\"native\",\"capabilities\":[\"projects\",\"assets\",\"plugins\","
            "\"pelmSdk\",\"inference\",\"sync\",\"scene\",\"storage\"],"
            "\"protocolVersion\":\"pelm.desktop.ipc.v1\"}");
}

}  // namespace
}  // namespace pelm::service
