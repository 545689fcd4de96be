#pragma once
// Wall-clock and monotonic time, and the date-time texts of HTTP and JSON.
//
// All texts are UTC. Formatters write by hand into a fixed-size buffer (they
// run per request); the append_* forms add to a caller's string without any
// temporary, the others return a new string.
//
// Parsing choices:
// - parse_rfc2822 reads the RFC 2822 date grammar, which covers the HTTP form
//   "Tue, 02 Jan 2024 03:04:05 GMT": optional day name, one- or two-digit day,
//   English month abbreviations, 2-, 3- or 4-digit years (obsolete rules:
//   00-49 -> 20xx, 50-99 -> 19xx, three digits + 1900), optional seconds,
//   numeric +hhmm/-hhmm zones and the named ones (UT, GMT, UTC, Z, EST, EDT,
//   CST, CDT, MST, MDT, PST, PDT). Military letters other than Z are read as
//   UTC, as RFC 2822 asks, since their historic meaning was reversed. Names are
//   matched without regard to case; white space (folded or not) and comments
//   in parentheses may stand between the tokens. A day name that does not
//   match the date is refused: it means the text was built wrongly, and
//   picking either half would be a guess.
// - parse_rfc3339 reads "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)"; "t",
//   "z" and a space separator are accepted. An offset is required (a bare
//   local time names no instant). Fractions may have any number of digits;
//   digits past nanoseconds are dropped.
// - Both parsers accept a leap second (second 60) only where one can occur,
//   at 23:59:60 UTC, and map it to 23:59:59.999999999, the last instant
//   SystemTime can name before the next day, so that order and date are kept.
// - Dates that do not exist (February 30) are refused, and so are instants
//   that SystemTime cannot hold (before 1677-09-22 or after 2262-04-11).
// Failures are Errc::parse with a message naming the input.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonotonicTime = std::chrono::steady_clock::time_point;

SystemTime now_utc() noexcept;
// Wall-clock time since the Unix epoch.
std::int64_t unix_millis() noexcept;
std::int64_t unix_nanos() noexcept;
std::int64_t to_unix_millis(SystemTime t) noexcept;

// For measuring intervals: never jumps with the wall clock.
MonotonicTime monotonic_now() noexcept;
std::chrono::nanoseconds elapsed_since(MonotonicTime start) noexcept;

// "Tue, 02 Jan 2024 03:04:05 GMT"
std::string format_rfc1123(SystemTime t);
void append_rfc1123(std::string& out, SystemTime t);
// "2024-01-02T03:04:05.123Z" with fractional_digits (clamped to 0..9) digits
// of the second, truncated; no "." when 0.
std::string format_rfc3339(SystemTime t, int fractional_digits = 0);
void append_rfc3339(std::string& out, SystemTime t, int fractional_digits = 0);
// "20240102T030405Z"
std::string format_basic_datetime(SystemTime t);
void append_basic_datetime(std::string& out, SystemTime t);
// "20240102"
std::string format_basic_date(SystemTime t);
void append_basic_date(std::string& out, SystemTime t);
// "2024-01-02"
std::string format_date(SystemTime t);
void append_date(std::string& out, SystemTime t);

Result<SystemTime> parse_rfc2822(std::string_view text);
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace platform
