#pragma once
// Body readers: the in-memory body sources, the reader that counts a body
// against its declared length and reports progress, the upload (and
// download) wrapper that adds CRC-64, cutting and rate limiting, and the
// adapter of a response body.
//
// Layers of an upload body, from the source outwards: MultiBytes (or
// StreamVec, a file, a caller's stream) -> InternalReader sized with the
// buffers' total -> MultifunctionalReader (for uploads) -> the HTTP client.
// Chunks are never copied, split or merged, only cut at a declared length.
// Every failure is a platform::Errc::io error with a lower-case message.
//
// Progress: a reader issues one Started record, one Transferred record per
// non-empty chunk, then one Succeeded record, or a Failed record for each
// error it answers. A record the listener's channel does not take at once
// holds the chunk back until it is taken, so a slow listener slows the body
// and records keep their order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "platform/http/response.h"
#include "yorv_sdk/body/body.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorv_sdk/body/transfer_status.h"

namespace yorv_sdk {

using ChunkSource = std::shared_ptr<platform::http::BodySource>;
using ChunkResult = platform::Result<std::optional<platform::Bytes>>;

// Several caller buffers, handed out one by one, unchanged. Copies share
// the buffers' storage.
class MultiBytes final : public platform::http::BodySource {
 public:
  MultiBytes() = default;
  explicit MultiBytes(platform::Bytes first) { push(std::move(first)); }
  explicit MultiBytes(std::vector<platform::Bytes> buffers) : buffers_(std::move(buffers)) {
    for (const platform::Bytes& buffer : buffers_) size_ += buffer.size();
  }

  void push(platform::Bytes buffer) {
    size_ += buffer.size();
    buffers_.push_back(std::move(buffer));
  }
  // The sum of the lengths of every buffer pushed (also those handed out).
  std::uint64_t size() const noexcept { return size_; }
  // The buffers not yet handed out, in order.
  std::span<const platform::Bytes> buffers() const noexcept {
    return std::span<const platform::Bytes>(buffers_).subspan(next_);
  }

  asio::awaitable<ChunkResult> next() override;
  std::optional<ChunkResult> next_ready() override;

 private:
  // A vector, not a deque: a body is copied and moved on every request,
  // and libstdc++'s deque allocates on each move and copy, even when empty.
  std::vector<platform::Bytes> buffers_;
  std::size_t next_ = 0;  // the first buffer not handed out
  std::uint64_t size_ = 0;
};

// One buffer handed out whole (JSON request documents).
class StreamVec final : public platform::http::BodySource {
 public:
  explicit StreamVec(platform::Bytes buffer) : buffer_(std::move(buffer)) {}
  asio::awaitable<ChunkResult> next() override;
  std::optional<ChunkResult> next_ready() override;

 private:
  std::optional<platform::Bytes> buffer_;
};

// A response body as a chunk source; a transport error becomes an I/O
// error carrying its text. Its length is unknown.
class StreamAdapter final : public platform::http::BodySource {
 public:
  explicit StreamAdapter(platform::http::BodyStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<ChunkResult> next() override;
  // A chunk the stream already received, or its end or error.
  std::optional<ChunkResult> next_ready() override;

 private:
  platform::http::BodyStream stream_;
};

// Wraps a chunk source: passes its chunks on unchanged and in order, counts
// them, and reports progress to a listener when one is attached. Made with
// a length, it finishes on the chunk that reaches the length (the source is
// not asked again), and a source that ends short of it fails with
// "premature end, expected {}, actual {}". An error of the source becomes
// an I/O error with that error's text; it does not finish the reader.
class InternalReader : public BodyReader {
 public:
  explicit InternalReader(ChunkSource inner);
  InternalReader(ChunkSource inner, std::uint64_t size);
  // Two readers must not pull from one source.
  InternalReader(const InternalReader&) = delete;
  InternalReader& operator=(const InternalReader&) = delete;
  InternalReader(InternalReader&&) = default;
  InternalReader& operator=(InternalReader&&) = default;

