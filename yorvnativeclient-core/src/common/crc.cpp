/*
 * Joins two CRC-64 values through the platform codec; `len2` is the byte length behind `crc2`.
 */
#include "yorvnativeclient_core/common/crc.h"

#include "platform/codec/crc.h"

namespace yorvnativeclient_core::common {

std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept {
  return platform::crc64_combine(crc1, crc2, len2);
}

}  // namespace yorvnativeclient_core::common
