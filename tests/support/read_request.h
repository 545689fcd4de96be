// Reads one HTTP request from a test server's connection, its body
// included (by Content-Length): a server that closed with bytes unread
// would reset the connection before the client reads the answer.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

namespace yorv_test {

inline std::size_t request_body_length(const std::string& request) {
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const std::size_t at = request.find(name);
    if (at != std::string::npos) return std::stoul(request.substr(at + std::strlen(name)));
  }
  return 0;
}

// Returns what was read; stops early when the peer closes or fails.
inline std::string read_request(int connection) {
  std::string request;
  char buffer[4096];
  for (;;) {
    const std::size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && request.size() >= end + 4 + request_body_length(request)) {
      return request;
    }
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0) return request;
    request.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace yorv_test
