#pragma once
// The file of one cached block: an 8-byte big-endian header length (always
// 60), the 60-byte header, then the block's data. The header binds the file
// to one block of one object version through CRC-32 values of the bucket,
// key and etag, carries the data's length and CRC-32 and an expiry, and is
// sealed by a CRC-32 of its own text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/text/time.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::cache {

inline constexpr std::size_t kHeaderLength = 60;
// The header length field and the header.
inline constexpr std::size_t kBlockFileOverhead = 8 + kHeaderLength;
// The earliest time the format names; written as 0. Times are kept as
// absent for it.
inline constexpr std::string_view kUnsetTimeText = "-262143-01-01T00:00:00Z";

using OptionalTime = std::optional<platform::SystemTime>;

struct BlockHeader {
  std::string bucket;  // empty in a header read from a file
  std::string key;
  std::string etag;
  std::uint64_t block_index = 0;
  std::uint64_t start = 0;
  std::uint64_t data_len = 0;
  OptionalTime object_time;  // absent: the unset time
  OptionalTime expire_at;    // absent: never expires
  std::uint32_t data_crc32 = 0;
  std::uint32_t header_crc32 = 0;

  // The header of a block about to be stored; a ttl below 1 never expires.
  static BlockHeader make(std::uint64_t block_index, std::uint64_t start, std::string bucket,
                          std::string key, std::string etag, OptionalTime object_time,
                          std::uint32_t data_crc32, std::int64_t ttl_seconds,
                          std::uint64_t data_len);

  std::array<std::uint8_t, kHeaderLength> serialize() const;

  // The CRC-32 of the header's text, with `key` and `etag` in place of the
  // header's own when given.
  std::uint32_t calc_header_crc32(const std::string* key = nullptr,
                                  const std::string* etag = nullptr) const;
};

// A header read from a file, with the stored CRC-32 values of the texts.
struct DecodedHeader {
  BlockHeader header;
  std::uint32_t bucket_crc32 = 0;
  std::uint32_t key_crc32 = 0;
  std::uint32_t etag_crc32 = 0;
};

// "invalid input" for fewer than 60 bytes; only the first 60 are read.
yorv_sdk::Result<DecodedHeader> deserialize_header(std::span<const std::uint8_t> bytes);

// The checks of a block read back, in this order: "field mismatch" (index,
// start, the three text CRC-32 values, object time), "checksum mismatch"
// (header), "cache expired", "data len mismatch", "checksum mismatch"
// (data). Success gives the data's CRC-32.
yorv_sdk::Result<std::uint32_t> validate_checksum_and_expire_at(
    const DecodedHeader& decoded, std::uint64_t block_index, std::uint64_t start,
    const std::string& bucket, const std::string& key, const std::string& etag,
    const OptionalTime& object_time, std::span<const std::uint8_t> data);

// What a lookup returns: the header (texts filled from the lookup's key)
// and the data.
struct Block {
  std::optional<BlockHeader> header;
  platform::Bytes data;
};

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the unset time for an absent one.
std::string format_block_time(const OptionalTime& time);

}  // namespace yorvnativeclient_core::cache
