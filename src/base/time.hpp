#pragma once
// Time: a clock seam that code asks for "now" (the system clock in the program, a settable
// clock in tests), RFC 3339 timestamps and Unix epoch counts.
//
// One convention for the seam: whatever keeps a clock keeps a `std::shared_ptr<const Clock>`
// that is never null (system_clock() when nothing else is given); a function that only reads
// the time during its call takes a `const Clock&`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::time {

using TimePoint = std::chrono::system_clock::time_point;

// Implementations may be shared between threads: now() is const and thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process-wide real clock.
std::shared_ptr<const Clock> system_clock();

// A clock that reads whatever it was last set to. Safe to set from one thread while others read.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint at = TimePoint{}) : ticks_(at.time_since_epoch().count()) {}

  TimePoint now() const override { return TimePoint(TimePoint::duration(ticks_.load())); }
  void set(TimePoint at) { ticks_.store(at.time_since_epoch().count()); }
  void advance(TimePoint::duration by) { ticks_.fetch_add(by.count()); }

 private:
  std::atomic<TimePoint::rep> ticks_;
};

// `at` in UTC as "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00". The fraction appears only when the
// sub-second part is not zero: 3 digits when it is a whole number of milliseconds, else 6 when
// a whole number of microseconds, else 9.
std::string format_rfc3339(TimePoint at);

// The instant an RFC 3339 date-time names ("2025-03-01T08:15:30.25+01:00"), or none when
// `text` is not one: "T" or a blank between date and time, "T" and "Z" in either case, any
// number of fraction digits, of which the first nine count.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// format_rfc3339(clock.now()).
std::string now_rfc3339(const Clock& clock);

// Whole milliseconds / seconds since 1970-01-01T00:00:00Z, rounded towards the past (so an
// instant before 1970 with a fraction counts to the earlier unit).
std::int64_t unix_millis(TimePoint at);
std::int64_t unix_seconds(TimePoint at);

}  // namespace pelm::time
