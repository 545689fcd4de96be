/*
 * Keeps a count of reserved bytes, used_, under a limit that depends on the caller's class,
 * primary or secondary. The try form answers at once; the must forms go through reserve, which
 * sleeps on the notify of its class and tries again after a wake-up. release lowers the count and
 * then wakes the classes. A wake-up grants nothing by itself, so woken waiters compete through
 * try_add. With a capacity of zero nothing is counted, and reservations succeed at once.
 */
#include "yorvnativeclient_core/budget/quota_limiter.h"

#include <cassert>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/log.h"
#include "platform/text/random.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kModule = "yorvnativeclient_core::quota_limiter";

// A null flag counts as primary. A set flag is loaded on every call, so a caller's class can
// change while it waits.
bool is_primary(const PrimaryFlag& flag) noexcept {
  return !flag || flag->load();
}

// Lowers the wait counter when a wait ends, however it ends (an abandoned
// wait included).
class WaitCounted {
 public:
  explicit WaitCounted(std::atomic<std::int32_t>& counter) : counter_(counter) { ++counter_; }
  WaitCounted(const WaitCounted&) = delete;
  WaitCounted& operator=(const WaitCounted&) = delete;
  ~WaitCounted() { --counter_; }

 private:
  std::atomic<std::int32_t>& counter_;
};

// Completes when any of `registrations[from..]` fires.
asio::awaitable<void> any_fired(std::vector<platform::Notify::Notified>& registrations,
                                std::size_t from) {
  // `from` must be a valid index, since the recursion ends at the last element. With three
  // registrations it waits on 0 or (1 or 2).
  if (from + 1 == registrations.size()) {
    co_await registrations[from].wait();
    co_return;
  }
  co_await (registrations[from].wait() || any_fired(registrations, from + 1));
}

// True when the class wake-up came first, false when an extra notification
// did. When both have already fired, one is drawn at random so that neither
// side always wins.
asio::awaitable<bool> wake_before_extra(platform::Notify::Notified& wake,
                                        std::vector<platform::Notify::Notified>& extra) {
  bool extra_fired = false;
  for (const auto& registration : extra) extra_fired = extra_fired || registration.is_notified();
  if (wake.is_notified() && extra_fired) co_return platform::random_range(0, 1) == 0;
  if (extra_fired) co_return false;
  // The index names the operand that finished first: 0 is the wake-up, 1 the extra notifications.
  auto first = co_await (wake.wait() || any_fired(extra, 0));
  co_return first.index() == 0;
}

}  // namespace

QuotaLimiter::QuotaLimiter(std::uint64_t capacity) : capacity_(capacity) {}

std::shared_ptr<QuotaLimiter> QuotaLimiter::create(std::uint64_t capacity) {
  return std::make_shared<QuotaLimiter>(capacity);
}

bool QuotaLimiter::is_full() const noexcept {
  return capacity_ != 0 && used_.load() >= capacity_;
}

bool QuotaLimiter::try_add(std::uint64_t size, std::uint64_t limit) noexcept {
  // With a limit of 100 and 70 used, a size of 30 fits and 31 does not. Testing current first
  // keeps the subtraction from wrapping when the count is already above the limit.
  std::uint64_t current = used_.load();
  // Written as a difference so that a huge size cannot wrap around.
  while (current <= limit && size <= limit - current) {
    // A failed exchange loads the present count into `current`, so the limit is tested again
    // before the next attempt.
    if (used_.compare_exchange_weak(current, current + size)) return true;
  }
  return false;
}

bool QuotaLimiter::try_reserve_with_primary(std::uint64_t size, PrimaryFlag primary) noexcept {
  if (capacity_ == 0) return true;
  return try_add(size, limit(is_primary(primary)));
}

asio::awaitable<bool> QuotaLimiter::must_reserve(std::uint64_t size,
                                                 std::optional<ExtraNotifications> extra) {
  // The null flag makes this a primary caller that can never get Passed, so false means that an
  // extra notification or give_up ended the wait.
  const auto outcome = co_await reserve(size, extra ? &*extra : nullptr, nullptr);
  co_return outcome == ReserveOutcome::Reserved;
}

asio::awaitable<ReserveOutcome> QuotaLimiter::must_reserve_with_primary(
    std::uint64_t size, std::optional<ExtraNotifications> extra, PrimaryFlag primary) {
  co_return co_await reserve(size, extra ? &*extra : nullptr, primary);
}

