#pragma once
// Request and download bodies as they pass through the SDK: the in-memory
// sources, the reader that counts a body against its expected length, and
// the wrapper that holds a body to its declared length, computes its
// CRC-64 and paces it by a rate limiter.
//
// Chunks are never copied: a cut takes a slice of the shared buffer. Every
// failure is a platform::Errc::io error with a lower-case message.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "platform/http/response.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

// One buffer, handed out whole.
class StreamVec final : public platform::http::BodySource {
 public:
  explicit StreamVec(platform::Bytes buffer) : buffer_(std::move(buffer)) {}
  asio::awaitable<ChunkResult> next() override;

 private:
  std::optional<platform::Bytes> buffer_;
};

// Several buffers, handed out front to back.
class StreamBytesList final : public platform::http::BodySource {
 public:
  explicit StreamBytesList(std::vector<platform::Bytes> buffers)
      : buffers_(buffers.begin(), buffers.end()) {}
  asio::awaitable<ChunkResult> next() override;

 private:
  std::deque<platform::Bytes> buffers_;
};

// A response body as a chunk source.
class ResponseBody final : public platform::http::BodySource {
 public:
  explicit ResponseBody(platform::http::BodyStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<ChunkResult> next() override { return stream_.next(); }

 private:
  platform::http::BodyStream stream_;
};

// Passes its source's chunks on and counts them; made with a size, a
// source that ends short of it fails with "premature end, expected {},
// actual {}".
class InternalReader final : public BodyReader {
 public:
  InternalReader(std::shared_ptr<platform::http::BodySource> inner,
                 std::optional<std::uint64_t> size)
      : inner_(std::move(inner)), size_(size) {}

  // One buffer; its length is the size.
  static std::shared_ptr<InternalReader> of_buffer(platform::Bytes buffer);
  // A list of buffers; the sum of their lengths is the size.
  static std::shared_ptr<InternalReader> of_bytes_list(std::vector<platform::Bytes> buffers);

  asio::awaitable<ChunkResult> next() override;
  std::optional<std::uint64_t> length() const override { return size_; }
  std::uint64_t read_bytes() const noexcept { return read_bytes_; }

 private:
  std::shared_ptr<platform::http::BodySource> inner_;
  std::optional<std::uint64_t> size_;
  std::uint64_t read_bytes_ = 0;
};

// The cell into which a body publishes its CRC-64 once, when it ends.
using Crc64Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

// The body wrapper of uploads and downloads.
//
// With a declared length and the length limit on, the body is held to that
// length: a source that ends short fails with "premature end, expected {},
// actual {}", and one that holds more fails with "body longer than its
// declared length {}" before its last declared byte goes out, unless the
// source is a file sent from an offset, which is cut there by design.
//
// With a cell, the CRC-64 of what passes (after the initial CRC-64 when one
// is set) is published into it when the body completes: on its last
// declared byte, or at its end.
//
// With a limiter, each chunk waits for its tokens (in capacity-sized steps
// when it is larger than the bucket); 30 refusals in a row are waited out,
// the 31st fails the body with "exceeded max acquire times".
class MultifunctionalReader final : public BodyReader {
 public:
  // `content_length` below 0: none declared.
  MultifunctionalReader(std::shared_ptr<platform::http::BodySource> inner, Crc64Cell cell,
                        std::int64_t content_length, bool limit_to_content_length,
                        bool cut_at_length = false);

  void set_init_crc64(std::uint64_t crc) noexcept;
  void set_rate_limiter(std::shared_ptr<RateLimiter> limiter) { limiter_ = std::move(limiter); }

  asio::awaitable<ChunkResult> next() override;
  std::optional<std::uint64_t> length() const override { return content_length_; }
  std::uint64_t read_bytes() const noexcept { return read_bytes_; }

  static constexpr std::int64_t kMaxAcquireTimes = 30;

 private:
  void publish_crc64();
  asio::awaitable<platform::Result<void>> admit(std::size_t bytes);
  // After the last declared byte: the source must end there.
  asio::awaitable<platform::Result<void>> expect_source_end();

  std::shared_ptr<platform::http::BodySource> inner_;
  Crc64Cell cell_;
  std::optional<platform::Crc64> digest_;
  std::optional<std::uint64_t> content_length_;
  bool limit_;
  bool cut_at_length_;
  std::shared_ptr<RateLimiter> limiter_;
  std::uint64_t read_bytes_ = 0;
  std::int64_t acquire_times_ = 0;
  bool finished_ = false;
};

// "premature end, expected {}, actual {}" as an I/O error.
platform::Error premature_end(std::uint64_t expected, std::uint64_t actual);

}  // namespace qorvel_yorv_sdk
