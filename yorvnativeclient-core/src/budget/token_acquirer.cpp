/*
 * Hands out permits from a shared semaphore, one per acquisition. acquire waits for its permit,
 * while try_acquire answers at once.
 */
#include "yorvnativeclient_core/budget/token_acquirer.h"

#include <utility>

namespace yorvnativeclient_core::common {

TokenAcquirer::TokenAcquirer(std::size_t tokens)
    : semaphore_(std::make_shared<platform::Semaphore>(tokens)) {}

std::shared_ptr<TokenAcquirer> TokenAcquirer::create(std::size_t tokens) {
  return std::make_shared<TokenAcquirer>(tokens);
}

asio::awaitable<std::expected<TokenAcquirer::OwnedPermit, TokenAcquirer::Closed>>
TokenAcquirer::acquire() const {
  // A handle of its own, so the wait does not depend on this acquirer.
  auto semaphore = semaphore_;
  // The local handle keeps the semaphore alive through this wait even if the acquirer is destroyed
  // meanwhile.
  auto permit = co_await semaphore->acquire(1);
  if (!permit) co_return std::unexpected(Closed{});
  co_return std::move(*permit);
}

// An empty result carries no reason, unlike acquire, which reports Closed as its error.
std::optional<TokenAcquirer::OwnedPermit> TokenAcquirer::try_acquire() const {
  return semaphore_->try_acquire(1);
}

void TokenAcquirer::close() const {
  semaphore_->close();
}

std::size_t TokenAcquirer::available_tokens() const {
  return semaphore_->available_permits();
}

std::size_t TokenAcquirer::waiting_acquisitions() const {
  return semaphore_->waiter_count();
}

}  // namespace yorvnativeclient_core::common
