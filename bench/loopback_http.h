// The wire of the benchmarks' loopback HTTP/1.1 servers: a listening
// socket, requests read with blocking reads (the body's CRC-64 taken as its
// bytes arrive), answers written whole, and the CPU time of a server
// process and of its busiest thread. Each server (upload_server.h,
// copy_server.h, list_server.h) runs in a child process and serves each
// connection on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/crc.h"

namespace bench::loopback_http {

// Written by the server's threads, read by the benchmark: it lives in a
// page shared across the fork.
struct SharedStats {
  std::atomic<std::uint64_t> busiest_permille{0};
};

inline void note_body_share(SharedStats& stats, double cpu_seconds, double wall_seconds) {
  if (wall_seconds <= 0) return;
  auto permille = static_cast<std::uint64_t>(1000.0 * cpu_seconds / wall_seconds);
  std::uint64_t seen = stats.busiest_permille.load();
  while (permille > seen && !stats.busiest_permille.compare_exchange_weak(seen, permille)) {
  }
}

// utime + stime of a /proc/.../stat file, in seconds; -1 when unreadable.
inline double stat_cpu_seconds(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds a child process has used so far (every thread, ended ones
// too); 0 before it exists.
inline double child_cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// A listening TCP socket on a free port of the loopback address, and that
// port; -1 when none could be made.
inline int listen_on_loopback(std::uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Buffered reads from a connection: lines for the head and chunk sizes,
// large direct reads for bodies.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // One line without its CRLF; nullopt at the end of the connection or for
  // a line longer than the buffer.
  std::optional<std::string> line() {
    for (;;) {
      const char* start = buffer_.data() + begin_;
      const void* newline = std::memchr(start, '\n', end_ - begin_);
      if (newline != nullptr) {
        std::size_t length = static_cast<const char*>(newline) - start;
        std::string text(start, length);
        begin_ += length + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Up to `most` bytes: what is buffered, else one receive; empty at the
  // end of the connection.
  std::string_view some(std::size_t most) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      ssize_t got;
      do {
        got = ::recv(fd_, buffer_.data(), std::min(most, buffer_.size()), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return {};
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t count = std::min(most, end_ - begin_);
    std::string_view data(buffer_.data() + begin_, count);
    begin_ += count;
    return data;
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;

  bool fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) return false;
    ssize_t got;
    do {
      got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case

  bool has_query(const std::string& name) const { return query.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

inline std::optional<Request> read_head(Reader& reader) {
  std::optional<std::string> first = reader.line();
  if (!first) return std::nullopt;
  Request request;
  std::istringstream words(*first);
  std::string target, version;
  if (!(words >> request.method >> target >> version)) return std::nullopt;
  std::size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    std::string_view rest = std::string_view(target).substr(question + 1);
    while (!rest.empty()) {
      std::string_view pair = rest.substr(0, rest.find('&'));
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
      std::size_t equals = pair.find('=');
      request.query[std::string(pair.substr(0, equals))] =
          equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
    }
  }
  for (;;) {
    std::optional<std::string> line = reader.line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    request.headers[lower(line->substr(0, colon))] =
        trim(std::string_view(*line).substr(colon + 1));
  }
  return request;
}

struct Body {
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;
  std::string kept;  // the bytes themselves, when asked for
};

// Reads the whole body (Content-Length or chunked), checksumming it.
inline std::optional<Body> read_body(Reader& reader, const Request& request, bool keep) {
  Body body;
  auto take = [&](std::uint64_t length) {
    while (length > 0) {
      std::string_view data = reader.some(static_cast<std::size_t>(
          std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max())));
      if (data.empty()) return false;
      body.crc64 = platform::crc64(body.crc64, data);
      if (keep) body.kept.append(data);
      body.size += data.size();
      length -= data.size();
    }
    return true;
  };
  if (lower(request.header("transfer-encoding")) == "chunked") {
    for (;;) {
      std::optional<std::string> size_line = reader.line();
      if (!size_line) return std::nullopt;
      std::uint64_t length = 0;
      auto [end, error] =
          std::from_chars(size_line->data(), size_line->data() + size_line->size(), length, 16);
      if (error != std::errc()) return std::nullopt;
      if (length == 0) break;
      if (!take(length) || !reader.line()) return std::nullopt;
    }
    for (;;) {  // trailers, up to the empty line
      std::optional<std::string> trailer = reader.line();
      if (!trailer) return std::nullopt;
      if (trailer->empty()) break;
    }
    return body;
  }
  std::string length_text = request.header("content-length");
  std::uint64_t length = 0;
  if (!length_text.empty()) {
    auto [end, error] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (error != std::errc()) return std::nullopt;
  }
  if (!take(length)) return std::nullopt;
  return body;
}

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Error";
  }
}

inline std::string serialize(const Response& response, std::uint64_t request_number) {
  std::string text =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!response.body.empty()) {
    text += response.body.front() == '<' ? "Content-Type: application/xml\r\n"
                                         : "Content-Type: application/json\r\n";
  }
  text += "x-yorv-request-id: bench" + std::to_string(request_number) + "\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += response.body;
  return text;
}

}  // namespace bench::loopback_http
