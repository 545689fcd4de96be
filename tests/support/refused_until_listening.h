// A loopback port that refuses connections until told to listen, then
// answers one request (its head and body read whole) with a fixed answer
// and closes: the first attempt of a call is refused, sending nothing, and
// a later one reaches a server.
//
//   yorv_test::RefusedUntilListening server(
//       "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
//   ASSERT_TRUE(server.port()) << server.port().error();
//   ... server.listen() from the wait between two attempts ...
//
// listen() is called from whatever the code under test runs between its
// attempts (a retry wait, a log line), so no timing is involved.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <string>
#include <thread>
#include <utility>

#include "ports.h"
#include "read_request.h"

namespace yorv_test {

class RefusedUntilListening {
 public:
  explicit RefusedUntilListening(std::string answer)
      : port_(LoopbackPort::closed()), answer_(std::move(answer)) {}
  RefusedUntilListening(const RefusedUntilListening&) = delete;
  RefusedUntilListening& operator=(const RefusedUntilListening&) = delete;
  ~RefusedUntilListening() {
    // Ends an accept still waiting (a call that never came back).
    if (port_) ::shutdown(port_->fd(), SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
  }

  const std::expected<LoopbackPort, std::string>& port() const { return port_; }
  // Whether listen() was called.
  bool listening() const { return listening_.load(); }

  // Starts listening and answering; a later call does nothing.
  void listen() {
    if (!port_ || listening_.exchange(true)) return;
    if (::listen(port_->fd(), 4) != 0) return;
    peer_ = std::thread([fd = port_->fd(), answer = answer_] {
      const int connection = ::accept(fd, nullptr, nullptr);
      if (connection < 0) return;
      read_request(connection);
      (void)::write(connection, answer.data(), answer.size());
      ::close(connection);
    });
  }

 private:
  std::expected<LoopbackPort, std::string> port_;
  std::string answer_;
  std::atomic<bool> listening_{false};
  std::thread peer_;
};

}  // namespace yorv_test
