#pragma once
// Helpers of the disk store tests.
#include <cstdint>
#include <span>
#include <string>

namespace yorvnativeclient_core::store::disk_testing {

// The bytes of a text, as the store takes them.
inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace yorvnativeclient_core::store::disk_testing
