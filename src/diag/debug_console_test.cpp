/*
 * Checks line formatting and switch parsing through functions that depend only on their arguments,
 * so no files, clock or process state are involved. The larger tests run a table of inputs and
 * expected results through one loop. Expected colour sequences are written out here instead of
 * being taken from the formatter, so a change to its output shows up as a mismatch.
 */
#include "diag/debug_console.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pelm::diag {
namespace {

// A `std::string`, not a literal, so that the expected texts below can be joined with `+`.
const std::string kEsc = "\x1b";
const std::string kReset = "\x1b[0m";

TEST(DebugConsoleLineTest, TagsLatenciesAndColoursFollowTheTable) {
  // The two column fields hold the full text between the last pair of brackets, padding included,
  // so a shift of one blank fails the case.
  struct Case {
    std::string tag;
    std::optional<double> latency;
    std::string label;
    std::string colour;
    std::string plain_column;
    std::string coloured_column;
  };
  const std::vector<Case> cases = {
      {"SDK-HTTP", 123.45, "SDK-HTTP", "95", "   123.5ms       ",
       kEsc + "[93m   123.5ms" + kReset + "       "},
      // The unrounded value decides the colour: 49.96 shows 50.0 yet stays green.
      {"BE-IPC", 49.96, "BE-IPC  ", "36", "    50.0ms       ",
       kEsc + "[92m    50.0ms" + kReset + "       "},
      {"FE-IPC", 199.99, "FE-IPC  ", "94", "   200.0ms       ",
       kEsc + "[93m   200.0ms" + kReset + "       "},
      {"BE-HTTP", 200.0, "BE-HTTP ", "32", "   200.0ms [SLOW]",
       kEsc + "[91;1m   200.0ms [SLOW]" + kReset},
      {"FE-HTTP", std::nullopt, "FE-HTTP ", "96", "   -             ",
       kEsc + "[90m   -             " + kReset},
      {"SDK-BOOT", 0.0, "SDK-BOOT", "35", "     0.0ms       ",
       kEsc + "[92m     0.0ms" + kReset + "       "},
      {"FE-LAG", 50.0, "FE-LAG! ", "91;1", "    50.0ms       ",
       kEsc + "[93m    50.0ms" + kReset + "       "},
      {"FE-ERR", 1.0, "ERROR   ", "91;1", "     1.0ms       ",
       kEsc + "[92m     1.0ms" + kReset + "       "},
      {"BE-ERR", 1.0, "ERROR   ", "91;1", "     1.0ms       ",
       kEsc + "[92m     1.0ms" + kReset + "       "},
      {"FE-LOG", std::nullopt, "FE-LOG  ", "33", "   -             ",
       kEsc + "[90m   -             " + kReset},
      {"SYS", std::nullopt, "SYSTEM  ", "90", "   -             ",
       kEsc + "[90m   -             " + kReset},
      // Unknown tags are their own label, not padded, in colour 37; tags are case-sensitive.
      {"CUSTOM", 10.0, "CUSTOM", "37", "    10.0ms       ",
       kEsc + "[92m    10.0ms" + kReset + "       "},
      {"sys", std::nullopt, "sys", "37", "   -             ",
       kEsc + "[90m   -             " + kReset},
      // A number wider than the field is written whole.
      {"SYS", 123456789.0, "SYSTEM  ", "90", "123456789.0ms [SLOW]",
       kEsc + "[91;1m123456789.0ms [SLOW]" + kReset},
      // Not a number fails both thresholds: the first row.
      {"SYS", std::nan(""), "SYSTEM  ", "90", "     NaNms       ",
       kEsc + "[92m     NaNms" + kReset + "       "},
  };
  for (const auto& c : cases) {
    // Names the tag and latency on failure; the tag alone would not do, as "SYS" appears in
    // several cases.
    SCOPED_TRACE(c.tag + " " + (c.latency ? std::to_string(*c.latency) : "none"));
    const DebugLine line = format_debug_line("09:05:03.042", c.tag, c.latency, "GET /x");
    EXPECT_EQ(line.plain, "[09:05:03.042] [" + c.label + "] [" + c.plain_column + "] GET /x");
    EXPECT_EQ(line.coloured, kEsc + "[90m[09:05:03.042]" + kReset + " " + kEsc + "[" + c.colour +
                                 "m[" + c.label + "]" + kReset + " [" + c.coloured_column +
                                 "] GET /x");
  }
}

TEST(DebugConsoleLineTest, MessagesCannotBreakTheLineOrDriveTheTerminal) {
  // The literal is split after `\x9B` because a hex escape takes in every hex digit that follows,
  // and the "c" of "csi" is one. The bytes C2 9B encode U+009B, a control character that some
  // terminals accept in place of ESC and "[".
  const DebugLine line = format_debug_line("00:00:00.000", "EVIL\n\x1b[2J", std::nullopt,
                                           "first\nsecond\r\x1b[31mred\x7f\t\xC2\x9B"
                                           "csi \xFF end");
  EXPECT_EQ(line.plain,
            "[00:00:00.000] [EVIL\\n\\x1b[2J] [   -             ] "
            "first\\nsecond\\r\\x1b[31mred\\x7f\\t\\u009bcsi \xEF\xBF\xBD end");
  EXPECT_EQ(line.plain.find('\n'), std::string::npos);
  // The only escape bytes of the coloured line are the writer's own colour sequences.
  std::size_t escapes = 0;
  for (const char c : line.coloured)
    escapes += c == '\x1b';
  // Time, label and latency column each have one sequence to start the colour and one to reset it:
  // 3 x 2 = 6. The ESC bytes in the tag and the text add none.
  EXPECT_EQ(escapes, 6u);
}

TEST(DebugConsoleLineTest, TimeHasTwoDigitFieldsAndThreeDigitMilliseconds) {
  std::tm local{};
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 3;
  // 42 needs its leading zero: ".42" would read as 420 milliseconds.
  EXPECT_EQ(format_console_time(local, 42), "09:05:03.042");
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  EXPECT_EQ(format_console_time(local, 999), "23:59:59.999");
}

TEST(DebugConsoleSwitchTest, TruthyFlags) {
  // Covers mixed case and blanks, tabs and line feeds around the word.
  for (const std::string on : {"1", "true", "YES", " on ", "Debug", "enabled", "\tTRUE\n"}) {
    EXPECT_TRUE(is_truthy_flag(on)) << on;
  }
  // "y", "enable" and "true!" are near misses: a prefix or an extra character does not count, nor
  // does a number other than 1.
  for (const std::string off : {"", "0", "false", "no", "off", "2", "y", "enable", "true!"}) {
    EXPECT_FALSE(is_truthy_flag(off)) << off;
  }
}

TEST(DebugConsoleSwitchTest, EnvLinesAreParsedLikeShellAssignments) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  // An empty value and no entry are different results: "KEY=" gives a pair with an empty value,
  // while "=1" gives nothing. "KEY=a=b" shows that only the first "=" splits the line.
  const std::vector<std::pair<std::string, Entry>> cases = {
      {"PELM_CONSOLE=1", std::pair("PELM_CONSOLE", "1")},
      {"  export PELM_DEBUG_CONSOLE=\"true\"  ", std::pair("PELM_DEBUG_CONSOLE", "true")},
      {"KEY = 'single' ", std::pair("KEY", "single")},
      {"KEY=\"'mixed'\"", std::pair("KEY", "mixed")},
      {"KEY='\"inner\"'", std::pair("KEY", "\"inner\"")},  // double quotes go first
      {"KEY=a=b", std::pair("KEY", "a=b")},
      {"KEY=", std::pair("KEY", "")},
      {"KEY=\"\"\"x", std::pair("KEY", "x")},
      {"exporter=1", std::pair("exporter", "1")},
      {"# PELM_CONSOLE=1", std::nullopt},
      {"PELM_DEBUG_CONSOLE", std::nullopt},
      {"=1", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, entry] : cases) {
    EXPECT_EQ(parse_env_line(line), entry) << line;
  }
}

}  // namespace
}  // namespace pelm::diag
