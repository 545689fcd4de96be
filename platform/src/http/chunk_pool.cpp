/*
 * Hands out receive buffers and takes them back when their last holder lets go. acquire tries a
 * donated buffer first, then the idle list, then the heap; for the latter two, the lease's owner
 * carries a deleter that leads back to give_back. The mutex guards the idle list and the counters,
 * as leases may end on any thread.
 */
#include "http/chunk_pool.h"

#include <utility>

namespace platform::http::detail {

// The deleter of a lease's owner: back to the pool while it exists.
struct ChunkPool::Release {
  // Weak, so that outstanding leases do not keep the pool and its idle buffers alive.
  std::weak_ptr<ChunkPool> pool;

  void operator()(const void* storage) const {
    auto* buffer = static_cast<std::uint8_t*>(const_cast<void*>(storage));
    if (auto alive = pool.lock()) {
      alive->give_back(buffer);
    } else {
      delete[] buffer;
    }
  }
};

std::shared_ptr<ChunkPool> ChunkPool::create(std::size_t buffer_bytes, std::size_t max_idle,
                                             std::shared_ptr<ReceiveDonations> donations) {
  // The constructor is private, out of reach of make_shared; shared ownership is required because
  // acquire calls weak_from_this.
  return std::shared_ptr<ChunkPool>(new ChunkPool(buffer_bytes, max_idle, std::move(donations)));
}

ChunkPool::ChunkPool(std::size_t buffer_bytes, std::size_t max_idle,
                     std::shared_ptr<ReceiveDonations> donations)
    : buffer_bytes_(buffer_bytes), max_idle_(max_idle), donations_(std::move(donations)) {
  // Room for the full list up front, so push_back in give_back never reallocates.
  idle_.reserve(max_idle);
}

ChunkPool::Lease ChunkPool::acquire(std::uint64_t body_left, std::size_t lent_limit) {
  if (donations_ && body_left >= donations_->buffer_bytes() &&
      donations_->buffer_bytes() <= lent_limit) {
    if (std::optional<ReceiveDonations::Lease> lent = donations_->take()) {
      // Keeps the donor's own owner instead of Release, and leaves both counters untouched.
      return Lease{std::move(lent->owner), lent->data, donations_->buffer_bytes(), true};
    }
  }
  std::unique_ptr<std::uint8_t[]> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
      ++reused_;
    } else {
      ++allocated_;
    }
  }
  // Default-initialised: the bytes are written before anyone reads them.
  if (!buffer) buffer.reset(new std::uint8_t[buffer_bytes_]);
  Lease lease;
  lease.data = buffer.get();
  lease.size = buffer_bytes_;
  // Should making the owner throw, the deleter has already taken the buffer.
  lease.owner = std::shared_ptr<const void>(buffer.release(), Release{weak_from_this()});
  return lease;
}

void ChunkPool::give_back(std::uint8_t* buffer) {
  // Declared before the lock and so destroyed after it: a surplus buffer is freed with the mutex
  // already released.
  std::unique_ptr<std::uint8_t[]> owned(buffer);
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(owned));
  // Otherwise freed here, as the pool is full.
}

ReceiveBufferStats ChunkPool::stats() const {
  std::lock_guard lock(mutex_);
  ReceiveBufferStats stats;
  stats.allocated = allocated_;
  stats.reused = reused_;
  stats.idle = idle_.size();
  stats.idle_limit = max_idle_;
  return stats;
}

}  // namespace platform::http::detail
