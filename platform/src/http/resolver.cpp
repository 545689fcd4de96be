#include "platform/http/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/runtime/runtime.h"

namespace platform::http {

namespace {

using Addresses = std::vector<asio::ip::address>;

Result<Addresses> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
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
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<Result<Addresses>> resolve(std::string host) override {
    if (auto now = resolve_now(host)) co_return std::move(*now);
    auto system_lookup = [host = std::move(host)] { return lookup(host); };
    co_return co_await spawn_blocking(std::move(system_lookup));
  }

  std::optional<Result<Addresses>> resolve_now(const std::string& host) override {
    if (is_localhost_name(host)) {
      return Addresses{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    }
    boost::system::error_code error;
    auto literal = asio::ip::make_address(host, error);
    if (!error) return Addresses{literal};
    return std::nullopt;
  }
};

}  // namespace

std::optional<Result<std::vector<asio::ip::address>>> Resolver::resolve_now(const std::string&) {
  return std::nullopt;
}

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

std::shared_ptr<Resolver> system_resolver() {
  // Never destroyed: runtime threads may resolve while the process exits.
  static const auto* instance = new std::shared_ptr<Resolver>(std::make_shared<SystemResolver>());
  return *instance;
}

}  // namespace platform::http
