/*
 * Converts socket addresses to and from text and wraps a discovered endpoint with its weight. IPv6
 * is written and read in brackets, because its own colons would otherwise blur where the port
 * starts. Parsing reports bad input as an empty optional, and the list parser builds on the single
 * one.
 */
#include "qorvel_yorv_sdk/address/types.h"

#include <fmt/format.h>

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace qorvel_yorv_sdk {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reports overflow for a uint16_t, so "65535" parses and "65536" is refused.
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::string socket_addr_text(const SocketAddr& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  boost::system::error_code error;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" `close` is 4, so the address is the 3 characters from 1 and the port starts
    // at 6.
    const auto address =
        boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), error);
    const auto port = parse_port(text.substr(close + 2));
    if (error || !port) return std::nullopt;
    return SocketAddr(address, *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only IPv4 is accepted here, so IPv6 without brackets fails.
  const auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  const auto port = parse_port(text.substr(colon + 1));
  if (error || !port) return std::nullopt;
  return SocketAddr(address, *port);
}

std::vector<SocketAddr> parse_socket_addr_list(std::string_view text) {
  std::vector<SocketAddr> addrs;
  while (true) {
    const std::size_t end = text.find(';');
    // Items that do not parse, empty ones included, are skipped without failing the list.
    if (auto addr = parse_socket_addr(text.substr(0, end))) addrs.push_back(*addr);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return addrs;
}

WeightedEndpoint WeightedEndpoint::from_consul(std::shared_ptr<const qorvel_sd::Endpoint> endpoint) {
  WeightedEndpoint out;
  // Both fields are copied before the pointer is moved away on the last step.
  out.addr = endpoint->addr;
  out.weight = endpoint->weight;
  out.endpoint = std::move(endpoint);
  return out;
}

}  // namespace qorvel_yorv_sdk
