/*
 * Passes log bytes to an inner sink one caller at a time, or writes them to a descriptor until
 * none are left or a write fails.
 */
#include "platform/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::log {

Result<void> LockedSink::write_all(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  return inner_->write_all(bytes);
}

Result<void> FdSink::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved first, since building the message may change errno.
      const int error = errno;
      return make_error(
          Errc::io, std::string("write to log descriptor failed: ") + std::strerror(error), error);
    }
    if (written == 0) return make_error(Errc::io, "write to log descriptor wrote nothing");
    // After a short write, say 60 of 100 bytes, the next round sends the last 40.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform::log
