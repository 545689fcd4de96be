/*
 * Settles whether a fetch may start: a permit already held, or no permit to take, is answered
 * without suspending, while a permit still to be acquired is raced against the abort and, when
 * given, the stop notification.
 */
#include "yorvnativeclient_core/read/fetch_permit.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/text/random.h"

namespace yorvnativeclient_core::common {
namespace {

using namespace asio::experimental::awaitable_operators;

// The permit wait of a task that must acquire: a closed budget ends it
// without a permit (fetch budgets are never closed).
asio::awaitable<std::optional<TokenAcquirer::OwnedPermit>> acquire_permit(
    std::shared_ptr<TokenAcquirer> acquirer) {
  auto permit = co_await acquirer->acquire();
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

// A null stop counts as not raised, so callers without one depend on abort alone.
bool stopped(platform::Notify::Notified& abort, platform::Notify::Notified* stop) {
  return abort.is_notified() || (stop != nullptr && stop->is_notified());
}

}  // namespace

asio::awaitable<FetchPermitWait> wait_for_fetch_permit(std::optional<FetchPermit> state,
                                                       platform::Notify::Notified& abort,
                                                       platform::Notify::Notified* stop) {
  // False for no state, a permit already in hand, or a state with no acquirer; the last two differ
  // only in whether a permit is returned.
  const bool must_acquire = state && !state->permit && state->acquirer;
  if (!must_acquire) {
    std::optional<TokenAcquirer::OwnedPermit> ready;
    if (state && state->permit) ready = std::move(state->permit);
    // Both sides complete now: draw the winner.
    if (stopped(abort, stop) && platform::random_range(0, 1) == 0)
      co_return FetchPermitWait{true, {}};
    co_return FetchPermitWait{false, std::move(ready)};
  }
  // Checked before the race, so a stop already raised never queues for a permit.
  if (stopped(abort, stop)) co_return FetchPermitWait{true, {}};
  if (stop == nullptr) {
    auto first = co_await (acquire_permit(std::move(state->acquirer)) || abort.wait());
    if (first.index() == 1) co_return FetchPermitWait{true, {}};
    // An empty permit here still means go ahead: acquire failed, nothing was aborted.
    co_return FetchPermitWait{false, std::move(std::get<0>(first))};
  }
  auto first =
      co_await (acquire_permit(std::move(state->acquirer)) || abort.wait() || stop->wait());
  // Index 0 is the permit, 1 the abort, 2 the stop.
  if (first.index() != 0) co_return FetchPermitWait{true, {}};
  co_return FetchPermitWait{false, std::move(std::get<0>(first))};
}

}  // namespace yorvnativeclient_core::common
