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

}  // namespace

uni_client::ChunkSequence part_body(std::vector<common::PoolBuffer> buffers,
                                    const common::BufferPool& pool, std::int64_t& length) {
  uni_client::ChunkSequence chunks;
  chunks.reserve(buffers.size());
  length = 0;
  for (auto& buffer : buffers) {
    auto storage = std::make_shared<PooledStorage>(pool, std::move(buffer));
    const std::span<const std::uint8_t> data = storage->buffer.bytes.span();
    length += static_cast<std::int64_t>(data.size());
    const std::size_t capacity = storage->buffer.bytes.capacity();
    chunks.push_back(platform::Bytes::from_owner(std::move(storage), data, capacity));
  }
  return chunks;
}

}  // namespace yorvnativeclient_core::write_stream
