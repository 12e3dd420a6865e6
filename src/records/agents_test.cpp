/*
 * Pins the exact JSON text of a detection record, once with nothing optional set and once with
 * everything set, then encodes both together as a list.
 */
#include "records/agents.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"

namespace pelm::records {
namespace {

// ---------------------------------------------------------------------------------------------
// Local agents

TEST(LocalAgentDetectionRecord, NullOrLeftOutWhenAbsent) {
  // Only the two strings are set: installed shows its default false, three unset members appear as
  // null and five are left out.
  LocalAgentDetectionRecord missing;
  missing.id = "codex";
  missing.label = "Codex";
  EXPECT_EQ(json::write(json::encode(missing)),
            R"({"cliPath":null,"downloadUrl":null,"id":"codex","installed":false,)"
            R"("label":"Codex","source":null})");

  // Designated initializers must follow the declaration order of the struct, so reordering its
  // members breaks this.
  LocalAgentDetectionRecord found{
      .id = "claude",
      .label = "Claude Code",
      .installed = true,
      .cli_path = "/usr/bin/claude",
      .source = "path",
      .download_url = "https://example.com/claude",
      .active_model = "sonnet",
      .models = std::vector<LocalAgentModelRecord>{{"sonnet", "Sonnet", std::nullopt},
                                                   {"opus", "Opus", "CC-Switch"}},
      .base_url = "https://gateway.example.com",
      .api_key = "key",
      .wire_api = "responses",
  };
  // Name order holds inside nested records too: description comes before id for opus, and is
  // missing for sonnet, which has none.
  EXPECT_EQ(json::write(json::encode(found)),
            R"({"activeModel":"sonnet","apiKey":"key","baseUrl":"https://gateway.example.com",)"
            R"("cliPath":"/usr/bin/claude","downloadUrl":"https://example.com/claude",)"
            R"("id":"claude","installed":true,"label":"Claude Code","models":[)"
            R"({"id":"sonnet","label":"Sonnet"},{"description":"CC-Switch","id":"opus",)"
            R"("label":"Opus"}],"source":"path","wireApi":"responses"})");
  EXPECT_EQ(json::encode(std::vector<LocalAgentDetectionRecord>{missing, found}).size(), 2u);
}

}  // namespace
}  // namespace pelm::records
