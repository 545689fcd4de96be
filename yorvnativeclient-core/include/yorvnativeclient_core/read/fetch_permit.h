#pragma once
// How a read fetch task waits for its fetch permit before its first request
// while staying abortable.
#include <memory>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"

namespace yorvnativeclient_core::common {

// What a fetch task is handed: a permit acquired on its behalf, or the
// budget to acquire one from, or neither.
struct FetchPermit {
  std::shared_ptr<TokenAcquirer> acquirer;
  std::optional<TokenAcquirer::OwnedPermit> permit;
};

struct FetchPermitWait {
  bool aborted = false;
  // Held by the task until it ends; absent when aborted or when the task
  // was given no budget.
  std::optional<TokenAcquirer::OwnedPermit> permit;
};

// Races the permit against the stream's abort and, when given, the task's
// own stop (`abort` and `stop` were registered when the task was set up). A
// held permit, or no budget at all, completes at once; otherwise one token
// is acquired. When both sides are ready at once either may win. A stop
// that wins drops the pending acquisition, which takes no token.
asio::awaitable<FetchPermitWait> wait_for_fetch_permit(std::optional<FetchPermit> state,
                                                       platform::Notify::Notified& abort,
                                                       platform::Notify::Notified* stop = nullptr);

}  // namespace yorvnativeclient_core::common
