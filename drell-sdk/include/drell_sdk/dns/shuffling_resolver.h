#pragma once
// The name resolver of the Drell client: the system's lookup, then the
// addresses of each family shuffled in place, so that new connections
// spread over every address of the service. Nothing is cached.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/http/resolver.h"

namespace drell_sdk::dns {

class ShufflingDnsResolver final : public platform::http::Resolver {
 public:
  asio::awaitable<platform::Result<std::vector<asio::ip::address>>> resolve(
      std::string host) override;
};

// A seed that differs for every resolution: a keyed hash (keys random per
// process) of the host, the addresses, a process-wide counter and the time.
std::uint64_t shuffle_seed(const std::string& host,
                           const std::vector<asio::ip::address>& addresses);

// Shuffles the IPv4 addresses among the IPv4 positions and the IPv6 ones
// among the IPv6 positions (Fisher-Yates with a SplitMix64 generator
// started at `seed`, IPv4 first); fewer than two addresses stay as they are.
void shuffle_addresses(std::vector<asio::ip::address>& addresses, std::uint64_t seed);

}  // namespace drell_sdk::dns
