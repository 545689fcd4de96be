#pragma once
// The answer to a request: its head, and its body as a stream of chunks.
//
// The body arrives in chunks of at most the client's receive buffer size.
// Chunks are slices of the client's reusable receive buffers: a chunk kept
// keeps its buffer out of the pool (read_all copies a small body out of its
// buffer for that reason).
// At most ClientOptions::body_queue_bytes (plus the chunk being delivered)
// wait for the reader; beyond that the transfer pauses until the reader
// catches up, so a large body is never held in memory.
//
// Dropping the stream (or the response) before the end, or cancelling a
// task while it waits in next(), stops the transfer and closes its
// connection; later reads then fail with Errc::cancelled.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/header.h"

namespace platform::http {

namespace detail {
class Transfer;
}

// Queue figures of one body stream, for tests and diagnostics.
struct BodyStreamStats {
  std::size_t max_queued_bytes = 0;   // most bytes waiting for the reader
  std::size_t max_queued_chunks = 0;  // most chunks waiting for the reader
  std::uint64_t receive_pauses = 0;   // times the transfer paused for the reader
  std::uint64_t bytes_received = 0;   // body bytes taken from curl so far
  std::uint64_t reader_wake_ups = 0;  // times a reader waiting for chunks was woken
};

class BodyStream {
 public:
  BodyStream() = default;
  explicit BodyStream(std::shared_ptr<detail::Transfer> transfer);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream();

  // The next chunk (never empty), nothing at the end, or the transport
  // error that ended the transfer. Not to be called concurrently.
  asio::awaitable<Result<std::optional<Bytes>>> next();
  // What next() would give when it is at hand (a chunk already received,
  // or the end or error of a finished transfer), taken as next() takes it;
  // nothing, and nothing taken, when next() would have to wait.
  std::optional<Result<std::optional<Bytes>>> next_ready();
  // Stops the transfer now (on its strand, shortly after this returns).
  void cancel();
  BodyStreamStats stats() const;

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

// What the client knows when the response head is complete.
struct ResponseHead {
  int status = 0;
  // 10, 11, 20 or 30 for HTTP/1.0, 1.1, 2 and 3.
  int http_version = 0;
  // In the order received, names as received; repeated fields stay apart.
  std::vector<Header> headers;
  // The "Content-Length" the server declared, when it is one valid number.
  std::optional<std::uint64_t> content_length;
  std::string remote_ip;
  std::uint16_t remote_port = 0;
};

class Response {
 public:
  Response() = default;
  Response(ResponseHead head, BodyStream body);

  int status() const noexcept { return head_.status; }
  int http_version() const noexcept { return head_.http_version; }
  const std::vector<Header>& headers() const noexcept { return head_.headers; }
  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  std::optional<std::uint64_t> content_length() const noexcept { return head_.content_length; }
  const std::string& remote_ip() const noexcept { return head_.remote_ip; }
  std::uint16_t remote_port() const noexcept { return head_.remote_port; }
  const ResponseHead& head() const noexcept { return head_; }

  BodyStream& body() noexcept { return body_; }

  // The whole body. Fails with Errc::io, without reading on, once the body
  // is known to exceed `limit` bytes (at once when the declared length
  // does).
  asio::awaitable<Result<Bytes>> read_all(std::size_t limit);

 private:
  ResponseHead head_;
  BodyStream body_;
};

}  // namespace platform::http
