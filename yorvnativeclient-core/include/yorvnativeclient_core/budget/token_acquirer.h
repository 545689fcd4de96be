#pragma once
// A budget of concurrent work: a counting semaphore that hands out owned
// permits. A task holds its permit for as long as it runs; dropping the
// permit gives the token back (also after a close, when it wakes nobody).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/sync/semaphore.h"

namespace yorvnativeclient_core::common {

class TokenAcquirer {
 public:
  // One token, owned: it may move into another task and outlive the
  // acquirer.
  using OwnedPermit = platform::Semaphore::Permit;
  // The acquirer was closed; callers turn it into their own outcome.
  struct Closed {
    friend bool operator==(Closed, Closed) = default;
  };

  explicit TokenAcquirer(std::size_t tokens);
  static std::shared_ptr<TokenAcquirer> create(std::size_t tokens);

  // Waits for one token; Closed when the acquirer is closed before or while
  // waiting. Dropping the wait gives up its place without taking a token.
  asio::awaitable<std::expected<OwnedPermit, Closed>> acquire() const;
  // One token now, or nothing when none is free or the acquirer is closed.
  std::optional<OwnedPermit> try_acquire() const;
  // Final: waiting acquisitions fail, later ones fail at once; permits
  // already handed out stay valid.
  void close() const;

  std::size_t available_tokens() const;
  // Acquisitions waiting for a token now; for diagnostics and tests.
  std::size_t waiting_acquisitions() const;

 private:
  std::shared_ptr<platform::Semaphore> semaphore_;
};

}  // namespace yorvnativeclient_core::common
