#pragma once
// Errors as values for the platform layer.
//
// Every fallible platform call returns Result<T> = std::expected<T, Error>.
// No exception crosses a library boundary; the only exception that travels
// inside coroutines is Asio's operation_aborted, which unwinds a cancelled
// task (see cancellation.h) and is caught where the task is joined.
#include <expected>
#include <string>
#include <utility>

namespace platform {

enum class Errc {
  invalid_argument,  // the caller passed something unusable
  cancelled,         // the operation was cancelled before it completed
  closed,            // the channel, semaphore or runtime is closed
  timed_out,         // a deadline passed
  would_deadlock,    // a blocking wait was asked for on a runtime thread
  task_failed,       // a spawned task ended with an exception
  io,                // an operating-system call failed
  parse,             // malformed text (JSON, dates, URLs, numbers)
  http,              // transport-level failure of an HTTP exchange
  unavailable,       // a resource could not be created (threads, handles)
};

const char* errc_name(Errc code) noexcept;

struct Error {
  Errc code = Errc::io;
  std::string message;
  // Lower layer's own code where it has one (errno, CURLcode, ...), else 0.
  int native_code = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(Errc code, std::string message, int native_code = 0) {
  return std::unexpected<Error>(Error{code, std::move(message), native_code});
}

}  // namespace platform
