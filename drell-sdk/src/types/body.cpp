#include "drell_sdk/types/body.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "platform/codec/crc.h"
#include "platform/file/read_file.h"

namespace drell_sdk::types {
namespace {

using ChunkResult = platform::Result<std::optional<platform::Bytes>>;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

ChunkResult end_of_body() {
  return std::optional<platform::Bytes>();
}
ChunkResult chunk_of(platform::Bytes bytes) {
  return std::optional<platform::Bytes>(std::move(bytes));
}

// A failed blocking task, told apart from the operation's own failure.
platform::Error blocking_failure(std::string_view label, platform::Error error) {
  if (error.code == platform::Errc::io) return error;
  return platform::Error{platform::Errc::io,
                         fmt::format("blocking {} task failed: {}", label, error.message), 0};
}

// Buffers handed out in order, the last one cut at the budget.
class ChunkListSource final : public platform::http::BodySource {
 public:
  ChunkListSource(const std::vector<platform::Bytes>& list, std::uint64_t budget) {
    for (const platform::Bytes& chunk : list) {
      if (budget == 0) break;
      platform::Bytes taken =
          chunk.slice(0, static_cast<std::size_t>(std::min<std::uint64_t>(budget, chunk.size())));
      budget -= taken.size();
      size_ += taken.size();
      chunks_.push_back(std::move(taken));
    }
  }
  std::uint64_t size() const noexcept { return size_; }

  asio::awaitable<ChunkResult> next() override {
    if (chunks_.empty()) co_return end_of_body();
    platform::Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return chunk_of(std::move(chunk));
  }

 private:
  std::deque<platform::Bytes> chunks_;
  std::uint64_t size_ = 0;
};

// A file from its first byte, at most `budget` bytes. A file shorter than
// the budget ends the stream early; the transport then fails the request,
// which announced more.
class FileSource final : public platform::http::BodySource {
 public:
  FileSource(platform::ReadFile file, std::uint64_t budget, bool whole_chunks)
      : file_(std::move(file)), remaining_(budget), whole_chunks_(whole_chunks) {}

  asio::awaitable<ChunkResult> next() override {
    if (!file_.is_open()) co_return end_of_body();
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunkSize, remaining_));
    if (length == 0) {
      file_.close();
      co_return end_of_body();
    }
    platform::Result<platform::Bytes> chunk;
    if (whole_chunks_) {
      chunk = co_await file_.read_full(length);
    } else {
      chunk = co_await file_.read_some(length);
    }
    if (!chunk) {
      file_.close();
      co_return std::unexpected(blocking_failure("file read", std::move(chunk.error())));
    }
    if (chunk->empty()) {
      file_.close();
      co_return end_of_body();
    }
    remaining_ -= chunk->size();
    co_return chunk_of(std::move(*chunk));
  }

 private:
  platform::ReadFile file_;
  std::uint64_t remaining_;
  bool whole_chunks_;
};

// A caller's stream within its declared length: chunks pass until the
// length is reached, then the stream must end. Data beyond the length
// fails the body instead of being cut off: an upload reported as done with
// part of the caller's data left out would be lost data. An error where
// the stream should end fails the body too: the source says the bytes it
// gave are not sound (a download whose checksum did not match).
class StreamBudget final : public platform::http::BodySource {
 public:
  StreamBudget(ByteStream inner, std::uint64_t budget)
      : inner_(std::move(inner)), budget_(budget) {}

  asio::awaitable<ChunkResult> next() override {
    if (budget_ == 0) co_return co_await drain();
    auto item = co_await inner_->next();
    if (!item || !*item) co_return item;
    platform::Bytes chunk = std::move(**item);
    if (chunk.size() > budget_) co_return longer_than_declared();
    budget_ -= chunk.size();
    if (budget_ == 0) {
      // The transport asks for nothing past the declared length: the check
      // that nothing follows is made before the last bytes go out.
      if (auto rest = co_await drain(); !rest) co_return rest;
    }
    co_return chunk_of(std::move(chunk));
  }

 private:
  asio::awaitable<ChunkResult> drain() {
    while (!drained_) {
      auto item = co_await inner_->next();
      if (!item) co_return item;
      if (!*item) {
        drained_ = true;
        break;
      }
      if (!(*item)->empty()) co_return longer_than_declared();
    }
    co_return end_of_body();
  }
  ChunkResult longer_than_declared() const {
    return platform::make_error(
        platform::Errc::io,
        fmt::format("stream body longer than its declared length {}", declared_));
  }

  ByteStream inner_;
  std::uint64_t budget_;
  const std::uint64_t declared_ = budget_;
  bool drained_ = false;
};

// Keeps the CRC-64 of the bytes that pass in the cell, the running value
// after every chunk. Sent by a client that shows it the bytes it sends, it
// digests them there, right after the send copy.
class Crc64Stage final : public platform::http::BodySource {
 public:
  Crc64Stage(ByteStream inner, Crc64Cell cell) : inner_(std::move(inner)), cell_(std::move(cell)) {}

