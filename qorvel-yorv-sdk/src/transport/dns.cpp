#include "qorvel_yorv_sdk/transport/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/http/blocking_resolver.h"
#include "platform/text/random.h"

namespace qorvel_yorv_sdk {
namespace {

void shuffle(std::vector<boost::asio::ip::address>& part) {
  for (std::size_t i = part.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(platform::random_range(0, i - 1));
    std::swap(part[i - 1], part[j]);
  }
}

}  // namespace

void shuffle_by_family(std::vector<boost::asio::ip::address>& addresses) {
  if (addresses.empty()) return;
  const bool first_v6 = addresses.front().is_v6();
  std::vector<boost::asio::ip::address> first;
  std::vector<boost::asio::ip::address> second;
  for (const auto& address : addresses) (address.is_v6() == first_v6 ? first : second).push_back(address);
  shuffle(first);
  shuffle(second);
  addresses = std::move(first);
  addresses.insert(addresses.end(), second.begin(), second.end());
}

platform::Result<std::vector<boost::asio::ip::address>> resolve_and_shuffle(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (status != 0) {
    return platform::make_error(platform::Errc::io,
                                fmt::format("failed to look up address information: {}",
                                            ::gai_strerror(status)));
  }
  std::vector<boost::asio::ip::address> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v6(bytes, v6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  // getaddrinfo lists an address once per socket type asked; one is asked.
  shuffle_by_family(addresses);
  return addresses;
}

asio::awaitable<platform::Result<std::vector<boost::asio::ip::address>>> ShuffledDnsResolver::resolve(
    std::string host) {
  // A request that gives up on a lookup name servers do not answer goes on
  // at once, the lookup left to end on the pool. Never destroyed: runtime
  // threads may resolve while the process exits.
  static const auto* lookups = new std::shared_ptr<platform::http::Resolver>(
      platform::http::blocking_resolver(&resolve_and_shuffle));
  auto found = co_await (*lookups)->resolve(std::move(host));
  // Requests that shared one lookup each get an order of their own.
  if (found) shuffle_by_family(*found);
  co_return found;
}

std::shared_ptr<ShuffledDnsResolver> ShuffledDnsResolver::shared() {
  static const auto* resolver =
      new std::shared_ptr<ShuffledDnsResolver>(std::make_shared<ShuffledDnsResolver>());
  return *resolver;
}

}  // namespace qorvel_yorv_sdk