  asio::awaitable<ChunkResult> next() override;
  // At hand when the source's chunk is and no progress record is to be
  // sent.
  std::optional<ChunkResult> next_ready() override;
  std::optional<std::uint64_t> length() const override { return size_; }

  std::uint64_t consumed_bytes() const noexcept { return consumed_bytes_; }
  bool finished() const noexcept { return finished_; }
  // Replaces (and drops) the listener held before.
  void set_async_data_transfer_listener(DataTransferSender listener) {
    listener_ = std::move(listener);
  }

 protected:
  // Issues one progress record carrying the reader's counts, texts and
  // retry count. True when it was delivered at once, when there is no
  // listener, or when the channel is closed (a closed channel swallows
  // records: progress never fails a body). False when the channel is full:
  // the record then waits in the reader, and the caller completes the
  // delivery before it answers anything.
  bool async_send_data_transfer_status(DataTransferKind kind, std::int64_t step_bytes);
  // Waits until the pending record (if any) is in the channel or the
  // channel closed.
  asio::awaitable<void> complete_pending_delivery();
  platform::Error premature_end() const;

  ChunkSource inner_;
  std::optional<std::uint64_t> size_;
  std::uint64_t consumed_bytes_ = 0;
  bool start_pending_ = true;
  bool finished_ = false;
  std::optional<DataTransferStatus> pending_delivery_;
  std::optional<DataTransferSender> listener_;
  std::shared_ptr<RateLimiter> rate_limiter_;
  std::string operation_;
  std::string bucket_;
  std::string key_;
  std::int64_t retry_count_ = 0;

 private:
  // What the source answered, as next() and next_ready() both decide it.
  enum class Answer { failed, ended, chunk };
  // A source error becomes an I/O error and an end short of the length a
  // premature end (both `failed`); a chunk is counted.
  Answer settle(ChunkResult& item);
};

// A reader together with the total length it was sized with.
struct SizedReader {
  std::shared_ptr<InternalReader> reader;
  std::uint64_t size = 0;
};

// The body of a buffer upload: a reader over the buffers, sized with their
// total.
SizedReader build_multi_buffer_reader(MultiBytes content);
// The body of a JSON request document: a reader over the one buffer, sized
// with its length.
SizedReader build_buffer_reader(platform::Bytes buffer);

// The shared cell into which a body publishes its CRC-64 when it ends (it
// stays 0 until then).
using Crc64Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

// The upload (and download) wrapper: counts the body against its declared
// length (cutting a chunk that runs past it, and asking its source for
// nothing more once the length is reached), computes the CRC-64 of what
// passes and publishes it to the cell, paces chunks by a rate limiter and
// reports progress. Chunks are never copied; empty chunks pass untouched.
//
// Sent by an HTTP client that shows it the bytes it sends (watch_sent), an
// upload without a target CRC-64 digests them there, slice by slice right
// after the client's copy, rather than each whole chunk here: the chunk is
// then read from memory once instead of twice. The cell then gets its value
// once the last counted byte has been sent.
class MultifunctionalReader final : public InternalReader {
 public:
  // `content_length` below 0 means no length was stated. The request lends
  // its operation name, bucket, key and retry count to progress records.
  // A CRC-64 is computed only when a cell is given.
  MultifunctionalReader(ChunkSource body, Crc64Cell crc64_cell, std::int64_t content_length,
                        const HttpRequest& request);
  // As above, failing the body with "expect crc64 {}, actual crc64 {}" when
  // its CRC-64 differs from `target` (downloads).
  static std::shared_ptr<MultifunctionalReader> with_target_crc64(
      ChunkSource body, Crc64Cell crc64_cell, std::int64_t content_length,
      const HttpRequest& request, std::optional<std::uint64_t> target);

