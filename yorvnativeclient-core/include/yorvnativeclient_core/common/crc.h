#pragma once
// CRC-64 as the service reports it ("x-yorv-hash-crc64ecma"): ECMA-182,
// reflected, initial value and final XOR all ones (the CRC-64/XZ kind).
#include <cstdint>

namespace yorvnativeclient_core::common {

// The CRC-64 of a range followed by a second one, from the first's CRC, the
// second's CRC and the second's length in bytes. With len2 = 0 it is crc1.
// Logarithmic in len2, no allocation.
std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept;

}  // namespace yorvnativeclient_core::common
