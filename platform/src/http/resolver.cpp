/*
 * Resolves host names to IP addresses, running the blocking lookup away from the coroutines that
 * wait for it. Concurrent callers for one host share a single flight: the first creates it under
 * the mutex and posts the lookup, later ones find it in the map, and all wait on its latch.
 * Landing removes the flight from the map, stores the answer and then sets the latch, so answers
 * are shared but not cached. The system resolver answers localhost names and address literals at
 * once, without a flight.
 */
#include "platform/http/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/http/blocking_resolver.h"
#include "platform/runtime/detached_blocking.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/once_latch.h"

namespace platform::http {

namespace {

using Addresses = std::vector<asio::ip::address>;

// Blocks its thread for as long as getaddrinfo takes, so it belongs on the blocking pool.
Result<Addresses> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Leaves out address families for which this machine has no configured address.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    return make_error(Errc::io, gai_strerror(code), code);
  }
  Addresses addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    asio::ip::address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes);
    } else {
      continue;
    }
    // Keeps the order getaddrinfo chose, which is its order of preference, and drops repeats.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

// Each lookup is a flight: the callers of its host wait for it to land and
// may leave at any time; the lookup runs on the pool whoever still waits.
class BlockingResolver : public Resolver, public std::enable_shared_from_this<BlockingResolver> {
 public:
  explicit BlockingResolver(BlockingLookup lookup) : lookup_(std::move(lookup)) {}

  // The host is taken by value because the coroutine may outlive the caller's string while it is
  // suspended.
  asio::awaitable<Result<Addresses>> resolve(std::string host) override {
    if (auto now = resolve_now(host)) co_return std::move(*now);
    std::shared_ptr<Flight> flight;
    bool started_here = false;
    {
      std::lock_guard lock(mutex_);
      // For a new host operator[] inserts a null pointer, which marks this caller as the one to
      // start the lookup. The reference is used only under the lock, as another thread may erase
      // the entry.
      std::shared_ptr<Flight>& entry = flights_[host];
      if (!entry) {
        entry = std::make_shared<Flight>();
        started_here = true;
      }
      flight = entry;
    }
    // Called without the mutex: land() locks it, and would deadlock if the flight landed within
    // this call.
    if (started_here) fly(host, flight);
    co_await flight->landed.wait();
    // Copied, not moved, as other callers may read the same answer. The local pointer keeps the
    // flight alive after land() has taken it out of the map.
    co_return *flight->answer;
  }

 private:
  struct Flight {
    OnceLatch landed;
    // Set once, before `landed`; read only after it.
    std::optional<Result<Addresses>> answer;
  };

  // Sends the flight's lookup to the pool. One the pool drops unrun (its
  // runtime is being destroyed) lands its flight all the same: callers of
  // other runtimes may share it.
  void fly(const std::string& host, const std::shared_ptr<Flight>& flight) {
    // Both handlers hold the resolver, so its lookup function and map outlive the flight even when
    // every caller has let go. This needs the resolver to be owned by a shared_ptr.
    auto self = shared_from_this();
    auto run = [self, host, flight]() noexcept {
      // This error stands when the lookup throws something that is not a std::exception. The
      // handler is noexcept, so an exception leaving it would end the process, and the waiters
      // need an answer in any case.
      Result<Addresses> answer = make_error(Errc::io, "the lookup of " + host + " failed");
      try {
        answer = self->lookup_(host);
      } catch (const std::exception& failure) {
        answer = make_error(Errc::io, failure.what());
      } catch (...) {
      }
      self->land(host, flight, std::move(answer));
    };
    auto dropped = [self, host, flight]() noexcept {
      self->land(host, flight,
                 make_error(Errc::io, "the lookup of " + host + " was dropped unrun"));
    };
    post_blocking(Runtime::current_blocking_executor(), std::move(run), std::move(dropped));
  }

  // The host is free for a new lookup before the callers wake: a caller
  // that comes after the answer asks again.
  void land(const std::string& host, const std::shared_ptr<Flight>& flight,
            Result<Addresses> answer) {
    {
      std::lock_guard lock(mutex_);
      auto it = flights_.find(host);
      // Erases the entry only if it is still this flight, never another one for the same host.
      if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    // The answer must be in place before the latch is set, since waiters read it without the
    // mutex.
    flight->answer.emplace(std::move(answer));
    flight->landed.set();
  }

  const BlockingLookup lookup_;
  std::mutex mutex_;
  // Holds only lookups that have not landed yet.
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

class SystemResolver final : public BlockingResolver {
 public:
  SystemResolver() : BlockingResolver(&lookup) {}

  std::optional<Result<Addresses>> resolve_now(const std::string& host) override {
    // Localhost names never reach getaddrinfo; they give both loopback addresses, IPv4 first.
    if (is_localhost_name(host)) {
      return Addresses{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    }
    boost::system::error_code error;
    // The overload with an error code does not throw for ordinary names; those fall through to
    // nullopt and so to a real lookup.
    auto literal = asio::ip::make_address(host, error);
    if (!error) return Addresses{literal};
    return std::nullopt;
  }
};

}  // namespace

std::optional<Result<std::vector<asio::ip::address>>> Resolver::resolve_now(const std::string&) {
  return std::nullopt;
}

// Ignores case and one trailing dot. "LOCALHOST." matches; "api.localhost" matches because the
// character before the last nine is a dot; "mylocalhost" has a 'y' there and does not.
bool is_localhost_name(std::string_view host) noexcept {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() < kLocalhost.size()) return false;
  std::string_view tail = host.substr(host.size() - kLocalhost.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kLocalhost[i]) return false;
  }
  return host.size() == kLocalhost.size() || host[host.size() - kLocalhost.size() - 1] == '.';
}

std::shared_ptr<Resolver> blocking_resolver(BlockingLookup lookup) {
  return std::make_shared<BlockingResolver>(std::move(lookup));
}

std::shared_ptr<Resolver> system_resolver() {
  // Never destroyed: runtime threads may resolve while the process exits.
  static const auto* instance = new std::shared_ptr<Resolver>(std::make_shared<SystemResolver>());
  return *instance;
}

}  // namespace platform::http
