#pragma once
// Addresses found by discovery, and the discovery source of an address
// manager.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "qorvel_yorv_sdk/discovery/agent.h"

namespace qorvel_yorv_sdk {

using SocketAddr = boost::asio::ip::tcp::endpoint;

// "10.1.2.3:8080", or "[::1]:8080" for IPv6.
std::string socket_addr_text(const SocketAddr& addr);
// An IPv4 address and port, or a bracketed IPv6 address and port; nothing
// trimmed.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
// The pieces of a ";"-separated list that parse, in order.
std::vector<SocketAddr> parse_socket_addr_list(std::string_view text);

struct WeightedEndpoint {
  SocketAddr addr;
  // The discovery record the entry was made from; none for a static list.
  std::shared_ptr<const qorvel_sd::Endpoint> endpoint;
  std::uint32_t weight = 0;

  static WeightedEndpoint from_consul(std::shared_ptr<const qorvel_sd::Endpoint> endpoint);
};

class VexoTask;

// Where an address manager finds its addresses.
struct ServiceResolver {
  // A fixed list, weight 100 each.
  struct Static {
    std::vector<SocketAddr> addrs;
  };
  // One agent lookup of a service name.
  struct Discovery {
    std::string service_name;
    std::optional<std::string> idc;
    std::optional<std::string> cluster;
    std::optional<std::string> addr_family;
  };
  // The naming service's entry for the bucket, then an agent lookup of it.
  struct Vexo {
    std::shared_ptr<VexoTask> task;
  };

  std::variant<Static, Discovery, Vexo> source;
  // The agent cache lookups go through; null: the process's.
  std::shared_ptr<qorvel_sd::CachedClient> discovery;
};

}  // namespace qorvel_yorv_sdk
