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
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i)
    out.push_back('0');
  while (count > 0)
    out.push_back(digits[--count]);
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::string format_rfc3339(TimePoint at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const auto in_day = duration_cast<nanoseconds>(at - day);
  const auto second = floor<seconds>(in_day);
  const std::int64_t nanos = (in_day - second).count();
  const std::int64_t seconds_of_day = second.count();

  std::string out;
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

}  // namespace pelm::time
