// Inspection of package sources: the three source forms and their order, the manifest checks,
// blocking issues and the install plan.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "json/json.hpp"
#include "packages/operations.hpp"

namespace pelm::packages {
namespace {

using json::Value;

// Encodes with padding, which the decoder insists on, as the cases with hand-written base64 show.
std::string b64(std::string_view text) {
  return base64::encode(text);
}

// Starts from a manifest that passes every check, so a case fails only through the members it
// changes. A null member is stored as null and not removed.
Value manifest_with(Value members) {
  Value manifest{{"schemaVersion", "pelm.package.v1"}, {"id", "demo"}, {"version", "1.0.0"}};
  for (auto& [name, value] : members.items())
    manifest[name] = value;
  return manifest;
}

// Which manifest a source yields (its "id"), or the error.
struct SourceCase {
  const char* name;
  Value source;
  std::string expected;  // the manifest id, or "error:<message>"
};

TEST(InspectPackageSource, SourceFormsInTheirOrder) {
  // The two manifests differ in their id, which tells the source that was read. Neither has a
  // schemaVersion; that does not keep inspection from answering.
  const std::string one = R"({"id":"from-files","version":"1"})";
  const std::string two = R"({"id":"from-base64","version":"1"})";
  // An inline manifest comes first, then files, then base64. Once a path ends in a manifest name,
  // that file decides: if it has no base64, the result is an error even when the source has a
  // usable base64 of its own. The path test is a bare suffix test, so "mymanifest.json" matches,
  // and the first match in the list wins.
  const std::vector<SourceCase> cases = {
      {"manifest wins over files",
       {{"manifest", {{"id", "inline"}, {"version", "1"}}},
        {"files", {{{"path", "manifest.json"}, {"base64", b64(one)}}}}},
       "inline"},
      {"null manifest falls through", {{"manifest", nullptr}, {"base64", b64(two)}}, "from-base64"},
      {"files without a manifest file use base64",
       {{"files", {{{"path", "docs/readme.md"}, {"base64", b64("# hi")}}}}, {"base64", b64(two)}},
       "from-base64"},
      {"first matching file",
       {{"files",
         {{{"path", "docs/readme.md"}, {"base64", b64("not json")}},
          {{"path", "pkg/manifest.json"}, {"base64", b64(one)}},
          {{"path", "package.json"}, {"base64", b64(two)}}}}},
       "from-files"},
      {"plain suffix test",
       {{"files", {{{"path", "mymanifest.json"}, {"base64", b64(one)}}}}},
       "from-files"},
      {"package.json",
       {{"files", {{{"path", "a/package.json"}, {"base64", b64(two)}}}}},
       "from-base64"},
      {"matching file without base64",
       {{"files", {{{"path", "manifest.json"}}}}, {"base64", b64(two)}},
       "error:package_manifest_base64_missing"},
      {"file base64 without padding",
       {{"files", {{{"path", "manifest.json"}, {"base64", "eyJpZCI6MX0"}}}}},
       "error:invalid_base64"},
      {"file bytes not json",
       {{"files", {{{"path", "manifest.json"}, {"base64", b64("{nope")}}}}},
       "error:package_manifest_json_invalid"},
      {"base64 bytes not json", {{"base64", b64("[1,")}}, "error:package_archive_manifest_invalid"},
      {"base64 with bad padding", {{"base64", "eyJ9=="}}, "error:invalid_base64"},
      {"base64 not text", {{"base64", 12}}, "error:package_manifest_missing"},
      {"nothing", Value::object(), "error:package_manifest_missing"},
      {"not an object", Value::array({1}), "error:package_manifest_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inspection = inspect_package_source(c.source, false);
    // The prefix "error:" is six characters long, which is why substr(6) leaves the bare message.
    if (c.expected.starts_with("error:")) {
      ASSERT_FALSE(inspection.has_value());
      EXPECT_EQ(inspection.error().message(), c.expected.substr(6));
    } else {
      ASSERT_TRUE(inspection.has_value()) << inspection.error().message();
      EXPECT_EQ(inspection->package_id, c.expected);
    }
  }
}

TEST(InspectPackageSource, ParseFailuresCarryTheParserErrorAsCause) {
  // The text breaks off after the colon, so the parser fails on its first line. That position must
  // survive in the cause, as the outer error only names the kind of failure.
  const auto inspection = inspect_package_source(Value{{"base64", b64("{\"id\":")}}, false);
  ASSERT_FALSE(inspection.has_value());
  // Has to stop the test on null, because the next check dereferences the cause.
  ASSERT_NE(inspection.error().cause(), nullptr);
  EXPECT_NE(inspection.error().cause()->message().find("line 1"), std::string::npos)
      << inspection.error().diagnostic();
}

TEST(InspectPackageSource, ManifestChecksAndBlockingIssues) {
  struct Case {
    const char* name;
    Value members;
    std::string error;  // empty: inspection answers
    // Compared as a list, so the order counts: the runtime issue comes before the schema issue.
    std::vector<std::string> issues;
  };
  // A runtime is blocked when its text contains "node" or "javascript" in lower case; "Node" and
  // the number 5 pass. An id made up only of blanks, the wide space U+3000 included, counts as
  // missing. A null version is an error, but an empty one is accepted.
  const std::vector<Case> cases = {
      {"declarative", Value::object(), "", {}},
      {"node and old schema",
       {{"runtime", "node"}, {"schemaVersion", "pelm.package.v0"}},
       "",
       {"node_runtime_removed", "schema_version_invalid"}},
      {"wasm", {{"runtime", "wasm"}}, "", {}},
      {"nodejs", {{"runtime", "nodejs"}}, "", {"node_runtime_removed"}},
      {"javascript inside", {{"runtime", "my-javascript-host"}}, "", {"node_runtime_removed"}},
      {"case-sensitive", {{"runtime", "Node"}}, "", {}},
      {"runtime not text", {{"runtime", 5}}, "", {}},
      {"schema missing", {{"schemaVersion", nullptr}}, "", {"schema_version_invalid"}},
      {"schema not text", {{"schemaVersion", 1}}, "", {"schema_version_invalid"}},
      {"blank id", {{"id", " \t\u3000"}}, "package_id_missing", {}},
      {"id not text", {{"id", 7}}, "package_id_missing", {}},
      {"id with blanks", {{"id", " a "}}, "", {}},
      {"version missing", {{"version", nullptr}}, "package_version_missing", {}},
      {"version empty", {{"version", ""}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inspection =
        inspect_package_source(Value{{"manifest", manifest_with(c.members)}}, false);
    // A missing id or version gives an error and no plan, so there are no issues to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(inspection.has_value());
      EXPECT_EQ(inspection.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(inspection.has_value()) << inspection.error().message();
    std::vector<std::string> codes;
    for (const auto& issue : inspection->plan.blocking_issues)
      codes.push_back(issue.code);
    EXPECT_EQ(codes, c.issues);
  }
  // Blanks are looked at only to decide whether the id is empty; the id itself keeps them.
  const auto spaced =
      inspect_package_source(Value{{"manifest", manifest_with({{"id", " a "}})}}, false);
  EXPECT_EQ(spaced->package_id, " a ");
}

TEST(InspectPackageSource, RiskLevels) {
  struct Case {
    Value risk;
    std::int64_t expected;
  };
  // Only an integer that fits in 64 signed bits is taken, negative ones included. Anything else
  // gives 0, even 2.0 and the text "3". The value 1 << 63 is one above INT64_MAX and must give 0,
  // not wrap round to a negative level.
  const std::vector<Case> cases = {
      {nullptr, 0},
      {3, 3},
      {-2, -2},
      {2.5, 0},
      {2.0, 0},
      {"3", 0},
      {1e30, 0},
      {Value(std::uint64_t{1} << 63), 0},
      {Value(INT64_MAX), INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.risk.dump());
    Value members = Value::object();
    // For the null case the member is left out altogether, so that row tests a manifest without a
    // riskLevel.
    if (!c.risk.is_null()) members["riskLevel"] = c.risk;
    const auto inspection =
        inspect_package_source(Value{{"manifest", manifest_with(members)}}, false);
    EXPECT_EQ(inspection->plan.risk_level, c.expected);
  }
}

TEST(InspectPackageSource, PlanAndAnswer) {
  // Two commands and one theme make a contribution count of 3; "n" is no array and adds nothing.
  // The 5 among the permissions is not text but is still reported as requested.
  const Value manifest = manifest_with({
      {"permissions", {"workbench.read", 5}},
      {"contributes",
       {{"commands", {{{"id", "a"}}, {{"id", "b"}}}}, {"themes", {{{"id", "t"}}}}, {"n", 4}}},
  });
  const std::string text = json::write(manifest);
  // The manifest comes from the second file, yet the base64 beside it still sets totalBytes. That
  // is the length of the encoded text: the 7 bytes of "ignored" give 12 characters. The fileCount
  // of 2 includes the file that has no content.
  const Value source{
      {"files", {{{"path", "x"}}, {{"path", "manifest.json"}, {"base64", b64(text)}}}},
      {"base64", b64("ignored")}};
  const auto inspection = inspect_package_source(source, true).value();
  EXPECT_EQ(json::encode(inspection), (Value{{"fileCount", 2},
                                             {"manifest", manifest},
                                             {"packageId", "demo"},
                                             {"packageVersion", "1.0.0"},
                                             {"plan",
                                              {{"action", "install"},
                                               {"blockingIssues", Value::array()},
                                               {"contributionCount", 3},
                                               {"dependencyChecks", Value::array()},
                                               {"requestedPermissions", {"workbench.read", 5}},
                                               {"requiresPermissionApproval", true},
                                               {"requiresTrustConfirmation", true},
                                               {"riskLevel", 0},
                                               {"runtimeRoutes", {"native-declarative"}},
                                               {"warnings", {"developer_mode_package"}}}},
                                             {"totalBytes", b64("ignored").size()}}));

  // The opposite case: an empty permission list and no developer mode, so neither approval nor
  // trust confirmation is asked for. An inline manifest counts as one file of zero bytes.
  const auto plain =
      inspect_package_source(Value{{"manifest", manifest_with({{"permissions", Value::array()}})}},
                             false)
          .value();
  EXPECT_FALSE(plain.plan.requires_permission_approval);
  EXPECT_FALSE(plain.plan.requires_trust_confirmation);
  EXPECT_TRUE(plain.plan.warnings.empty());
  EXPECT_EQ(plain.plan.contribution_count, 0u);
  EXPECT_EQ(plain.file_count, 1u);
  EXPECT_EQ(plain.total_bytes, 0u);
}

}  // namespace
}  // namespace pelm::packages
