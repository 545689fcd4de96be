#pragma once
// Name resolution for the HTTP client.
//
// The client asks its resolver for the addresses of a request's host (or,
// with a proxy, of the proxy's host) before the transfer starts and hands
// them to curl; IP literals are never resolved. A resolver is shared by
// every request of a client and is called concurrently from any thread of
// the runtime.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/runtime/async.h"
#include "platform/base/error.h"

namespace platform::http {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host`, most preferred first. An error or an empty
  // list fails the request as a connect failure.
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host) = 0;
  // The answer resolve() would give, when it can be given at once (a
  // cached or fixed answer); nothing otherwise. A request resolved so
  // needs no time limit, so no timer.
  virtual std::optional<Result<std::vector<asio::ip::address>>> resolve_now(const std::string& host);
};

// The system's resolver (getaddrinfo on the runtime's blocking pool), except
// that "localhost" and every name under ".localhost" resolve to 127.0.0.1
// and ::1 without asking the system.
std::shared_ptr<Resolver> system_resolver();

// True for "localhost" and names ending in ".localhost", in any case, with
// or without a final dot.
bool is_localhost_name(std::string_view host) noexcept;

}  // namespace platform::http
