// A loopback server that takes one connection and stops listening at once,
// so that every later connect is refused, then reads one request on it
// and answers with a fixed answer; with an empty answer it holds the
// connection unanswered until the client drops it (a request that went
// out and timed out). The call's first attempt reaches a server, its later
// ones send nothing.
//
//   yorv_test::AnswerOnceThenRefuse server("HTTP/1.1 500 ...\r\n\r\n");
//   ASSERT_TRUE(server.port()) << server.port().error();
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <thread>
#include <utility>

#include "ports.h"
#include "read_request.h"

namespace yorv_test {

class AnswerOnceThenRefuse {
 public:
  explicit AnswerOnceThenRefuse(std::string answer) : port_(LoopbackPort::listening(4)) {
    if (!port_) return;
    peer_ = std::thread([fd = port_->fd(), answer = std::move(answer)] {
      const int connection = ::accept(fd, nullptr, nullptr);
      ::shutdown(fd, SHUT_RDWR);
      if (connection < 0) return;
      read_request(connection);
      if (answer.empty()) {
        char byte = 0;
        while (::read(connection, &byte, 1) == 1) {
        }
      } else {
        (void)::write(connection, answer.data(), answer.size());
      }
      ::close(connection);
    });
  }
  AnswerOnceThenRefuse(const AnswerOnceThenRefuse&) = delete;
  AnswerOnceThenRefuse& operator=(const AnswerOnceThenRefuse&) = delete;
  ~AnswerOnceThenRefuse() {
    // Ends an accept still waiting (a call that never connected).
    if (port_) ::shutdown(port_->fd(), SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
  }

  const std::expected<LoopbackPort, std::string>& port() const { return port_; }

 private:
  std::expected<LoopbackPort, std::string> port_;
  std::thread peer_;
};

}  // namespace yorv_test
