#pragma once
// What the copy job's files share: the module path of its log records and
// the whole milliseconds of its request costs.
#include <chrono>
#include <cstdint>

namespace yorvnativeclient_core::rename_handler {

inline constexpr const char* kModule = "yorvnativeclient_core::rename_handler";

// Whole milliseconds on the monotonic clock since `start`, the remainder
// dropped.
inline std::int64_t whole_millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace yorvnativeclient_core::rename_handler