  // The CRC-64 of the data that precedes this body in the object; the
  // published value then covers that data followed by the body. Set before
  // the first read.
  void set_init_crc64(std::uint64_t start) noexcept { init_crc64_ = start; }
  // The body's CRC-64 as its producer computed it: published (and checked
  // by the caller against the service's) without reading the bytes again.
  // Set before the first read.
  void set_known_crc64(std::uint64_t crc) noexcept { known_crc64_ = crc; }
  // Replaces (and releases) the limiter held before.
  void set_rate_limiter(std::shared_ptr<RateLimiter> limiter) {
    rate_limiter_ = std::move(limiter);
  }

  asio::awaitable<ChunkResult> next() override;
  // At hand when the source's chunk is, for a body without progress
  // records or pacing: then what next() gives, decided the same way.
  std::optional<ChunkResult> next_ready() override;
  // Yes for a body with a cell, no target and no known CRC-64, asked before
  // its first chunk.
  bool watch_sent() override;
  void sent(std::span<const std::uint8_t> bytes) override;

  // Refusals by the limiter in a row after which the body fails with
  // "exceeded max acquire times".
  static constexpr std::int64_t kMaxAcquireTimes = 30;

 private:
  // What the source answered, as next() and next_ready() both decide it:
  // `failed` ends the transfer (the source's own error, or an end short of
  // the length), `refused` is the CRC-64 check failing at the body's end (no
  // transfer failure), `ended` a complete body, and `chunk`/`last_chunk` a
  // counted chunk, the latter reaching the declared length.
  enum class Answer { failed, refused, ended, chunk, last_chunk };
  Answer settle(ChunkResult& item);
  // Paces and reports one chunk; `last` says it reaches the declared length.
  asio::awaitable<ChunkResult> poll_ready_bytes(platform::Bytes chunk, bool last);
  // Cuts a chunk at the declared length, counts it and digests it. True
  // when it reaches the length (the CRC-64 is then published and checked:
  // a mismatch is the error).
  platform::Result<bool> count(platform::Bytes& chunk);
  asio::awaitable<void> wait_rate_limit(std::chrono::milliseconds duration);
  // Publishes the final CRC-64 to the cell unless the cell already holds a
  // value, and then checks it against the target.
  platform::Result<void> set_crc64();
  // The body is complete at consumed_bytes_: publishes the CRC-64 here, or,
  // when it is digested as sent, once every byte counted has been sent.
  platform::Result<void> body_complete();
  void publish_sent_crc64();  // with sent_mutex_ held
  // The CRC-64 is taken here, chunk by chunk, as they pass.
  bool digests_chunks() const noexcept {
    return crc64_digest_ && !digest_sent_ && !known_crc64_;
  }

  std::optional<std::uint64_t> init_crc64_;
  std::optional<std::uint64_t> target_crc64_;
  // The CRC-64 refusal once made: a later call meets it again rather than
  // an end the refused bytes would seem to have reached.
  std::optional<platform::Error> crc64_refusal_;
  std::optional<std::uint64_t> known_crc64_;
  std::optional<platform::Crc64> crc64_digest_;
  Crc64Cell crc64_cell_;
  std::int64_t acquire_times_ = 0;

  // Digesting as sent: sent() runs on the client's I/O thread while next()
  // runs on the task pulling the body, so the digest, the count of bytes
  // sent and the body's final length are kept under this mutex.
  bool digest_sent_ = false;
  std::mutex sent_mutex_;
  std::uint64_t sent_bytes_ = 0;
  std::optional<std::uint64_t> complete_length_;
};

// Appends the reader's chunks to `buffer` until the reader ends or `limit`
// bytes have been taken (a chunk that would pass the limit is cut at it and
// nothing more is read; a limit of 0 reads nothing). Returns the bytes
// taken, or the reader's failure (what was appended stays in the buffer).
asio::awaitable<platform::Result<std::uint64_t>> read_at_most(platform::http::BodySource& reader,
                                                              platform::BytesMut& buffer,
                                                              std::uint64_t limit);

}  // namespace yorv_sdk
