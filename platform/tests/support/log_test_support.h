#pragma once
// Constants of the log tests, whose instants count nanoseconds.
#include <cstdint>

namespace platform::log::log_testing {

inline constexpr std::int64_t kSecond = 1'000'000'000;

}  // namespace platform::log::log_testing
