#pragma once
// Fixed-size byte buffers for the write paths, kept within the client's byte
// quota.
//
// The pool caches `count` buffers of `buffer_size` bytes, allocated and
// touched up front, so that steady-state writes neither allocate nor fault in
// pages. Given a larger `idle_limit`, it also keeps buffers handed back
// beyond those, up to that many in all: a stream whose queues fill up takes
// more buffers than `count`, and each one freed and allocated again would
// fault its pages in anew. The `count` buffers made up front are pages
// mapped for each alone, so that the memory of a pool that goes (its client
// closed) goes back to the system at once instead of staying in a thread's
// heap; the others come from the heap.
//
// The pool is also the gateway to the quota: every reservation made through
// it comes back as an owned QuotaReservation, released exactly once and for
// exactly the amount reserved, whatever happens to the buffer it paid for.
//
// A BufferPool is a handle: copies share the cached buffers and the quota.
// All operations may run on any thread at once.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/quota_reservation.h"

namespace yorvnativeclient_core::common {

// A buffer handed out by the pool, and the quota bytes paid for it (none for
// a plain allocate()). Give it back with deallocate(); dropping it instead
// frees the memory and still releases its reservation.
struct PoolBuffer {
  platform::BytesMut bytes;
  QuotaReservation reservation;
};

// The answer of a waiting reservation; the reservation holds bytes only when
// the outcome is Reserved.
struct PrimaryReservation {
  ReserveOutcome outcome = ReserveOutcome::Refused;
  QuotaReservation reservation;
};

class BufferPool {
 public:
  static constexpr std::int64_t kDefaultBufferSize = 4 * 1024 * 1024;
  static constexpr std::uint64_t kDefaultCount = 5;

  // buffer_size <= 0 means kDefaultBufferSize; the pool keeps
  // total_size / buffer_size buffers, or kDefaultCount when that is not
  // positive. The quota's capacity should be 0 or at least one buffer.
  // `idle_limit` (at least count()) bounds the buffers kept idle.
  BufferPool(std::int64_t buffer_size, std::int64_t total_size,
             std::shared_ptr<QuotaLimiter> quota, std::uint64_t idle_limit = 0);

  std::int64_t buffer_size() const noexcept { return buffer_size_; }
  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t idle_limit() const noexcept { return idle_limit_; }
  const std::shared_ptr<QuotaLimiter>& quota() const noexcept { return quota_; }
  // Buffers cached now, ready to be handed out.
  std::uint64_t cached() const;

  // The quota's capacity is not 0 and is used up.
  bool is_full() const noexcept;

  // Reserves `size` bytes at once if they fit the class the flag gives.
  std::optional<QuotaReservation> try_reserve_with_primary(std::uint64_t size,
                                                           PrimaryFlag primary) const;
  // Waits for `size` bytes as QuotaLimiter::must_reserve_with_primary does.
  asio::awaitable<PrimaryReservation> must_reserve_with_primary(
      std::uint64_t size, PrimaryFlag primary, std::optional<ExtraNotifications> abort) const;

  // A buffer of capacity buffer_size() and length 0, cached or new, carrying
  // `reservation` (which the caller made for it, if any). Its contents are
  // not cleared.
  PoolBuffer allocate(QuotaReservation reservation = {}) const;
  // A buffer paid for by a reservation of buffer_size() bytes in the flag's
  // class, or nothing when that does not fit at once.
  std::optional<PoolBuffer> try_allocate_with_primary(PrimaryFlag primary) const;
  // A buffer paid for by a primary reservation, waiting for room as long as
  // it takes; nothing when `abort` ends the wait. A reservation that fits at
  // once succeeds even for a caller that is already aborted.
  asio::awaitable<std::optional<PoolBuffer>> must_allocate(
      std::optional<ExtraNotifications> abort) const;

  // Releases the buffer's reservation, then keeps the buffer for reuse when
  // it still has capacity buffer_size() and the pool has room; frees it
  // otherwise.
  void deallocate(PoolBuffer buffer) const;

 private:
  struct SlotTable;

  std::shared_ptr<SlotTable> slots_;
  std::shared_ptr<QuotaLimiter> quota_;
  std::uint64_t count_;
  std::uint64_t idle_limit_;
  std::int64_t buffer_size_;
};

}  // namespace yorvnativeclient_core::common
