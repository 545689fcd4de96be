// A loopback server whose answers carry more body than their
// Content-Length declares. The surplus goes out once the next request on
// the same connection has arrived, as bytes a server wrote after the
// declared body reach a client late: the client has ended that exchange
// and pooled the connection by then, so the surplus is what its next
// request on that connection reads first. The answer to that request
// follows the surplus; a HEAD's answer has no body and leaves none.
//
// Connections are served one after the other, each until the client closes
// it; `requests()` lists the request lines in the order they arrived.
//
//   yorv_test::SurplusAnswers server("data", "-and-more");
//   ASSERT_TRUE(server.port()) << server.port().error();
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ports.h"
#include "read_request.h"

namespace yorv_test {

class SurplusAnswers {
 public:
  SurplusAnswers(std::string body, std::string surplus)
      : port_(LoopbackPort::listening(4)), body_(std::move(body)), surplus_(std::move(surplus)) {
    if (port_) peer_ = std::thread([this] { serve(); });
  }
  SurplusAnswers(const SurplusAnswers&) = delete;
  SurplusAnswers& operator=(const SurplusAnswers&) = delete;
  ~SurplusAnswers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    if (port_) ::shutdown(port_->fd(), SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
  }

  const std::expected<LoopbackPort, std::string>& port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_->port()); }

  // "METHOD /path" of every request read so far, and the connection (0 for
  // the first) it came on.
  std::vector<std::pair<std::string, int>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (int index = 0;; ++index) {
      const int connection = ::accept(port_->fd(), nullptr, nullptr);
      if (connection < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(connection);
          return;
        }
        connection_ = connection;
      }
      std::string owed;  // the surplus of this connection's last answer
      for (;;) {
        const std::string request = read_request(connection);
        const std::size_t line_end = request.find("\r\n");
        if (line_end == std::string::npos) break;
        const std::string line = request.substr(0, request.find(' ', request.find(' ') + 1));
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(line, index);
        }
        const bool head = line.starts_with("HEAD ");
        std::string answer = owed + "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n" + (head ? "" : body_);
        owed = head ? "" : surplus_;
        if (::write(connection, answer.data(), answer.size()) !=
            static_cast<ssize_t>(answer.size())) {
          break;
        }
      }
      {
        std::lock_guard lock(mutex_);
        connection_ = -1;
      }
      ::close(connection);
    }
  }

  std::expected<LoopbackPort, std::string> port_;
  std::string body_;
  std::string surplus_;
  mutable std::mutex mutex_;
  int connection_ = -1;
  bool stopping_ = false;
  std::vector<std::pair<std::string, int>> requests_;
  std::thread peer_;
};

}  // namespace yorv_test
