/*
 * Checks the JSON form of the package registry in both directions: a registry built in code must
 * give a fixed indented text, and that text, read and written again, must come back unchanged.
 * Other tests pin the exact messages for malformed text and the absence of a member for an unset
 * failure reason.
 */
#include "records/packages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;
using testing::keys_of;

// ---------------------------------------------------------------------------------------------
// Packages and automation

const char* const kRegistryText = R"({
  "packages": {
    "pelm.auto": {
      "id": "pelm.auto",
      "currentVersion": "1.0.0",
      "versions": [
        "1.0.0"
      ],
      "manifest": {
        "name": "Auto",
        "schema": "pelm.package.v1"
      },
      "state": "enabled",
      "enabled": true,
      "builtIn": true,
      "installedAt": "t1",
      "updatedAt": "t2",
      "source": {
        "kind": "builtin"
      },
      "grantedPermissions": []
    }
  },
  "configurations": {
    "pelm.auto": {
      "a": 2,
      "b": 1
    }
  },
  "logs": {
    "alpha": [
      "x"
    ],
    "zeta": []
  }
})";

// The package behind the pelm.auto entry of kRegistryText. Granted permissions and the failure
// reason keep their defaults, which the text shows as an empty array and as no member at all.
InstalledPackage sample_package() {
  InstalledPackage p;
  p.id = "pelm.auto";
  p.current_version = "1.0.0";
  p.versions = {"1.0.0"};
  // The expected text has name before schema, so this reversed input shows that keys inside JSON
  // values get sorted.
  p.manifest = json_of(R"({"schema":"pelm.package.v1","name":"Auto"})");
  p.state = "enabled";
  p.enabled = true;
  p.built_in = true;
  p.installed_at = "t1";
  p.updated_at = "t2";
  p.source = json_of(R"({"kind":"builtin"})");
  return p;
}

TEST(RegistryState, WritesDeclaredOrderAndReadsBack) {
  RegistryState registry;
  registry.packages["pelm.auto"] = sample_package();
  registry.configurations["pelm.auto"] = json_of(R"({"b":1,"a":2})");
  // Inserted out of name order and without lines: the text must list alpha first and still carry
  // zeta as an empty array.
  registry.logs["zeta"] = {};
  registry.logs["alpha"] = {"x"};
  EXPECT_EQ(write_registry_state_json(registry), kRegistryText);

  auto back = json::decode_text<RegistryState>(kRegistryText);
  ASSERT_TRUE(back.has_value()) << failure_of(back);
  EXPECT_FALSE(back->packages.at("pelm.auto").failure_reason.has_value());
  EXPECT_EQ(write_registry_state_json(*back), kRegistryText);
}

TEST(RegistryState, ReadFailuresCarryLineAndColumn) {
  // The array form gives the twelve fields by position, in the order of kRegistryText, with the
  // failure reason last as null. The fifth element is thus the state.
  const std::string package12 = R"(["p","1",["1"],{},"installed",false,false,"t","t",{},[],null])";
  auto array_package = json::decode_text<RegistryState>(R"({"packages":{"p":)" + package12 +
                                                        R"(},"configurations":{},"logs":{}})");
  ASSERT_TRUE(array_package.has_value()) << failure_of(array_package);
  EXPECT_EQ(array_package->packages.at("p").state, "installed");

  // The column tells where reading stopped: the first input fails at its closing brace, character
  // 35, the second at column 73, the bracket that ends an array of 11, and the third at column 49,
  // the 1 itself.
  const FailureCase cases[] = {
      {R"({"packages":{},"configurations":{}})", "missing field `logs` at line 1 column 35"},
      {R"({"packages":{"p":["p","1",["1"],{},"installed",false,false,"t","t",{},[]]},)"
       R"("configurations":{},"logs":{}})",
       "invalid length 11, expected struct InstalledPackage with 12 elements at line 1 column 73"},
      {R"({"packages":{},"configurations":{},"logs":{"p":[1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"([{},{}])",
       "invalid length 2, expected struct RegistryState with 3 elements at line 1 "
       "column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode_text<RegistryState>(c.input)), c.message) << c.input;
  }
}

TEST(InstalledPackage, FailureReasonIsLeftOutWhenAbsent) {
  auto p = sample_package();
  Value v = json::encode(p);
  EXPECT_FALSE(v.contains("failureReason"));
  // Eleven of the twelve fields, sorted by name, since json::encode does not keep the declared
  // order seen in the registry text.
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"builtIn", "currentVersion", "enabled", "grantedPermissions",
                                      "id", "installedAt", "manifest", "source", "state",
                                      "updatedAt", "versions"}));
  p.failure_reason = "manifest_invalid";
  EXPECT_EQ(json::encode(p)["failureReason"], "manifest_invalid");
}

}  // namespace
}  // namespace pelm::records
