/*
 * Converts between UTC instants, held as signed nanoseconds from the Unix epoch, and their text
 * forms, and reads the system and steady clocks. Formatting splits an instant with to_civil, fills
 * a stack buffer through the put_ helpers and appends it to the caller's string. Parsing runs the
 * other way: a Scanner walks the text, the parser fills a Fields, and assemble checks the ranges
 * and builds the instant. The first failure ends a parse, and its reason is wrapped with the
 * format's name and a quoted excerpt of the input.
 */
#include "platform/text/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "platform/text/utf8.h"

namespace platform {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Indexed by weekday with Sunday at 0, the same numbering as c_encoding(); both formatting and
// parsing depend on this order.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds towards minus infinity, where / rounds towards zero: -1 / 86,400 gives 0 with remainder
// -1, and the step down makes it -1. Instants before 1970 need this to land in the right day. b
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The calendar fields of an instant. Computed with plain integers so that
// instants near the ends of SystemTime's range do not overflow.
struct Civil {
  int year;
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned weekday;  // 0 = Sunday
  unsigned hour;
  unsigned minute;
  unsigned second;
  std::uint32_t nanos;
};

Civil to_civil(SystemTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  // The fraction from the remainder: secs * kNanosPerSecond would pass
  // below the smallest int64 in the first second of the range.
  std::int64_t nanos = ns % kNanosPerSecond;
  // One nanosecond before the epoch leaves remainder -1, which becomes 999,999,999; floor_div
  // below gives second -1 to match, so the instant reads 1969-12-31 23:59:59.999999999.
  if (nanos < 0) nanos += kNanosPerSecond;
  const std::int64_t secs = floor_div(ns, kNanosPerSecond);
  const std::int64_t day_count = floor_div(secs, kSecondsPerDay);
  const auto second_of_day = static_cast<unsigned>(secs - day_count * kSecondsPerDay);
  const std::chrono::sys_days date{days{day_count}};
  const std::chrono::year_month_day ymd{date};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               std::chrono::weekday{date}.c_encoding(),
               second_of_day / 3600,
               second_of_day / 60 % 60,
               second_of_day % 60,
               static_cast<std::uint32_t>(nanos)};
}

