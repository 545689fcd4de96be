#pragma once
// What a test can see of a named pipe that code under test reads: whether
// this process has it open, and whether what was written has been taken.
#include <sys/ioctl.h>

#include <filesystem>
#include <string>

namespace yorvnativeclient_core::testing {

// Descriptors of this process open on `path`.
inline int opened_on(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// Bytes in the pipe of `fd` (either end) that no reader has taken yet.
inline int unread(int fd) {
  int count = -1;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

}  // namespace yorvnativeclient_core::testing
