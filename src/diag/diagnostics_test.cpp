/*
 * Checks the text functions of the diagnostics without touching a file. Tables pair an input with
 * the exact output for redaction and escaping, and the failure line is compared whole. Together
 * they fix the wording and the escapes that a log reader sees.
 */
#include "diag/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pelm::diag {
namespace {

TEST(DiagnosticsTest, RedactsEveryOccurrenceOfASecret) {
  struct Case {
    std::string text;
    std::string secret;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"token sk-123 failed for sk-123", "sk-123", "token <redacted> failed for <redacted>"},
      {"aaaa", "aa", "<redacted><redacted>"},  // left to right, not overlapping
      {"aaa", "aa", "<redacted>a"},
      {"nothing here", "sk-123", "nothing here"},
      {"unchanged", "", "unchanged"},
      {"", "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secret(c.text, c.secret), c.shown) << c.text;
  }
}

TEST(DiagnosticsTest, AnIgnoredFailureIsOneLineWithItsCausesAndItsReason) {
  // The path holds a real line feed, which must come out as a backslash and an "n" so that the
  // report stays on one line.
  const Error error = system_error("write_file_failed", "/data/a\nb.json", ENOSPC);
  EXPECT_EQ(ignored_failure_line("project files", error, "the database keeps the project"),
            "project files failed: write_file_failed:/data/a\\nb.json: No space left on device "
            "(the database keeps the project)");
  // An error without a cause adds nothing after its own message.
  EXPECT_EQ(ignored_failure_line("run status", Error("database is locked"), "the run stays"),
            "run status failed: database is locked (the run stays)");
}

TEST(DiagnosticsTest, EscapesControlCharactersOnly) {
  // The NUL row gives its length, since a C string would end at the NUL. U+00A0 is the first code
  // point past the C1 range and stays. A backslash is not escaped, so a typed "\n" and an escaped
  // line feed look the same in the output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, caf\xC3\xA9 \xE2\x9C\x93", "plain text, caf\xC3\xA9 \xE2\x9C\x93"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\\u0085\\u009f\xC2\xA0"},  // C1 escaped, NBSP kept
      {"bad \xFF\xFE", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escape_control_characters(text), escaped);
  }
}

}  // namespace
}  // namespace pelm::diag
