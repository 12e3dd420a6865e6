/*
 * Checks formatting, parsing, epoch counts and both clocks. Two tables drive the text tests: one
 * takes instants to their text and counts and back again, the other feeds the parser text that the
 * formatter would not write, or that must be refused. The clock tests read through the Clock
 * interface, with the settable clock giving exact results and the real one checked between two
 * direct readings.
 */
#include "base/time.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z
const TimePoint kBase = sys_days{2026y / January / 2} + 3h + 4min + 5s;

// One instant with its expected text and counts. `millis` and `seconds` are each rounded down from
// `at`, so 1 ms before the epoch expects -1 for both.
struct FormatCase {
  TimePoint at;
  std::string text;
  std::int64_t millis;
  std::int64_t seconds;
};

TEST(TimeTest, FormatsRfc3339InUtcWithTheShortestExactFraction) {
  const std::vector<FormatCase> cases = {
      {kBase, "2026-01-02T03:04:05+00:00", 1767323045000, 1767323045},
      {kBase + 120ms, "2026-01-02T03:04:05.120+00:00", 1767323045120, 1767323045},
      {kBase + 1ms, "2026-01-02T03:04:05.001+00:00", 1767323045001, 1767323045},
      {kBase + 1us, "2026-01-02T03:04:05.000001+00:00", 1767323045000, 1767323045},
      {kBase + 123450us, "2026-01-02T03:04:05.123450+00:00", 1767323045123, 1767323045},
      {kBase + 1ns, "2026-01-02T03:04:05.000000001+00:00", 1767323045000, 1767323045},
      {kBase + 999'999'999ns, "2026-01-02T03:04:05.999999999+00:00", 1767323045999, 1767323045},
      {TimePoint{}, "1970-01-01T00:00:00+00:00", 0, 0},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59+00:00",
       1709251199000, 1709251199},
      // Before 1970 the date, the fraction and the counts all round towards the past.
      {TimePoint{} - 1ms, "1969-12-31T23:59:59.999+00:00", -1, -1},
      {sys_days{1900y / March / 1} + 12h + 250ms, "1900-03-01T12:00:00.250+00:00",
       -2203848000000 + 250, -2203848000},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.at), c.text);
    EXPECT_EQ(unix_millis(c.at), c.millis);
    EXPECT_EQ(unix_seconds(c.at), c.seconds);
    // The way back must give the same instant to the last tick, which also shows that the
    // shortened fraction lost nothing.
    EXPECT_EQ(parse_rfc3339(c.text), c.at);
  }
}

TEST(TimeTest, ReadsRfc3339InAnyOffsetAndRefusesWhatIsNotOne) {
  // The first two rows name one instant from either side of UTC, the second from the previous
  // local day. The row with ten fraction digits expects the tenth to be dropped. Refused rows
  // include a missing zone, a point without digits and an offset without its colon.
  const std::vector<std::pair<std::string, std::optional<TimePoint>>> cases = {
      {"2026-01-02T04:34:05+01:30", kBase},
      {"2026-01-01T22:04:05-05:00", kBase},
      {"2026-01-02t03:04:05.5z", kBase + 500ms},
      {"2026-01-02 03:04:05.1234567891Z", kBase + 123456789ns},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T24:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05+0100", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, at] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), at);
  }
}

TEST(TimeTest, FixedClockReadsWhatItWasSetTo) {
  FixedClock clock(kBase);
  // The same object seen through the interface, so changes made on `clock` must show in `seam`.
  const Clock& seam = clock;
  EXPECT_EQ(seam.now(), kBase);
  EXPECT_EQ(now_rfc3339(seam), "2026-01-02T03:04:05+00:00");
  // 5 s plus 1500 ms carries into the seconds: 06.500.
  clock.advance(1500ms);
  EXPECT_EQ(now_rfc3339(seam), "2026-01-02T03:04:06.500+00:00");
  clock.set(TimePoint{});
  EXPECT_EQ(seam.now(), TimePoint{});
}

TEST(TimeTest, SystemClockIsTheRealClock) {
  // The qualification matters: inside pelm::time, plain `system_clock` names the function, not the
  // standard type.
  const auto before = std::chrono::system_clock::now();
  const auto now = pelm::time::system_clock()->now();
  const auto after = std::chrono::system_clock::now();
  // Equality is allowed because neighbouring readings can fall on the same tick.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace pelm::time
