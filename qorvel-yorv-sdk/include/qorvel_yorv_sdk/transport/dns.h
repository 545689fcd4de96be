#pragma once
// The name resolver of the in-house clients: every address the system
// knows for a host name, each family shuffled, the family of the system's
// first answer first, so that new connections spread over all addresses of
// an endpoint. No cache: each lookup asks the system, on the runtime's
// blocking pool; requests for a host whose lookup runs share it.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/base/error.h"
#include "platform/http/resolver.h"

namespace qorvel_yorv_sdk {

// Blocking: getaddrinfo of (host, port 0), then the two families shuffled.
platform::Result<std::vector<boost::asio::ip::address>> resolve_and_shuffle(const std::string& host);

// Each family shuffled in place, the family of the first address first.
void shuffle_by_family(std::vector<boost::asio::ip::address>& addresses);

class ShuffledDnsResolver final : public platform::http::Resolver {
 public:
  asio::awaitable<platform::Result<std::vector<boost::asio::ip::address>>> resolve(
      std::string host) override;

  static std::shared_ptr<ShuffledDnsResolver> shared();
};

}  // namespace qorvel_yorv_sdk
