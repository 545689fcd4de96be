#pragma once
// Severity levels of log records and of filters.
//
// The numeric order is the verbosity order: a filter at level L passes every
// record whose level is L or more severe, i.e. whose value is <= L. `off`
// is only meaningful for filters; no record is ever emitted at `off`.
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace platform::log {

enum class Level : std::uint8_t {
  off = 0,
  error = 1,
  warn = 2,
  info = 3,
  debug = 4,
  trace = 5,
};

// True when a filter set to `filter` lets a record of `record` through.
constexpr bool passes(Level record, Level filter) noexcept {
  return record != Level::off &&
         static_cast<std::uint8_t>(record) <= static_cast<std::uint8_t>(filter);
}

// The more verbose of two filter levels.
constexpr Level more_verbose(Level a, Level b) noexcept {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

// Upper-case name as written in log lines: "ERROR", "WARN", ..., "OFF".
std::string_view level_name(Level level) noexcept;

// Parses "error", "warn", "info", "debug", "trace" or "off", ignoring ASCII
// case and surrounding blanks. Anything else is an Errc::parse error.
Result<Level> parse_level(std::string_view text);

}  // namespace platform::log
