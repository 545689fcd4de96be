#pragma once
// Upload bodies: bytes, a list of byte chunks, a local file or a one-shot
// stream, turned into an HTTP request body for each attempt.
//
// Every kind but the stream is replayable: each attempt builds a fresh HTTP
// body (a file is opened anew and read from its first byte). A stream is
// sent once. Bodies are cut at the request's content length, except that a
// stream delivering more than that length fails its upload rather than
// having its end cut off and the rest reported as uploaded.
//
// The bytes that leave pass a CRC-64 whose running value a cell receives
// (when one is given), and are paced by a rate limiter (when one is given).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drell_sdk/rate_limiter/rate_limiter.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/runtime/async.h"

namespace drell_sdk::types {

// The CRC-64 of the bytes an attempt sent so far.
using Crc64Cell = std::shared_ptr<std::atomic<std::uint64_t>>;
using ByteStream = std::shared_ptr<platform::http::BodySource>;

inline constexpr std::size_t kFileChunkSize = 65536;

class Body {
 public:
  struct File {
    std::string path;
  };
  using Kind = std::variant<platform::Bytes, std::vector<platform::Bytes>, File, ByteStream>;

  Body() : kind_(platform::Bytes()) {}
  static Body bytes(platform::Bytes data) { return Body(Kind(std::move(data))); }
  static Body chunks(std::vector<platform::Bytes> list) { return Body(Kind(std::move(list))); }
  static Body file(std::string path) { return Body(Kind(File{std::move(path)})); }
  static Body stream(ByteStream stream) { return Body(Kind(std::move(stream))); }

  const Kind& kind() const noexcept { return kind_; }
  bool is_stream() const noexcept { return std::holds_alternative<ByteStream>(kind_); }

  // The byte count of bytes and chunks, a file's size from its metadata
  // (none when that cannot be read), none for a stream.
  asio::awaitable<std::optional<std::uint64_t>> content_length() const;

  // A fresh HTTP body for one attempt of a replayable kind. Fails with the
  // I/O error of opening a file ("blocking open upload file task failed:
  // ..." when the blocking task itself failed).
  asio::awaitable<platform::Result<platform::http::Body>> to_http_body(
      std::optional<std::uint64_t> limit, std::shared_ptr<rate_limiter::RateLimiter> limiter,
      Crc64Cell crc64, bool async_file_io) const;
  // The same for any kind, consuming the body: the one conversion of a
  // stream.
  asio::awaitable<platform::Result<platform::http::Body>> into_http_body(
      std::optional<std::uint64_t> limit, std::shared_ptr<rate_limiter::RateLimiter> limiter,
      Crc64Cell crc64, bool async_file_io) &&;

 private:
  explicit Body(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

// A local file from its first byte, at most `limit` bytes, in chunks of at
// most 65536 bytes: what one read gives (async_file_io) or whole chunks.
asio::awaitable<platform::Result<ByteStream>> open_file_upload_stream(
    std::string path, std::optional<std::uint64_t> limit, bool async_file_io);

}  // namespace drell_sdk::types
