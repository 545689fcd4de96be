#pragma once
// The timestamp column of log lines.
//
// platform/time.h formats the same text (format_rfc3339 with 6 digits);
// this one exists for the per-record path: it writes through a raw pointer
// into a line sized up front, and keeps the text of the current second per
// thread, so a timestamp costs a copy and three digit pairs.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::log {

// Appends "YYYY-MM-DDTHH:MM:SS.ffffffZ" (RFC 3339, UTC, microseconds,
// truncated) for a time in nanoseconds since the Unix epoch. Times before
// the epoch are formatted correctly too (fractions count forward from the
// whole second below).
void append_rfc3339_micros(std::string& out, std::int64_t unix_nanos);

// The same text written to out[0..27); returns out + 27.
inline constexpr std::size_t kRfc3339MicrosLength = 27;
char* write_rfc3339_micros(char* out, std::int64_t unix_nanos);

}  // namespace platform::log
