/*
 * Turns the pieces of a staged part into the chunks of a request body, handing over ownership by
 * move. A chunk's shared storage keeps the pooled buffer or the quota reservation until its last
 * view goes, so neither is given back while a request still reads the bytes. The pieces are spent
 * afterwards, and their total size is left in length.
 */
#include "yorvnativeclient_core/write/part_body.h"

#include <memory>

namespace yorvnativeclient_core::write_stream {
namespace {

// Gives its buffer back to the pool when the last view of it goes.
struct PooledStorage {
  PooledStorage(common::BufferPool owner, common::PoolBuffer held)
      : pool(std::move(owner)), buffer(std::move(held)) {}
  PooledStorage(const PooledStorage&) = delete;
  PooledStorage& operator=(const PooledStorage&) = delete;
  common::BufferPool pool;
  common::PoolBuffer buffer;
  ~PooledStorage() { pool.deallocate(std::move(buffer)); }
};

// Gives a kept piece's reservation back when the last view of it goes.
struct KeptStorage {
  KeptStorage(platform::Bytes held, QuotaReservation counted)
      : bytes(std::move(held)), reservation(std::move(counted)) {}
  platform::Bytes bytes;
  QuotaReservation reservation;
};

}  // namespace

uni_client::ChunkSequence part_body(std::vector<store::PartPiece> pieces,
                                    const common::BufferPool& pool, std::int64_t& length) {
  uni_client::ChunkSequence chunks;
  chunks.reserve(pieces.size());
  length = 0;
  for (auto& piece : pieces) {
    length += static_cast<std::int64_t>(piece.size());
    if (piece.kept) {
      // Without a reservation there is nothing to give back, so the bytes need no storage around
      // them.
      if (!piece.buffer.reservation.holds()) {
        chunks.push_back(std::move(*piece.kept));
        continue;
      }
      auto storage = std::make_shared<KeptStorage>(std::move(*piece.kept),
                                                   std::move(piece.buffer.reservation));
      // The view is taken before the storage is moved into the chunk: the pointer is null after
      // that.
      const std::span<const std::uint8_t> data = storage->bytes.span();
      chunks.push_back(platform::Bytes::from_owner(std::move(storage), data, data.size()));
      continue;
    }
    auto storage = std::make_shared<PooledStorage>(pool, std::move(piece.buffer));
    const std::span<const std::uint8_t> data = storage->buffer.bytes.span();
    const std::size_t capacity = storage->buffer.bytes.capacity();
    chunks.push_back(platform::Bytes::from_owner(std::move(storage), data, capacity));
  }
  return chunks;
}

}  // namespace yorvnativeclient_core::write_stream
