#include "yorvnativeclient_core/budget/buffer_pool.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace yorvnativeclient_core::common {

// Cached buffers. The lowest filled slot is handed out first; an emptied slot
// becomes the next one filled, and a new slot is added while there are
// fewer than the idle limit. The mutex guards only this bookkeeping: no
// allocation, freeing or waiting happens under it (the slot vector is
// reserved for the limit up front).
struct BufferPool::SlotTable {
  std::mutex mutex;
  std::size_t limit = 0;
  std::vector<std::optional<platform::BytesMut>> slots;
  std::vector<std::size_t> free_slots;  // emptied slots, most recent last
  std::uint64_t filled = 0;

  std::optional<platform::BytesMut> take() {
    std::lock_guard lock(mutex);
    if (filled == 0) return std::nullopt;
    for (std::size_t index = 0; index < slots.size(); ++index) {
      if (!slots[index]) continue;
      std::optional<platform::BytesMut> buffer = std::move(slots[index]);
      slots[index].reset();
      free_slots.push_back(index);
      --filled;
      return buffer;
    }
    return std::nullopt;
  }

  // Gives the buffer back when a slot is free, else returns it to be freed.
  std::optional<platform::BytesMut> put(platform::BytesMut buffer) {
    std::lock_guard lock(mutex);
    if (free_slots.empty()) {
      if (slots.size() >= limit) return buffer;
      slots.emplace_back(std::move(buffer));
      ++filled;
      return std::nullopt;
    }
    const std::size_t index = free_slots.back();
    free_slots.pop_back();
    slots[index] = std::move(buffer);
    ++filled;
    return std::nullopt;
  }
};

BufferPool::BufferPool(std::int64_t buffer_size, std::int64_t total_size,
                       std::shared_ptr<QuotaLimiter> quota, std::uint64_t idle_limit)
    : slots_(std::make_shared<SlotTable>()), quota_(std::move(quota)) {
  buffer_size_ = buffer_size > 0 ? buffer_size : kDefaultBufferSize;
  const std::int64_t count = total_size / buffer_size_;
  count_ = count > 0 ? static_cast<std::uint64_t>(count) : kDefaultCount;
  idle_limit_ = std::max(idle_limit, count_);
  slots_->limit = idle_limit_;
  slots_->slots.reserve(idle_limit_);
  const auto size = static_cast<std::size_t>(buffer_size_);
  for (std::uint64_t i = 0; i < count_; ++i) {
    // Pages of their own, which go back to the system with the pool (a
    // client's pool is made on one of its runtime's threads, whose heap
    // would keep them once the client is closed), every page faulted in now
    // so that the first writes do not fault them.
    slots_->slots.emplace_back(std::in_place, size, platform::BytesMut::Memory::populated_pages);
  }
  slots_->filled = count_;
}

std::uint64_t BufferPool::cached() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->filled;
}

bool BufferPool::is_full() const noexcept {
  return quota_->is_full();
}

std::optional<QuotaReservation> BufferPool::try_reserve_with_primary(std::uint64_t size,
                                                                     PrimaryFlag primary) const {
  if (!quota_->try_reserve_with_primary(size, std::move(primary))) return std::nullopt;
  return QuotaReservation(quota_, size);
}

asio::awaitable<PrimaryReservation> BufferPool::must_reserve_with_primary(
    std::uint64_t size, PrimaryFlag primary, std::optional<ExtraNotifications> abort) const {
  auto quota = quota_;
  const auto outcome =
      co_await quota->must_reserve_with_primary(size, std::move(abort), std::move(primary));
  if (outcome != ReserveOutcome::Reserved) co_return PrimaryReservation{outcome, {}};
  co_return PrimaryReservation{outcome, QuotaReservation(std::move(quota), size)};
}

PoolBuffer BufferPool::allocate(QuotaReservation reservation) const {
  if (auto cached = slots_->take()) return PoolBuffer{std::move(*cached), std::move(reservation)};
  // Beyond those made up front, buffers come and go with a stream's load:
  // from the heap, which gives freed ones back without faulting their pages
  // in again.
  return PoolBuffer{platform::BytesMut(static_cast<std::size_t>(buffer_size_)),
                    std::move(reservation)};
}

std::optional<PoolBuffer> BufferPool::try_allocate_with_primary(PrimaryFlag primary) const {
  auto reservation =
      try_reserve_with_primary(static_cast<std::uint64_t>(buffer_size_), std::move(primary));
  if (!reservation) return std::nullopt;
  return allocate(std::move(*reservation));
}

asio::awaitable<std::optional<PoolBuffer>> BufferPool::must_allocate(
    std::optional<ExtraNotifications> abort) const {
  const BufferPool self = *this;  // the caller's handle need not outlive the wait
  const auto size = static_cast<std::uint64_t>(self.buffer_size_);
  if (!co_await self.quota_->must_reserve(size, std::move(abort))) co_return std::nullopt;
  co_return self.allocate(QuotaReservation(self.quota_, size));
}

void BufferPool::deallocate(PoolBuffer buffer) const {
  buffer.reservation.release();
  if (buffer.bytes.capacity() != static_cast<std::size_t>(buffer_size_)) return;
  buffer.bytes.clear();
  // A buffer the pool has no room for is freed here, outside the lock.
  auto surplus = slots_->put(std::move(buffer.bytes));
}

}  // namespace yorvnativeclient_core::common
