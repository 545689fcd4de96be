/*
 * Turns block headers into the fixed big-endian layout of the cache's files and back, and decides
 * whether a block read from disk may be used. BlockHeader::make fills in a header and seals it
 * with a checksum, and serialize writes it with the bucket, key and etag reduced to CRC-32 values.
 * On the way back deserialize_header only unpacks the bytes; validate_checksum_and_expire_at then
 * compares them with what the caller asked for, so it has to run before the block is used.
 */
#include "yorvnativeclient_core/disk/block_header.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/codec/crc.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::cache {
namespace {

// Writes the lowest byte last, whatever the byte order of the machine: 258 ends in the bytes 1, 2.
void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}

// 0 for the unset time (and for 1970-01-01T00:00:00Z itself).
std::uint64_t encode_time(const OptionalTime& time) {
  if (!time) return 0;
  return static_cast<std::uint64_t>(time->time_since_epoch().count());
}

// Undoes encode_time, with 0 as the unset time. A count before 1970 is negative and was written as
// a huge unsigned number, so it takes the branch for the latest time.
OptionalTime decode_time(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  // Values past the last time a signed count can hold never match a real
  // time: they read back as the latest one.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return platform::SystemTime(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()));
  }
  return platform::SystemTime(std::chrono::nanoseconds(static_cast<std::int64_t>(value)));
}

std::uint32_t crc32_of(std::string_view text) { return platform::crc32(0, text); }

}  // namespace

// Gives the unset time a fixed text of its own, since the text goes into both the header checksum
// and the cache's folder names.
std::string format_block_time(const OptionalTime& time) {
  if (!time) return std::string(kUnsetTimeText);
  return platform::format_rfc3339(*time, 0);
}

BlockHeader BlockHeader::make(std::uint64_t block_index, std::uint64_t start, std::string bucket,
                              std::string key, std::string etag, OptionalTime object_time,
                              std::uint32_t data_crc32, std::int64_t ttl_seconds,
                              std::uint64_t data_len) {
  BlockHeader header;
  header.block_index = block_index;
  header.start = start;
  header.bucket = std::move(bucket);
  header.key = std::move(key);
  header.etag = std::move(etag);
  header.object_time = object_time;
  header.data_crc32 = data_crc32;
  header.data_len = data_len;
  // A lifetime below one second leaves expire_at unset, and such a block does not expire.
  if (ttl_seconds >= 1) {
    // A lifetime past what a time can hold never expires.
    const auto now = platform::now_utc();
    // Whole seconds left before a signed nanosecond count overflows: at 1700000000 seconds since
    // 1970 that is 7523372036.
    const std::int64_t room =
        (std::numeric_limits<std::int64_t>::max() - now.time_since_epoch().count()) / 1000000000;
    if (ttl_seconds < room) header.expire_at = now + std::chrono::seconds(ttl_seconds);
  }
  // Comes last because the checksum covers the fields set above, expire_at among them.
  header.header_crc32 = header.calc_header_crc32();
  return header;
}

// The overrides stand in for a decoded header's key and etag, which are empty because the file
// holds only their checksums.
std::uint32_t BlockHeader::calc_header_crc32(const std::string* key_override,
                                             const std::string* etag_override) const {
  // The values are joined without separators, so index 2 and start 2097152 begin the text with
  // "22097152". Order and formatting are part of the file format: a change makes stored blocks
  // fail with a checksum mismatch.
  std::string text = fmt::format("{}{}{}{}{}{}{}", block_index, start,
                                 key_override ? *key_override : key,
                                 etag_override ? *etag_override : etag,
                                 format_block_time(object_time), format_block_time(expire_at),
                                 data_crc32);
  return crc32_of(text);
}

// The fields are packed without padding and end at byte 60. The object time starts at 28, which is
// no multiple of 8, so values are written byte by byte. The offsets must match those in
// deserialize_header.
std::array<std::uint8_t, kHeaderLength> BlockHeader::serialize() const {
  std::array<std::uint8_t, kHeaderLength> out{};
  put_u64(out.data() + 0, block_index);
  put_u64(out.data() + 8, start);
  put_u32(out.data() + 16, crc32_of(bucket));
  put_u32(out.data() + 20, crc32_of(key));
  put_u32(out.data() + 24, crc32_of(etag));
  put_u64(out.data() + 28, encode_time(object_time));
  put_u64(out.data() + 36, encode_time(expire_at));
  put_u64(out.data() + 44, data_len);
  put_u32(out.data() + 52, data_crc32);
  put_u32(out.data() + 56, header_crc32);
  return out;
}

// Checks the length alone and accepts whatever values the bytes hold.
yorv_sdk::Result<DecodedHeader> deserialize_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLength) {
    return std::unexpected(common::new_yorv_error("invalid input"));
  }
  DecodedHeader decoded;
  BlockHeader& header = decoded.header;
  header.block_index = get_u64(bytes.data() + 0);
  header.start = get_u64(bytes.data() + 8);
  decoded.bucket_crc32 = get_u32(bytes.data() + 16);
  decoded.key_crc32 = get_u32(bytes.data() + 20);
  decoded.etag_crc32 = get_u32(bytes.data() + 24);
  header.object_time = decode_time(get_u64(bytes.data() + 28));
  header.expire_at = decode_time(get_u64(bytes.data() + 36));
  header.data_len = get_u64(bytes.data() + 44);
  header.data_crc32 = get_u32(bytes.data() + 52);
  header.header_crc32 = get_u32(bytes.data() + 56);
  return decoded;
}

// Returns the data's CRC-32 when the block may be used. The cheap comparisons come first and the
// pass over the whole data last.
yorv_sdk::Result<std::uint32_t> validate_checksum_and_expire_at(
    const DecodedHeader& decoded, std::uint64_t block_index, std::uint64_t start,
    const std::string& bucket, const std::string& key, const std::string& etag,
    const OptionalTime& object_time, std::span<const std::uint8_t> data) {
  const BlockHeader& header = decoded.header;
  if (header.block_index != block_index || header.start != start ||
      decoded.bucket_crc32 != crc32_of(bucket) || decoded.key_crc32 != crc32_of(key) ||
      decoded.etag_crc32 != crc32_of(etag) || header.object_time != object_time) {
    return std::unexpected(common::new_yorv_error("field mismatch"));
  }
  // Checked before expire_at and data_crc32 are relied on, as both are covered by this checksum.
  if (header.calc_header_crc32(&key, &etag) != header.header_crc32) {
    return std::unexpected(common::new_yorv_error("checksum mismatch"));
  }
  // A block is still good at the exact instant of its expiry.
  if (header.expire_at && platform::now_utc() > *header.expire_at) {
    return std::unexpected(common::new_yorv_error("cache expired"));
  }
  if (data.size() != header.data_len) {
    return std::unexpected(common::new_yorv_error("data len mismatch"));
  }
  const std::uint32_t crc = platform::crc32(0, data);
  if (crc != header.data_crc32) {
    return std::unexpected(common::new_yorv_error("checksum mismatch"));
  }
  return crc;
}

}  // namespace yorvnativeclient_core::cache
