#pragma once
// The byte quota of a core client: a count of reserved bytes against a fixed
// capacity, with wake-ups for the reservations that wait for room. It holds
// no memory itself; users reserve bytes before they allocate and release the
// same number when they give them back (QuotaReservation does that for them).
//
// Capacity 0 means unlimited: nothing is counted, every reservation succeeds
// at once and release does nothing.
//
// Two classes of reservation: a primary one may fill the whole capacity, a
// secondary one only the lower half (prefetching is held to half the quota
// while the chunk a reader waits for may use all of it).
//
// Seam: this is what the buffer pool needs of the quota. The upload engine's
// quota adds its yielding reservation on top of the same counters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"

namespace yorvnativeclient_core {

// The caller's class, which may change while it waits: absent or true is
// primary, false secondary.
using PrimaryFlag = std::shared_ptr<std::atomic<bool>>;

// Ends a waiting reservation unreserved: when any notification fires while
// it waits, or when `give_up` answers true before it waits. The list is
// never empty.
struct ExtraNotifications {
  std::vector<std::shared_ptr<platform::Notify>> notifications;
  std::function<bool()> give_up;
};

// A reservation that never waits for room: it hands over instead, waking
// one waiter of `notify` (at once, or after wait_seconds * 1000 + 100 ms),
// and gives up. `yield_test` answering true gives up without waking anyone.
struct YieldArguments {
  std::shared_ptr<platform::Notify> notify;
  std::optional<std::int64_t> wait_seconds;
  std::function<bool()> yield_test;
};

enum class ReserveOutcome {
  Reserved,  // the bytes are counted; the caller releases them later
  Passed,    // a primary-flag holder that did not fit: nothing counted, go on
  Refused,   // given up or aborted: nothing counted
};

class QuotaLimiter {
 public:
  explicit QuotaLimiter(std::uint64_t capacity);
  static std::shared_ptr<QuotaLimiter> create(std::uint64_t capacity);

  QuotaLimiter(const QuotaLimiter&) = delete;
  QuotaLimiter& operator=(const QuotaLimiter&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t used() const noexcept { return used_.load(); }
  // Reservations waiting for room now (for the gauges).
  std::int32_t wait_count() const noexcept { return wait_count_.load(); }
  // False at capacity 0, else whether used has reached the capacity.
  bool is_full() const noexcept;

  // One attempt, without waiting.
  bool try_reserve_with_primary(std::uint64_t size, PrimaryFlag primary) noexcept;

  // Waits for room as a primary reservation: true when reserved, false when
  // the extra notifications ended the wait. No time limit.
  asio::awaitable<bool> must_reserve(std::uint64_t size, std::optional<ExtraNotifications> extra);

  // Waits in the class the flag gives, switching class when the flag
  // changes; a primary-flag holder that does not fit is Passed at once.
  asio::awaitable<ReserveOutcome> must_reserve_with_primary(std::uint64_t size,
                                                            std::optional<ExtraNotifications> extra,
                                                            PrimaryFlag primary);

  // Reserves at once when the bytes fit; otherwise yields as YieldArguments
  // says and answers false.
  asio::awaitable<bool> must_reserve_with_notify_yieldable(
      std::uint64_t size, std::shared_ptr<platform::Notify> yield_notify,
      std::optional<std::int64_t> wait_seconds, std::function<bool()> yield_test);

  // Gives back `size` reserved bytes and wakes the waiters that may now fit.
  // Releasing more than is counted is a bug of the caller: it asserts in
  // debug builds; otherwise the count stops at 0 and an error is logged.
  void release(std::uint64_t size) noexcept;

  // Fired by every release.
  platform::Notify& primary_notify() noexcept { return primary_notify_; }
  // Fired by a release that leaves less than half the capacity counted.
  platform::Notify& secondary_notify() noexcept { return secondary_notify_; }

 private:
  std::uint64_t limit(bool primary) const noexcept { return primary ? capacity_ : capacity_ >> 1; }
  // Adds `size` to used while it fits `limit`; false once it does not.
  bool try_add(std::uint64_t size, std::uint64_t limit) noexcept;
  asio::awaitable<ReserveOutcome> reserve(std::uint64_t size, const ExtraNotifications* extra,
                                          const PrimaryFlag& primary,
                                          const YieldArguments* yield = nullptr);
  static asio::awaitable<void> yield_place(const YieldArguments& yield,
                                           const ExtraNotifications* extra);

  platform::Notify primary_notify_;
  platform::Notify secondary_notify_;
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::int32_t> wait_count_{0};
};

}  // namespace yorvnativeclient_core
