#pragma once
// Layout of one log line.
//
// Columns, separated by single spaces, each present as the format says:
//   time   2025-03-01T10:00:00.123456Z (UTC, microseconds)
//   level  ERROR / " WARN" / " INFO" / DEBUG / TRACE, right-aligned to 5
//   thread ThreadId(1234)                       (with_thread_id)
//   target "common:"
//   module "yorvnativeclient_core::read_stream:" (with_module_path, when set)
//   source "42:" or "src/read_stream.cpp:42:"   (source, when the record has it)
//   message, then " name=value" per field; the line ends with "\n".
// With ANSI colours the level is coloured and the target dimmed.
#include <string>

#include "platform/log/record.h"

namespace platform::log {

enum class SourcePosition {
  none,
  line,           // "42:"
  file_and_line,  // "src/read_stream.cpp:42:"
};

enum class ColorMode {
  never,
  always,
  // Colours unless the environment variable NO_COLOR is set to a non-empty
  // value (read once, when resolve_colors is called).
  unless_no_color,
};

// True when lines should carry ANSI colour codes under this mode.
bool resolve_colors(ColorMode mode);

struct LineFormat {
  bool with_thread_id = false;
  bool with_module_path = false;
  SourcePosition source = SourcePosition::none;
  bool ansi_colors = false;

  // time level target: message
  static LineFormat plain() { return {}; }
  // time level thread target: line: message
  static LineFormat single_log() {
    return {.with_thread_id = true, .source = SourcePosition::line};
  }
  // time level target: file:line: message
  static LineFormat multi_log() { return {.source = SourcePosition::file_and_line}; }
};

// Appends one formatted line, newline included, to `out`.
void append_line(std::string& out, const Record& record, const LineFormat& format);

// The same into a fresh string (for tests and one-off use).
std::string format_line(const Record& record, const LineFormat& format);

}  // namespace platform::log
