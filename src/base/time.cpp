/*
 * Converts between time points, RFC 3339 text and Unix counts, and supplies the shared real clock.
 * Formatting splits an instant into a UTC day and the time within it, then pads each field to a
 * fixed width. Parsing reads fields at fixed positions, then an optional fraction and a required
 * zone, and gives none at the first thing that does not fit.
 */
#include "base/time.hpp"

namespace pelm::time {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// Appends `value` (not negative) in decimal, left-padded with zeros to `width` digits.
void append_padded(std::string& out, std::int64_t value, int width) {
  char digits[20];
  int count = 0;
  // Digits come out lowest first and are copied backwards below. The body runs once even for 0, so
  // 0 at width 2 gives "00".
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i)
    out.push_back('0');
  while (count > 0)
    out.push_back(digits[--count]);
}

// The `count` digits of `text` at `at` as a number, or none when one of them is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // Text that is too short gives none, which parse_rfc3339 relies on before it indexes the
  // separators.
  if (text.size() < at + count) return std::nullopt;
  int value = 0;
  for (const char c : text.substr(at, count)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Built on the first call, once even when threads race; later calls share the same object.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::string format_rfc3339(TimePoint at) {
  using namespace std::chrono;
  // Floor keeps the time within the day from going negative before 1970: 1 ms before the epoch is
  // 1969-12-31 plus 23:59:59.999.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const auto in_day = duration_cast<nanoseconds>(at - day);
  const auto second = floor<seconds>(in_day);
  const std::int64_t nanos = (in_day - second).count();
  const std::int64_t seconds_of_day = second.count();

  std::string out;
  // The longest usual form: 19 for date and time, 10 for the point and nine digits, 6 for the
  // offset.
  out.reserve(35);
  append_padded(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_padded(out, seconds_of_day / 3600, 2);
  out.push_back(':');
  append_padded(out, seconds_of_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, seconds_of_day % 60, 2);
  if (nanos != 0) {
    out.push_back('.');
    // Picks the shortest width that loses nothing: 120'000'000 ns gives "120", 123'450'000 ns
    // gives "123450".
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  out.append("+00:00");
  return out;
}

std::string now_rfc3339(const Clock& clock) {
  return format_rfc3339(clock.now());
}

std::int64_t unix_millis(TimePoint at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::int64_t unix_seconds(TimePoint at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  // The digit checks come first: once the seconds at 17 and 18 were read, the text has at least 19
  // characters and each index here is in range. Second 60 is accepted and carries into the next
  // minute in the sum below.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // Refuses days the month does not have, such as 30 February.
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    // Digits after the ninth are dropped but still stepped over, so that `at` ends on the zone.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (at - first < 9) fraction = fraction * 10 + (text[at] - '0');
    }
    if (at == first) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times, giving
    // 500'000'000.
    for (std::size_t scale = at - first; scale < 9; ++scale)
      fraction *= 10;
  }
  minutes offset{0};
  const std::string_view zone = text.substr(at);
  // The exact size refuses both "+0100" and anything trailing the offset.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto offset_hours = digits_at(zone, 1, 2);
    const auto offset_minutes = digits_at(zone, 4, 2);
    if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
      return std::nullopt;
    offset = hours(*offset_hours) + minutes(*offset_minutes);
    if (zone[0] == '-') offset = -offset;
  } else if (zone != "Z" && zone != "z") {
    return std::nullopt;
  }
  const auto local =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(fraction);
  // Local time is ahead of UTC by the offset, so it is subtracted: 04:34:05+01:30 is 03:04:05 UTC.
  return time_point_cast<TimePoint::duration>(local - offset);
}

}  // namespace pelm::time
