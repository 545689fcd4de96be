// Loopback ports for tests and benchmarks, every system call checked.
//
//   auto closed = yorv_test::LoopbackPort::closed();   // connections are refused
//   ASSERT_TRUE(closed) << closed.error();
//   std::string dead = "http://127.0.0.1:" + std::to_string(closed->port());
//   auto listener = yorv_test::LoopbackPort::listening(8);  // accept() on fd()
//
//   auto port = yorv_test::free_port();                // for a child server to bind
//   ASSERT_TRUE(port) << port.error();
//   auto two = yorv_test::free_ports(2);               // distinct ones
//
// A closed port stays bound (without listening) while its object lives, so
// no other process on a shared machine can start listening there and turn a
// refused connection into an answered one. A free port is released before
// it is returned: a server that then fails to bind it must say so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace yorv_test {

namespace ports_detail {

inline std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A TCP socket bound to an ephemeral loopback port, and that port.
inline std::expected<std::pair<int, std::uint16_t>, std::string> bind_ephemeral() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failure("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string error = failure("bind");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string error = failure("getsockname");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return std::pair{fd, ntohs(address.sin_port)};
}

}  // namespace ports_detail

// A loopback port held by a socket of this object: bound without listening
// (connections are refused) or listening. The port is released with it.
class LoopbackPort {
 public:
  static std::expected<LoopbackPort, std::string> closed() {
    auto bound = ports_detail::bind_ephemeral();
    if (!bound) return std::unexpected(std::move(bound.error()));
    return LoopbackPort(bound->first, bound->second);
  }

  static std::expected<LoopbackPort, std::string> listening(int backlog) {
    auto port = closed();
    if (port && ::listen(port->fd_, backlog) != 0) {
      return std::unexpected(ports_detail::failure("listen"));
    }
    return port;
  }

  LoopbackPort(LoopbackPort&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}
  LoopbackPort& operator=(LoopbackPort&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      port_ = std::exchange(other.port_, 0);
    }
    return *this;
  }
  ~LoopbackPort() { release(); }

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  LoopbackPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// `count` distinct loopback ports that were free when asked, for a child
// server that binds them itself.
inline std::expected<std::vector<std::uint16_t>, std::string> free_ports(std::size_t count) {
  std::vector<int> held;  // every port stays bound until all are chosen
  std::vector<std::uint16_t> ports;
  std::string error;
  while (ports.size() < count) {
    auto bound = ports_detail::bind_ephemeral();
    if (!bound) {
      error = std::move(bound.error());
      break;
    }
    held.push_back(bound->first);
    ports.push_back(bound->second);
  }
  for (int fd : held) ::close(fd);
  if (!error.empty()) return std::unexpected(std::move(error));
  return ports;
}

inline std::expected<std::uint16_t, std::string> free_port() {
  auto ports = free_ports(1);
  if (!ports) return std::unexpected(std::move(ports.error()));
  return ports->front();
}

// Whether something accepts connections on the loopback port.
inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace yorv_test