// Writes value as exactly `width` decimal digits (SystemTime's years are
// always four digits, so nothing here needs a sign).
char* put_digits(char* p, unsigned value, int width) {
  // Fills from the right, so short values get leading zeros: 7 at width 2 gives "07". Digits
  // beyond the width would be dropped from the left.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

char* put_text(char* p, std::string_view text) {
  return std::copy(text.begin(), text.end(), p);
}

char* put_date(char* p, const Civil& c, bool dashes) {
  p = put_digits(p, static_cast<unsigned>(c.year), 4);
  if (dashes) *p++ = '-';
  p = put_digits(p, c.month, 2);
  if (dashes) *p++ = '-';
  return put_digits(p, c.day, 2);
}

char* put_clock(char* p, const Civil& c, bool colons) {
  p = put_digits(p, c.hour, 2);
  if (colons) *p++ = ':';
  p = put_digits(p, c.minute, 2);
  if (colons) *p++ = ':';
  return put_digits(p, c.second, 2);
}

using Buffer = std::array<char, 40>;

std::string formatted(void (*append)(std::string&, SystemTime), SystemTime t) {
  std::string out;
  append(out, t);
  return out;
}

// ---- parsing ---------------------------------------------------------------

// Keeps error messages bounded when a header carries something huge, and
// valid UTF-8 whatever its bytes.
std::string quoted_input(std::string_view text) {
  constexpr std::size_t kMaxShown = 100;
  std::string out = "\"";
  append_excerpt(out, text, kMaxShown);
  out += '"';
  return out;
}

std::unexpected<Error> parse_failure(std::string_view format, std::string_view text,
                                     std::string_view reason) {
  return make_error(Errc::parse,
                    fmt::format("invalid {} date-time {}: {}", format, quoted_input(text), reason));
}

// These helpers know ASCII only and ignore the locale; the cctype functions would also need a cast
// for bytes above 0x7F, which may be negative as char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// The fields of a date-time as written, before validation.
struct Fields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

// Validates the fields and turns them into an instant; a reason on failure.
std::expected<SystemTime, std::string_view> assemble(const Fields& f) {
  // Checked first because std::chrono::year holds no more than this range, while the RFC 2822
  // parser can pass up to nine digits.
  if (f.year < -32767 || f.year > 32767) return std::unexpected("date out of the supported range");
  if (f.month < 1 || f.month > 12) return std::unexpected("month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{f.month},
                                        std::chrono::day{f.day}};
  // Catches what a plain range misses, such as 29 February outside a leap year. Without it
  // sys_days would roll 30 February over into March.
  if (!ymd.ok()) return std::unexpected("day out of range for the month");
  if (f.hour > 23) return std::unexpected("hour out of range");
  if (f.minute > 59) return std::unexpected("minute out of range");
  if (f.second > 60) return std::unexpected("second out of range");

  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The offset is east of UTC, so subtracting it gives UTC: 12:00 at +02:00 (7,200 seconds)
  // becomes 10:00. The seconds field is left out until the leap second test below.
  std::int64_t secs = day_count * kSecondsPerDay + f.hour * 3600 + f.minute * 60 - f.offset_seconds;
  std::int64_t nanos = f.nanos;
  // secs still stops at the minute, so 23:59 UTC is 86,340 seconds into its day whatever the
  // written offset: 00:59:60+01:00 passes too. The instant has no place for second 60, so it
  // becomes the last nanosecond of 23:59:59.
  if (f.second == 60) {
    // A leap second is inserted after 23:59:59 UTC only.
    if (secs - floor_div(secs, kSecondsPerDay) * kSecondsPerDay != kSecondsPerDay - 60) {
      return std::unexpected("leap second outside 23:59 UTC");
    }
    secs += 59;
    nanos = kNanosPerSecond - 1;
  } else {
    secs += f.second;
  }
  // Before the epoch, one second is borrowed for the fraction, so that the
  // first second of the range is reached without passing the smallest
  // int64 on the way.
  const bool borrow = secs < 0 && nanos > 0;
  std::int64_t total = 0;
  // For half a second before the epoch, secs is -1 and nanos 500,000,000; the borrow turns that
  // into 0 seconds minus 500,000,000 ns. The checked builtins report a date outside the signed
  // 64-bit nanosecond range instead of wrapping.
  if (__builtin_mul_overflow(borrow ? secs + 1 : secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, borrow ? nanos - kNanosPerSecond : nanos, &total)) {
    return std::unexpected("date out of the supported range");
  }
  return SystemTime{nanoseconds{total}};
}

// A cursor over the input with the small readers both grammars need.
class Scanner {
 public:
  // Holds a view, so the text must outlive the scanner. Readers move pos_ forward and never back;
  // a failed digits() or skip_cfws() may already have moved it, so the parsers stop on failure.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    // peek() returns NUL at the end, so the at_end() test keeps a NUL argument from matching there
    // and pushing pos_ past the input.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  bool accept_any_of(std::string_view set) {
    if (at_end() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Reads between min and max digits (more digits than max fail).
  std::optional<unsigned> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t start = pos_;
    unsigned value = 0;
    while (!at_end() && is_digit(text_[pos_])) {
      // Fails on the digit after the last allowed one, so with max 2 "123" is refused rather than
      // read as 12 with 3 left over. The parsers pass at most 9, which keeps value within 32 bits.
      if (pos_ - start == max) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ - start < min) return std::nullopt;
    if (count != nullptr) *count = pos_ - start;
    return value;
  }
  std::string_view letters() {
    std::size_t start = pos_;
    while (!at_end() && is_alpha(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Skips white space (folded or not) and comments, which may nest and
  // hold quoted pairs; false for an unterminated comment.
  bool skip_cfws() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        int depth = 0;
        // The first pass consumes the opening bracket, so depth is 1 before the loop test. For
        // "(a(b)c)" depth goes 1, 2, 1, 0. A counter instead of recursion means deep nesting costs
        // no stack.
        do {
          if (at_end()) return false;
          c = text_[pos_++];
          // The character after a backslash is skipped unread, so an escaped bracket does not
          // change the depth.
          if (c == '\\') {
            if (at_end()) return false;
            ++pos_;
          } else if (c == '(') {
            ++depth;
          } else if (c == ')') {
            --depth;
          }
        } while (depth > 0);
      } else {
        break;
      }
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<unsigned> month_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (equals_ignore_case(name, kMonthNames[i])) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

std::optional<unsigned> weekday_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDayNames.size(); ++i) {
    if (equals_ignore_case(name, kDayNames[i])) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// Offset east of UTC in seconds for a named zone.
std::optional<int> zone_from_name(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Zone, 12> kZones = {{{"UT", 0},
                                                   {"GMT", 0},
                                                   {"UTC", 0},
                                                   {"Z", 0},
                                                   {"EST", -5},
                                                   {"EDT", -4},
                                                   {"CST", -6},
                                                   {"CDT", -5},
                                                   {"MST", -7},
                                                   {"MDT", -6},
                                                   {"PST", -8},
                                                   {"PDT", -7}}};
  for (const Zone& zone : kZones) {
    if (equals_ignore_case(name, zone.name)) return zone.hours * 3600;
  }
  // Military zones other than Z carry no trustworthy offset ("J" is none).
  if (name.size() == 1 && to_lower(name[0]) != 'j') return 0;
  return std::nullopt;
}

}  // namespace

SystemTime now_utc() noexcept {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::int64_t unix_millis() noexcept { return to_unix_millis(now_utc()); }

std::int64_t unix_nanos() noexcept { return now_utc().time_since_epoch().count(); }

std::int64_t to_unix_millis(SystemTime t) noexcept {
  // Floors instead of truncating: one nanosecond before the epoch is millisecond -1, where
  // duration_cast would give 0 and merge both sides of the epoch.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

MonotonicTime monotonic_now() noexcept { return std::chrono::steady_clock::now(); }

// Uses the steady clock, so changes to the system time do not affect the result; start must come
// from the same clock.
std::chrono::nanoseconds elapsed_since(MonotonicTime start) noexcept {
  return std::chrono::duration_cast<nanoseconds>(monotonic_now() - start);
}

void append_rfc1123(std::string& out, SystemTime t) {
  const Civil c = to_civil(t);
  // The result is 29 characters, such as "Thu, 01 Jan 1970 00:00:00 GMT". The put_ helpers are not
  // told the buffer's size, so a longer layout must still fit its 40 characters.
  Buffer buf;
  char* p = put_text(buf.data(), kDayNames[c.weekday]);
  p = put_text(p, ", ");
  p = put_digits(p, c.day, 2);
  *p++ = ' ';
  p = put_text(p, kMonthNames[c.month - 1]);
  *p++ = ' ';
  p = put_digits(p, static_cast<unsigned>(c.year), 4);
  *p++ = ' ';
  p = put_clock(p, c, true);
  p = put_text(p, " GMT");
  out.append(buf.data(), p);
}

void append_rfc3339(std::string& out, SystemTime t, int fractional_digits) {
  const Civil c = to_civil(t);
  // Values outside 0..9 are pulled in rather than refused; 0 leaves out the dot as well. Nine
  // digits give the longest form, 30 characters, so Buffer has room.
  const int digits = std::clamp(fractional_digits, 0, 9);
  Buffer buf;
  char* p = put_date(buf.data(), c, true);
  *p++ = 'T';
  p = put_clock(p, c, true);
  if (digits > 0) {
    *p++ = '.';
    char nanos[9];
    // All nine digits are written and the first few copied, which cuts rather than rounds:
    // 999,999,999 with 3 digits gives .999. Rounding up could carry into the seconds, which are
    // already written.
    put_digits(nanos, c.nanos, 9);
    p = std::copy(nanos, nanos + digits, p);
  }
  *p++ = 'Z';
  out.append(buf.data(), p);
}

void append_basic_datetime(std::string& out, SystemTime t) {
  const Civil c = to_civil(t);
  Buffer buf;
  // No separators: 2024-01-02 03:04:05 becomes 20240102T030405Z. Fractions of a second are
  // dropped.
  char* p = put_date(buf.data(), c, false);
  *p++ = 'T';
  p = put_clock(p, c, false);
  *p++ = 'Z';
  out.append(buf.data(), p);
}

void append_basic_date(std::string& out, SystemTime t) {
  Buffer buf;
  out.append(buf.data(), put_date(buf.data(), to_civil(t), false));
}

void append_date(std::string& out, SystemTime t) {
  Buffer buf;
  out.append(buf.data(), put_date(buf.data(), to_civil(t), true));
}

std::string format_rfc1123(SystemTime t) { return formatted(append_rfc1123, t); }

std::string format_rfc3339(SystemTime t, int fractional_digits) {
  std::string out;
  append_rfc3339(out, t, fractional_digits);
  return out;
}

std::string format_basic_datetime(SystemTime t) { return formatted(append_basic_datetime, t); }
std::string format_basic_date(SystemTime t) { return formatted(append_basic_date, t); }
std::string format_date(SystemTime t) { return formatted(append_date, t); }

Result<SystemTime> parse_rfc3339(std::string_view text) {
  constexpr std::string_view kFormat = "RFC 3339";
  auto fail = [&](std::string_view reason) { return parse_failure(kFormat, text, reason); };
  Scanner in(text);
  Fields f;

  auto year = in.digits(4, 4);
  if (!year) return fail("expected a four-digit year");
  f.year = static_cast<int>(*year);
  if (!in.accept('-')) return fail("expected '-' after the year");
  auto month = in.digits(2, 2);
  if (!month) return fail("expected a two-digit month");
  if (!in.accept('-')) return fail("expected '-' after the month");
  auto day = in.digits(2, 2);
  if (!day) return fail("expected a two-digit day");
  if (!in.accept_any_of("Tt ")) return fail("expected 'T' between date and time");
  auto hour = in.digits(2, 2);
  if (!hour) return fail("expected a two-digit hour");
  if (!in.accept(':')) return fail("expected ':' after the hour");
  auto minute = in.digits(2, 2);
  if (!minute) return fail("expected a two-digit minute");
  if (!in.accept(':')) return fail("expected ':' after the minute");
  auto second = in.digits(2, 2);
  if (!second) return fail("expected a two-digit second");
  // So far only the shape has been checked; assemble checks the ranges, so hour 25 gets this far
  // and fails there.
  f.month = *month;
  f.day = *day;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;

  if (in.accept('.')) {
    std::size_t count = 0;
    // The first digit is worth 100,000,000 ns and the next a tenth of that: .25 gives 200,000,000
    // + 50,000,000. After nine digits scale reaches 0, so further digits are accepted but add
    // nothing, which also keeps nanos below one second.
    std::uint32_t scale = 100'000'000;
    while (is_digit(in.peek())) {
      f.nanos += static_cast<std::uint32_t>(in.peek() - '0') * scale;
      scale /= 10;
      in.accept(in.peek());
      ++count;
    }
    if (count == 0) return fail("expected digits after '.'");
  }

  if (in.accept_any_of("Zz")) {
    f.offset_seconds = 0;
  } else if (char sign = in.peek(); sign == '+' || sign == '-') {
    in.accept(sign);
    auto offset_hour = in.digits(2, 2);
    if (!offset_hour || !in.accept(':')) return fail("expected an offset of the form +hh:mm");
    auto offset_minute = in.digits(2, 2);
    if (!offset_minute) return fail("expected an offset of the form +hh:mm");
    // assemble does not check the offset's range, so it has to be done here.
    if (*offset_hour > 23 || *offset_minute > 59) return fail("offset out of range");
    const int offset = static_cast<int>(*offset_hour * 3600 + *offset_minute * 60);
    f.offset_seconds = sign == '-' ? -offset : offset;
  } else {
    return fail("expected 'Z' or a numeric offset");
  }
  if (!in.at_end()) return fail("unexpected text after the offset");

  auto instant = assemble(f);
  if (!instant) return fail(instant.error());
  return *instant;
}

Result<SystemTime> parse_rfc2822(std::string_view text) {
  constexpr std::string_view kFormat = "RFC 2822";
  auto fail = [&](std::string_view reason) { return parse_failure(kFormat, text, reason); };
  Scanner in(text);
  Fields f;
  auto skip = [&] { return in.skip_cfws(); };

  if (!skip()) return fail("unterminated comment");
  // The day name is optional. It can only be compared with the date once the other fields are
  // read, so it is kept until the end.
  std::optional<unsigned> weekday;
  if (is_alpha(in.peek())) {
    weekday = weekday_from_name(in.letters());
    if (!weekday) return fail("unknown day name");
    if (!skip()) return fail("unterminated comment");
    if (!in.accept(',')) return fail("expected ',' after the day name");
    if (!skip()) return fail("unterminated comment");
  }

  auto day = in.digits(1, 2);
  if (!day) return fail("expected a one- or two-digit day");
  f.day = *day;
  // The skip also succeeds when there is nothing to skip, so white space between day, month and
  // year is not required: "1Jan2024" reads like "1 Jan 2024".
  if (!skip()) return fail("unterminated comment");
  auto month = month_from_name(in.letters());
  if (!month) return fail("unknown month name");
  f.month = *month;
  if (!skip()) return fail("unterminated comment");

  std::size_t year_digits = 0;
  auto year = in.digits(2, 9, &year_digits);
  if (!year) return fail("expected a year of two or more digits");
  f.year = static_cast<int>(*year);
  // Short years: 49 becomes 2049, 50 becomes 1950, and three digits such as 124 become 2024. The
  // digit count decides, not the value, so 0049 stays year 49, which assemble then refuses as out
  // of range.
  if (year_digits == 2) {
    f.year += f.year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    f.year += 1900;
  }
  if (!skip()) return fail("unterminated comment");

  auto hour = in.digits(2, 2);
  if (!hour) return fail("expected a two-digit hour");
  if (!skip()) return fail("unterminated comment");
  if (!in.accept(':')) return fail("expected ':' after the hour");
  if (!skip()) return fail("unterminated comment");
  auto minute = in.digits(2, 2);
  if (!minute) return fail("expected a two-digit minute");
  f.hour = *hour;
  f.minute = *minute;
  if (!skip()) return fail("unterminated comment");
  if (in.accept(':')) {
    if (!skip()) return fail("unterminated comment");
    auto second = in.digits(2, 2);
    if (!second) return fail("expected a two-digit second");
    f.second = *second;
    if (!skip()) return fail("unterminated comment");
  }

  if (char sign = in.peek(); sign == '+' || sign == '-') {
    in.accept(sign);
    auto hhmm = in.digits(4, 4);
    if (!hhmm) return fail("expected a zone of the form +hhmm");
    // The four digits are read as one number and split: +0530 is 530, so 5 hours and 30 minutes,
    // or 19,800 seconds.
    if (*hhmm / 100 > 23 || *hhmm % 100 > 59) return fail("zone offset out of range");
    const int offset = static_cast<int>(*hhmm / 100 * 3600 + *hhmm % 100 * 60);
    f.offset_seconds = sign == '-' ? -offset : offset;
  } else if (is_alpha(sign)) {
    auto zone = zone_from_name(in.letters());
    if (!zone) return fail("unknown zone");
    f.offset_seconds = *zone;
  } else {
    return fail("expected a zone");
  }
  if (!skip()) return fail("unterminated comment");
  if (!in.at_end()) return fail("unexpected text after the zone");

  auto instant = assemble(f);
  if (!instant) return fail(instant.error());
  if (weekday) {
    // Compares with the date as written, not the UTC instant, which may fall on another day: Mon,
    // 1 Jan 2024 00:30 +0200 is still Sunday in UTC. assemble has already accepted the date, so
    // sys_days gets a valid one.
    const std::chrono::year_month_day written{std::chrono::year{f.year},
                                              std::chrono::month{f.month}, std::chrono::day{f.day}};
    if (std::chrono::weekday{std::chrono::sys_days{written}}.c_encoding() != *weekday) {
      return fail("day name does not match the date");
    }
  }
  return *instant;
}

}  // namespace platform
