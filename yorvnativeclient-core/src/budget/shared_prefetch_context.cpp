#include "yorvnativeclient_core/budget/shared_prefetch_context.h"

namespace yorvnativeclient_core::yorv_client {

std::shared_ptr<SharedPrefetchContext> SharedPrefetchContext::create(std::int64_t limit) {
  return std::make_shared<SharedPrefetchContext>(limit);
}

bool SharedPrefetchContext::try_steal_shared_prefetch_task() noexcept {
  std::int64_t used = used_.load();
  for (;;) {
    if (used >= limit_) return false;
    // On failure `used` is reloaded and the limit is checked again.
    if (used_.compare_exchange_weak(used, used + 1)) return true;
  }
}

}  // namespace yorvnativeclient_core::yorv_client
