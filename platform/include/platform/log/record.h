#pragma once
// One log record as layers see it. Every text is borrowed from the emitting
// call and valid only during dispatch: a layer that keeps a record copies it.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/log/level.h"

namespace platform::log {

// An extra structured value, written after the message as name=value.
struct Field {
  std::string_view name;
  std::string_view value;
};

struct Record {
  Level level = Level::info;
  // What filters select on: a log name ("common", "audit") or a module-like
  // path ("yorv_sdk::auth").
  std::string_view target;
  // Where the record comes from in the code, e.g.
  // "yorvnativeclient_core::read_stream"; informational only.
  std::string_view module_path;
  // Already formatted.
  std::string_view message;
  std::span<const Field> fields;
  // UTC time of emission, nanoseconds since the Unix epoch.
  std::int64_t unix_nanos = 0;
  // Operating-system id of the emitting thread.
  std::uint64_t thread_id = 0;
  // Source position; empty file and line 0 when unknown.
  std::string_view file;
  std::uint32_t line = 0;
};

// Nanoseconds since the Unix epoch, from the system clock.
std::int64_t now_unix_nanos() noexcept;

// Operating-system id of the calling thread (cached per thread).
std::uint64_t current_thread_id() noexcept;

}  // namespace platform::log