asio::awaitable<bool> QuotaLimiter::must_reserve_with_notify_yieldable(
    std::uint64_t size, std::shared_ptr<platform::Notify> yield_notify,
    std::optional<std::int64_t> wait_seconds, std::function<bool()> yield_test) {
  // Lives in this frame because reserve takes it by pointer; it must stay until the await below is
  // over.
  const YieldArguments yield{std::move(yield_notify), wait_seconds, std::move(yield_test)};
  const auto outcome = co_await reserve(size, nullptr, nullptr, &yield);
  co_return outcome == ReserveOutcome::Reserved;
}

asio::awaitable<void> QuotaLimiter::yield_place(const YieldArguments& yield,
                                                const ExtraNotifications* extra) {
  // A true test ends the call without a delay and without waking anyone.
  if (yield.yield_test && yield.yield_test()) co_return;
  auto wake_one = [&] {
    if (yield.notify) yield.notify->notify_one();
  };
  if (!yield.wait_seconds || *yield.wait_seconds <= 0) {
    wake_one();
    co_return;
  }
  // Two seconds become 2 * 1000 + 100 = 2100 ms.
  const auto delay = std::chrono::milliseconds(*yield.wait_seconds * 1000 + 100);
  if (extra == nullptr) {
    co_await platform::sleep(delay);
    wake_one();
    co_return;
  }
  std::vector<platform::Notify::Notified> fired;
  // Registered before give_up is asked, so that a notification sent in between still ends the
  // sleep early.
  for (const auto& notify : extra->notifications) fired.push_back(notify->notified());
  if (extra->give_up && extra->give_up()) co_return;
  co_await (platform::sleep(delay) || any_fired(fired, 0));
  wake_one();
}

asio::awaitable<ReserveOutcome> QuotaLimiter::reserve(std::uint64_t size,
                                                      const ExtraNotifications* extra,
                                                      const PrimaryFlag& primary_flag,
                                                      const YieldArguments* yield) {
  if (capacity_ == 0) co_return ReserveOutcome::Reserved;
  bool primary = is_primary(primary_flag);
  while (true) {
    if (try_add(size, limit(primary))) co_return ReserveOutcome::Reserved;

    // Register before looking again, so that a release in between is seen.
    auto wake = primary ? primary_notify_.notified() : secondary_notify_.notified();
    // The flag may have changed since the registration, which would then be on the other class's
    // notify. Start over with the right one.
    const bool now_primary = is_primary(primary_flag);
    if (now_primary != primary) {
      primary = now_primary;
      continue;
    }
    const std::uint64_t current = used_.load();
    const std::uint64_t class_limit = limit(primary);
    // Room appeared between the failed attempt and the registration. Sleeping now could miss the
    // release that made it.
    if (current <= class_limit && size <= class_limit - current) continue;
    // A caller that is primary through its flag does not wait here: it gets Passed with nothing
    // reserved, and so has nothing to release.
    if (primary && primary_flag) co_return ReserveOutcome::Passed;
    // A yielding caller is refused even if room was freed during yield_place; it has to ask again.
    if (yield != nullptr) {
      co_await yield_place(*yield, extra);
      co_return ReserveOutcome::Refused;
    }

    if (extra == nullptr) {
      WaitCounted counted(wait_count_);
      co_await wake.wait();
    } else {
      std::vector<platform::Notify::Notified> extra_fired;
      extra_fired.reserve(extra->notifications.size());
      for (const auto& notify : extra->notifications) extra_fired.push_back(notify->notified());
      WaitCounted counted(wait_count_);
      if (extra->give_up && extra->give_up()) co_return ReserveOutcome::Refused;
      if (!co_await wake_before_extra(wake, extra_fired)) co_return ReserveOutcome::Refused;
    }
    // The class may have changed during the sleep, and the next attempt must use its limit.
    primary = is_primary(primary_flag);
  }
}

void QuotaLimiter::release(std::uint64_t size) noexcept {
  if (capacity_ == 0) return;
  std::uint64_t previous = used_.load();
  std::uint64_t remainder = 0;
  do {
    // Stops at zero instead of wrapping: releasing 15 with 10 reserved leaves 0.
    remainder = previous >= size ? previous - size : 0;
  } while (!used_.compare_exchange_weak(previous, remainder));
  if (previous < size) {
    // Some caller released bytes it never reserved, or released twice.
    assert(false && "quota released more bytes than were reserved");
    YORV_ERROR(common::get_common_log(), kModule,
               "[quota_limiter] released {} bytes while {} were reserved; count kept at 0", size,
               previous);
  }
  primary_notify_.notify_waiters();
  // Secondary waiters are woken only once less than half the capacity is in use: with 100, a
  // remainder of 49 wakes them and 50 does not.
  if (remainder < capacity_ >> 1) secondary_notify_.notify_waiters();
}

}  // namespace yorvnativeclient_core
