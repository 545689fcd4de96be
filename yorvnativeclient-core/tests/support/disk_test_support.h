#pragma once
// Helpers of the disk store tests.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <span>
#include <string>

namespace yorvnativeclient_core::store::disk_testing {

// The bytes of a text, as the store takes them.
inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A full disk for as long as it lives: the process may create files but
// not grow one past `bytes` (a write that would fails with EFBIG, the
// signal for it ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  bool active() const noexcept { return active_; }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
  bool active_ = false;
};

}  // namespace yorvnativeclient_core::store::disk_testing
