/*
 * Formats Unix nanoseconds as fixed-width UTC text with six fractional digits. The time is split
 * into whole seconds and microseconds; the seconds become a date and time of day, kept per thread
 * and rebuilt only when the second changes. The fraction is written anew on each call.
 */
#include "platform/log/time.h"

#include <cstring>
#include <limits>

namespace platform::log {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Built-in division truncates toward zero; this rounds down, so times before 1970 keep a
// non-negative remainder. With a divisor of 1'000'000'000, -1 gives -1, not 0.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
  // Moves day zero to 0000-03-01. With years starting in March, the leap day comes last and does
  // not shift the other months.
  days += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 from negative days makes the division
  // round down.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February belong to the March-based year before, hence the added one. Day 0 gives
  // era 4, year_of_era 369, day_of_year 306 and shifted_month 10, so 1 January of 369 + 1600 + 1 =
  // 1970.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

// Fills from the right with leading zeros: 7 in width 2 gives "07". Digits beyond `width` are
// dropped.
void put_digits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// `value` must be below 100, or the copy reads past the table.
void put_pair(char* out, unsigned value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(out, kPairs + 2 * value, 2);
}

// "YYYY-MM-DD" into out[0..10).
void put_date(char* out, std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  // The nanosecond range of int64 spans the years 1677..2262.
  put_digits(out, static_cast<std::uint64_t>(date.year), 4);
  out[4] = '-';
  put_digits(out + 5, date.month, 2);
  out[7] = '-';
  put_digits(out + 8, date.day, 2);
}

}  // namespace

// `out` needs room for kRfc3339MicrosLength characters; no terminator is written. The result
// points just past the text, so a caller can go on writing there.
char* write_rfc3339_micros(char* out, std::int64_t unix_nanos) {
  const std::int64_t seconds = floor_div(unix_nanos, kNanosPerSecond);
  // Digits below a microsecond are cut, not rounded. For -1 ns, seconds is -1 and micros 999999,
  // giving 1969-12-31T23:59:59.999999Z.
  const std::int64_t micros = (unix_nanos - seconds * kNanosPerSecond) / 1000;

  // Records of one thread mostly fall in the same second: keep its text.
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  thread_local char cached[19];
  // The initial cached_second is far below any second that int64 nanoseconds can reach, so a
  // thread's first call always fills the cache.
  if (seconds != cached_second) {
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
    put_date(cached, days);
    cached[10] = 'T';
    put_digits(cached + 11, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    cached[13] = ':';
    put_digits(cached + 14, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    cached[16] = ':';
    put_digits(cached + 17, static_cast<std::uint64_t>(second_of_day % 60), 2);
    cached_second = seconds;
  }
  std::memcpy(out, cached, sizeof cached);
  out[19] = '.';
  // Three independent digit pairs instead of a six-step division chain.
  const auto fraction = static_cast<unsigned>(micros);
  // For example, 123456 splits into 12, 34 and 56.
  put_pair(out + 20, fraction / 10000);
  put_pair(out + 22, fraction / 100 % 100);
  put_pair(out + 24, fraction % 100);
  out[26] = 'Z';
  return out + kRfc3339MicrosLength;
}

void append_rfc3339_micros(std::string& out, std::int64_t unix_nanos) {
  char text[kRfc3339MicrosLength];
  write_rfc3339_micros(text, unix_nanos);
  out.append(text, sizeof text);
}

}  // namespace platform::log
