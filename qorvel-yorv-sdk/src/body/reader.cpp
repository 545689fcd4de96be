/*
 * Provides body sources that yield chunks through next(), where an empty optional means the end
 * and an error ends the transfer. The simple ones hand out buffers held in memory, and
 * InternalReader adds a check that the source delivered its known size. MultifunctionalReader
 * wraps another source and combines the length limit, a running CRC-64 and rate limiting. Its
 * checks run in a fixed order, so that the checksum is published before the last declared chunk is
 * handed over.
 */
#include "qorvel_yorv_sdk/body/reader.h"

#include <fmt/format.h>

#include <utility>

namespace qorvel_yorv_sdk {
namespace {

using platform::Bytes;

}  // namespace

platform::Error premature_end(std::uint64_t expected, std::uint64_t actual) {
  return platform::Error{platform::Errc::io,
                         fmt::format("premature end, expected {}, actual {}", expected, actual)};
}

asio::awaitable<ChunkResult> StreamVec::next() {
  // Leaves an empty optional behind, so the second call reports the end.
  std::optional<Bytes> out = std::exchange(buffer_, std::nullopt);
  co_return out;
}

asio::awaitable<ChunkResult> StreamBytesList::next() {
  if (buffers_.empty()) co_return std::optional<Bytes>();
  Bytes front = std::move(buffers_.front());
  buffers_.pop_front();
  co_return std::optional<Bytes>(std::move(front));
}

std::shared_ptr<InternalReader> InternalReader::of_buffer(Bytes buffer) {
  // Taken before the buffer is moved into the list.
  const std::uint64_t size = buffer.size();
  std::vector<Bytes> one;
  one.push_back(std::move(buffer));
  return std::make_shared<InternalReader>(std::make_shared<StreamBytesList>(std::move(one)), size);
}

std::shared_ptr<InternalReader> InternalReader::of_bytes_list(std::vector<Bytes> buffers) {
  std::uint64_t size = 0;
  for (const Bytes& buffer : buffers) size += buffer.size();
  return std::make_shared<InternalReader>(std::make_shared<StreamBytesList>(std::move(buffers)),
                                          size);
}

asio::awaitable<ChunkResult> InternalReader::next() {
  ChunkResult item = co_await inner_->next();
  if (!item) co_return item;
  if (*item) {
    read_bytes_ += (*item)->size();
    co_return item;
  }
  // Only a shortfall is an error here; a source that delivers more than `size_` passes.
  if (size_ && read_bytes_ < *size_) co_return std::unexpected(premature_end(*size_, read_bytes_));
  co_return item;
}

MultifunctionalReader::MultifunctionalReader(std::shared_ptr<platform::http::BodySource> inner,
                                             Crc64Cell cell, std::int64_t content_length,
                                             bool limit_to_content_length, bool cut_at_length)
    : inner_(std::move(inner)),
      cell_(std::move(cell)),
      limit_(limit_to_content_length),
      cut_at_length_(cut_at_length) {
  // Without a cell there is nowhere to publish, so no checksum is computed.
  if (cell_) digest_.emplace(0);
  // A negative length means unknown and leaves `content_length_` unset, which switches off the
  // length checks.
  if (content_length >= 0) content_length_ = static_cast<std::uint64_t>(content_length);
}

void MultifunctionalReader::set_init_crc64(std::uint64_t crc) noexcept {
  // The digest continues the object's CRC-64: chaining a seed is the same
  // as combining the two ranges.
  if (digest_) digest_.emplace(crc);
}

void MultifunctionalReader::publish_crc64() {
  if (!digest_ || !cell_) return;
  std::uint64_t expected = 0;
  // Stores only while the cell still holds 0, so a nonzero value published earlier stays and a
  // repeated call does no harm.
  cell_->compare_exchange_strong(expected, digest_->value());
}

// Waits until the limiter has granted the whole chunk, possibly in several parts.
asio::awaitable<platform::Result<void>> MultifunctionalReader::admit(std::size_t bytes) {
  if (!limiter_) co_return platform::Result<void>();
  auto owed = static_cast<std::int64_t>(bytes);
  for (;;) {
    const platform::RateLimitDecision decision = limiter_->acquire(owed);
    if (decision.granted) {
      // Each grant restarts the count, so the limit applies to refusals in a row and not to the
      // total for a large chunk.
      acquire_times_ = 0;
      // A partial grant leaves a remainder, which is requested on the next round.
      owed = decision.remaining;
      if (owed <= 0) co_return platform::Result<void>();
      continue;
    }
    if (++acquire_times_ > kMaxAcquireTimes) {
      co_return platform::make_error(platform::Errc::io, "exceeded max acquire times");
    }
    co_await limiter_->wait(decision.wait);
  }
}

// Reads on past the declared length to prove that nothing follows. Empty chunks are skipped, since
// they carry no data and do not mark the end.
asio::awaitable<platform::Result<void>> MultifunctionalReader::expect_source_end() {
  for (;;) {
    ChunkResult more = co_await inner_->next();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return platform::Result<void>();
    if (!(*more)->empty()) {
      co_return platform::make_error(
          platform::Errc::io,
          fmt::format("body longer than its declared length {}", *content_length_));
    }
  }
}

// Passes one chunk on, after cutting, hashing, the length check and rate limiting, in that order.
asio::awaitable<ChunkResult> MultifunctionalReader::next() {
  if (limit_ && finished_) co_return std::optional<Bytes>();
  if (limit_ && content_length_ && read_bytes_ >= *content_length_) {
    // A body declared empty never reaches the check of its last byte:
    // bytes it still holds would be lost under an empty object.
    if (!finished_ && !cut_at_length_ && read_bytes_ == 0) {
      if (auto ended = co_await expect_source_end(); !ended) {
        co_return std::unexpected(std::move(ended.error()));
      }
    }
    if (!finished_) publish_crc64();
    finished_ = true;
    co_return std::optional<Bytes>();
  }
  ChunkResult item = co_await inner_->next();
  if (!item) co_return item;
  if (!*item) {
    // With the limit on, a source that ends early is an error, and no checksum is published for
    // the partial body.
    if (limit_ && content_length_ && read_bytes_ < *content_length_) {
      co_return std::unexpected(premature_end(*content_length_, read_bytes_));
    }
    publish_crc64();
    finished_ = true;
    co_return item;
  }
  Bytes chunk = std::move(**item);
  bool cut = false;
  if (limit_ && content_length_ && read_bytes_ + chunk.size() > *content_length_) {
    // With 10 bytes declared and 8 already read, a chunk of 5 is cut to its first 2.
    chunk = chunk.slice(0, *content_length_ - read_bytes_);
    cut = true;
  }
  read_bytes_ += chunk.size();
  bool completes = false;
  if (!chunk.empty()) {
    // Hashes after the cut, so the checksum covers the bytes handed on and not the excess.
    if (digest_) digest_->update(chunk.span());
    completes = content_length_ && read_bytes_ == *content_length_;
  }
  if (completes && limit_ && !cut_at_length_) {
    // Bytes past the declared length would be bytes of the object lost:
    // refuse before the last declared byte goes out.
    if (cut) {
      co_return platform::make_error(
          platform::Errc::io,
          fmt::format("body longer than its declared length {}", *content_length_));
    }
    // The chunk fits exactly, but the source may still hold more; it is asked before this last
    // chunk is released.
    if (auto ended = co_await expect_source_end(); !ended) {
      co_return std::unexpected(std::move(ended.error()));
    }
  }
  // Published before the wait for the limiter, so a caller that stops after the last declared byte
  // finds the checksum in the cell.
  if (completes) publish_crc64();
  if (auto admitted = co_await admit(chunk.size()); !admitted) {
    co_return std::unexpected(std::move(admitted.error()));
  }
  if (completes) finished_ = true;
  co_return std::optional<Bytes>(std::move(chunk));
}

}  // namespace qorvel_yorv_sdk
