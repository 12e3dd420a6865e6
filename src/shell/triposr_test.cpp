/*
 * Checks the JSON written for a TripoSR status and for a mesh, and the shape of the setup link,
 * without using the disk or a process. The status cases set their paths by hand, so the members
 * derived from them can be tested in combinations that detection would not give.
 */
#include "shell/triposr.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json/json.hpp"
#include "json/test_support.hpp"

namespace pelm::shell {
namespace {

using json::testing::json_of;

TEST(TriposrStatusJsonTest, WritesEveryMemberWithNullForAbsentPaths) {
  // Taken from the constant, so a changed link does not break this test.
  const std::string setup_url(kTriposrSetupUrl);
  EXPECT_EQ(json::write(to_json(TriposrStatus{})),
            json::write(json_of(R"({"generationSupported":false,"installed":false,)"
                                R"("launcher":null,"manualSetup":true,)"
                                R"("model":"stabilityai/TripoSR","python":null,"ready":false,)"
                                R"("requiresNvidiaDriver":true,"root":null,)"
                                R"("runtimeVersion":"triposr-manual-package-2026-01",)"
                                R"("setupUrl":")" +
                                setup_url + R"(","source":null})")));
}

TEST(TriposrStatusJsonTest, DerivesInstalledAndGenerationFromThePathsFound) {
  struct Case {
    TriposrStatus status;
    bool installed;
    bool generation;
  };
  // Installed needs root and launcher; generation needs interpreter and run script, so the third
  // case, with an interpreter alone, does not support it.
  const Case cases[] = {
      // A launcher without a known folder cannot happen, but installed needs both.
      {{.root = "/p", .launcher = "/p/run.sh"}, true, false},
      {{.root = "/p", .python = "/p/venv/bin/python", .source = "/p/run.py"}, false, true},
      {{.root = "/p", .launcher = "/p/run.sh", .python = "/p/python/bin/python3"}, true, false},
      {{.launcher = "/p/run.sh"}, false, false},
  };
  for (const auto& c : cases) {
    const auto value = to_json(c.status);
    EXPECT_EQ(value["installed"], c.installed);
    EXPECT_EQ(value["ready"], c.installed);
    EXPECT_EQ(value["generationSupported"], c.generation);
    EXPECT_FALSE(value.contains("launched"));
  }
  // The member appears only once launched is set; the loop above checks its absence.
  TriposrStatus launched{.root = "/p", .launcher = "/p/run.sh", .launched = true};
  EXPECT_EQ(to_json(launched)["launched"], true);
  EXPECT_EQ(to_json(launched)["launcher"], "/p/run.sh");
}

TEST(TriposrStatusJsonTest, SetupUrlIsAnHttpsShareLinkWithAccessCode) {
  EXPECT_TRUE(
      std::regex_match(std::string(kTriposrSetupUrl),
                       std::regex("https://[a-z0-9.-]+/s/[A-Za-z0-9]{23}\\?pwd=[A-Za-z0-9]{5}")))
      << kTriposrSetupUrl;
}

TEST(TriposrMeshJsonTest, AnswersThePathAlone) {
  EXPECT_EQ(to_json(TriposrMesh{"/p/outputs/run-1/mesh.obj"}),
            json_of(R"({"path":"/p/outputs/run-1/mesh.obj"})"));
}

}  // namespace
}  // namespace pelm::shell