  asio::awaitable<ChunkResult> next() override {
    auto item = co_await inner_->next();
    if (!watching_ && item && *item) digest((*item)->span());
    co_return item;
  }
  bool watch_sent() override {
    watching_ = true;
    return true;
  }
  void sent(std::span<const std::uint8_t> bytes) override { digest(bytes); }

 private:
  void digest(std::span<const std::uint8_t> bytes) {
    crc_.update(bytes);
    cell_->store(crc_.value(), std::memory_order_release);
  }

  ByteStream inner_;
  Crc64Cell cell_;
  platform::Crc64 crc_;
  bool watching_ = false;
};

// One buffer as a source.
class SingleChunk final : public platform::http::BodySource {
 public:
  explicit SingleChunk(platform::Bytes chunk) : chunk_(std::move(chunk)) {}
  asio::awaitable<ChunkResult> next() override {
    if (!chunk_ || chunk_->empty()) co_return end_of_body();
    platform::Bytes chunk = std::move(*chunk_);
    chunk_.reset();
    co_return chunk_of(std::move(chunk));
  }

 private:
  std::optional<platform::Bytes> chunk_;
};

// The CRC stage and the pacing around a source, as an HTTP body.
platform::http::Body finish(ByteStream source, std::optional<std::uint64_t> length,
                            const std::shared_ptr<rate_limiter::RateLimiter>& limiter,
                            const Crc64Cell& crc64) {
  if (crc64) source = std::make_shared<Crc64Stage>(std::move(source), crc64);
  if (limiter)
    source = std::make_shared<rate_limiter::RateLimitedStream>(std::move(source), limiter);
  return platform::http::Body::stream(std::move(source), length);
}

}  // namespace

asio::awaitable<platform::Result<ByteStream>> open_file_upload_stream(
    std::string path, std::optional<std::uint64_t> limit, bool async_file_io) {
  auto file = co_await platform::ReadFile::open(std::move(path));
  if (!file)
    co_return std::unexpected(blocking_failure("open upload file", std::move(file.error())));
  co_return std::make_shared<FileSource>(std::move(*file), limit.value_or(kNoLimit),
                                         !async_file_io);
}

asio::awaitable<std::optional<std::uint64_t>> Body::content_length() const {
  if (const auto* bytes = std::get_if<platform::Bytes>(&kind_)) co_return bytes->size();
  if (const auto* list = std::get_if<std::vector<platform::Bytes>>(&kind_)) {
    std::uint64_t total = 0;
    for (const platform::Bytes& chunk : *list) total += chunk.size();
    co_return total;
  }
  if (const auto* file = std::get_if<File>(&kind_)) {
    auto size = co_await platform::file_size(file->path);
    if (!size) co_return std::nullopt;  // the attempt that opens the file reports why
    co_return *size;
  }
  co_return std::nullopt;
}

asio::awaitable<platform::Result<platform::http::Body>> Body::to_http_body(
    std::optional<std::uint64_t> limit, std::shared_ptr<rate_limiter::RateLimiter> limiter,
    Crc64Cell crc64, bool async_file_io) const {
  if (const auto* bytes = std::get_if<platform::Bytes>(&kind_)) {
    platform::Bytes data =
        limit ? bytes->slice(
                    0, static_cast<std::size_t>(std::min<std::uint64_t>(*limit, bytes->size())))
              : *bytes;
    if (!limiter && !crc64 && (!limit || *limit == data.size())) {
      co_return platform::http::Body::bytes(std::move(data));
    }
    const std::uint64_t length = limit.value_or(data.size());
    co_return finish(std::make_shared<SingleChunk>(std::move(data)), length, limiter, crc64);
  }
  if (const auto* list = std::get_if<std::vector<platform::Bytes>>(&kind_)) {
    auto source = std::make_shared<ChunkListSource>(*list, limit.value_or(kNoLimit));
    const std::uint64_t length = limit.value_or(source->size());
    co_return finish(std::move(source), length, limiter, crc64);
  }
  if (const auto* file = std::get_if<File>(&kind_)) {
    auto source = co_await open_file_upload_stream(file->path, limit, async_file_io);
    if (!source) co_return std::unexpected(std::move(source.error()));
    co_return finish(std::move(*source), limit, limiter, crc64);
  }
  co_return platform::make_error(platform::Errc::invalid_argument,
                                 "a stream body is sent once and converted by into_http_body");
}

asio::awaitable<platform::Result<platform::http::Body>> Body::into_http_body(
    std::optional<std::uint64_t> limit, std::shared_ptr<rate_limiter::RateLimiter> limiter,
    Crc64Cell crc64, bool async_file_io) && {
  auto* stream = std::get_if<ByteStream>(&kind_);
  if (stream == nullptr) {
    co_return co_await to_http_body(limit, std::move(limiter), std::move(crc64), async_file_io);
  }
  ByteStream source = std::move(*stream);
  if (limit) source = std::make_shared<StreamBudget>(std::move(source), *limit);
  co_return finish(std::move(source), limit, limiter, crc64);
}

}  // namespace drell_sdk::types
