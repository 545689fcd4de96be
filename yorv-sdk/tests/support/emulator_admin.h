#pragma once
// Admin requests to the storage-service emulator that carry headers of
// their own: a bucket that keeps every version of its keys, and objects
// stored with user metadata. (EmulatorProcess::admin sends a content type
// only.) Blocking, with a minimal HTTP/1.1 exchange, like the admin calls
// of EmulatorProcess.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "platform/json/parse.h"

namespace yorv_sdk::admin_testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline yorv_test::AdminResponse admin_with_headers(const yorv_test::EmulatorProcess& emulator,
                                                   std::string_view method, std::string_view path,
                                                   const Headers& headers,
                                                   std::string_view body = {}) {
  std::string request;
  request.append(method).append(" /_emulator/").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: localhost:").append(std::to_string(emulator.port())).append("\r\n");
  for (const auto& [name, value] : headers) request.append(name + ": " + value + "\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n").append(body);

  yorv_test::AdminResponse answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(emulator.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string_view rest = request;
    bool sent = true;
    while (!rest.empty() && sent) {
      ssize_t count = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      sent = count > 0;
      if (sent) rest.remove_prefix(static_cast<std::size_t>(count));
    }
    char buffer[16 * 1024];
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  const std::size_t head_end = raw.find("\r\n\r\n");
  int status = 0;
  if (head_end != std::string::npos && std::sscanf(raw.c_str(), "HTTP/1.%*d %d", &status) == 1) {
    answer.status = status;
    answer.body = raw.substr(head_end + 4);
  }
  return answer;
}

// A bucket that keeps every version of its keys; false when refused.
inline bool create_versioned_bucket(const yorv_test::EmulatorProcess& emulator,
                                    std::string_view bucket) {
  const int status = admin_with_headers(emulator, "PUT", "buckets/" + std::string(bucket),
                                        {{"x-emulator-versioning", "true"}})
                         .status;
  return status >= 200 && status < 300;
}

// Stores an object (keys without characters that need encoding) with the
// given headers; its version id (empty when the bucket keeps none), or
// nothing when refused.
inline std::optional<std::string> put_object_with_headers(
    const yorv_test::EmulatorProcess& emulator, std::string_view bucket, std::string_view key,
    std::string_view data, const Headers& headers = {}) {
  yorv_test::AdminResponse answer = admin_with_headers(
      emulator, "PUT", "objects/" + std::string(bucket) + "/" + std::string(key), headers, data);
  if (answer.status != 200) return std::nullopt;
  auto parsed = platform::json::parse_strict(answer.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* version = parsed->as_object().if_contains("version_id");
  return version != nullptr && version->is_string() ? std::string(version->as_string())
                                                    : std::string();
}

}  // namespace yorv_sdk::admin_testing
