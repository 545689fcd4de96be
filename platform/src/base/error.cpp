/*
 * Turns an error code into a fixed name; the results are string literals, so callers may keep the
 * pointer and must not free it.
 */
#include "platform/base/error.h"

namespace platform {

const char* errc_name(Errc code) noexcept {
  switch (code) {
    case Errc::invalid_argument: return "invalid_argument";
    case Errc::cancelled: return "cancelled";
    case Errc::closed: return "closed";
    case Errc::timed_out: return "timed_out";
    case Errc::would_deadlock: return "would_deadlock";
    case Errc::task_failed: return "task_failed";
    case Errc::io: return "io";
    case Errc::parse: return "parse";
    case Errc::http: return "http";
    case Errc::unavailable: return "unavailable";
  }
  // Reached only by a value that matches no case above.
  return "unknown";
}

}  // namespace platform
