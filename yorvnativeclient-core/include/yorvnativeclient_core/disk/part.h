#pragma once
// One part of an object being written: an upload part, whose bytes the
// writer copies into pooled buffers (with a running CRC-64) or keeps as the
// caller's immutable buffers they are, or a copy part, which stands for a
// byte range of the object's existing content that the service copies
// itself.
//
// A part is owned by one task at a time and moves, never is copied. Its
// pieces carry their quota reservations: a part dropped without release()
// frees its memory and still gives its quota bytes back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"

namespace yorvnativeclient_core::store {

// Bytes first_byte..last_byte (both inclusive) of the object bucket/key in
// the version named by etag.
struct CopyPartContext {
  std::string bucket;
  std::string key;
  std::string etag;
  std::int64_t first_byte = 0;
  std::int64_t last_byte = 0;

  std::int64_t size() const noexcept { return last_byte - first_byte + 1; }
  friend bool operator==(const CopyPartContext&, const CopyPartContext&) = default;
};

// One piece of a part's bytes: a pool buffer the writer copied bytes into,
// or an immutable buffer of the caller's kept as it is (`kept`; `buffer`
// then holds no bytes, only the reservation of the kept length in the
// pool's quota, as a staged buffer's is).
struct PartPiece {
  common::PoolBuffer buffer;
  std::optional<platform::Bytes> kept;

  std::span<const std::uint8_t> span() const noexcept {
    return kept ? kept->span() : buffer.bytes.span();
  }
  std::size_t size() const noexcept { return span().size(); }
};

// Gives a piece back: a staged buffer to `pool`, a kept one's reservation
// to the quota (and the kept bytes to their owner).
void give_back(const common::BufferPool& pool, PartPiece piece);

// The written bytes of a part, in order: staged buffers have room for the
// pool's buffer size; size is the sum of the pieces' lengths. The CRC-64 is
// taken only while every piece is staged: kept bytes are digested as they
// are sent.
struct UploadPartContext {
  std::vector<PartPiece> pieces;
  common::BufferPool pool;
  std::int64_t size = 0;
  std::int64_t capacity = 0;
  std::optional<platform::Crc64> crc64_digest;
};

class Part {
 public:
  // Neither member: what is left once the store took a part's content.
  Part() = default;
  // An empty upload part of `capacity` bytes; no buffer is taken yet.
  static Part upload(common::BufferPool pool, std::int64_t capacity, bool with_crc64);
  static Part copy(CopyPartContext source);

  Part(Part&&) noexcept = default;
  Part& operator=(Part&&) noexcept = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  std::optional<CopyPartContext> copy_part_context;
  std::optional<UploadPartContext> upload_part_context;

  // A copy part's range length, else the bytes held.
  yorv_sdk::Result<std::int64_t> size() const;
  // Always for a copy part, else once size reaches capacity.
  yorv_sdk::Result<bool> is_full() const;
  // Bytes an upload part can still take (0 for a copy part).
  std::int64_t room() const noexcept {
    return upload_part_context ? upload_part_context->capacity - upload_part_context->size : 0;
  }
  // Copies the front of `data` into the last buffer (taking a new one from
  // the pool when needed, which may wait for quota; `abort` ends that
  // wait) and returns the count taken: at most one buffer's worth.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> fill(std::span<const std::uint8_t> data,
                                                       const ExtraNotifications* abort);
  // Keeps the front of `data` (up to the capacity left) as a piece of its
  // own, without copying it, once its length is reserved in the pool's
  // quota (which may wait; `abort` ends that wait); the count taken. The
  // part no longer keeps a CRC-64.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> keep(platform::Bytes data,
                                                       const ExtraNotifications* abort);
  // How much of `length` bytes a keep may take. A copied piece reserves a
  // whole buffer, a kept one its length: under a quota limit the keep is
  // cut (to nothing after a partly filled buffer) so that the part, with
  // whole buffers for the room left after it, reserves no more than the
  // whole buffers of its capacity. A quota that holds one part, as the
  // write stream requires, then always lets a part fill.
  std::int64_t keepable(std::int64_t length) const;
  // Gives every piece back, front first.
  void release();
  // The CRC-64 of the bytes held, when the part keeps one.
  std::optional<std::uint64_t> crc64() const;
};

}  // namespace yorvnativeclient_core::store
