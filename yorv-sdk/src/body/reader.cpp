/*
 * Passes body chunks from a source to the transport while counting them against a declared length
 * and reporting progress; MultifunctionalReader adds a CRC-64 and rate limiting. next() may wait,
 * whereas next_ready() answers at once or returns nullopt, which sends the caller to next(). Both
 * readers run each item from the source through settle(), which counts it, classifies it and may
 * replace it with an error. start_pending_ and finished_ carry the state between calls, and an
 * empty optional inside a ChunkResult is the end of the body.
 */
#include "yorv_sdk/body/reader.h"

#include <fmt/format.h>

#include <utility>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {

namespace {

platform::Error io_error(std::string message) {
  return platform::Error{platform::Errc::io, std::move(message), 0};
}

// Saturates, so a huge count cannot turn negative in a record, where -1 stands for an unknown
// total.
std::int64_t as_signed(std::uint64_t value) noexcept {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

// A transport error becomes an I/O error carrying its text.
ChunkResult from_stream(platform::Result<std::optional<platform::Bytes>> chunk) {
  if (!chunk) return std::unexpected(io_error(std::move(chunk.error().message)));
  return std::move(*chunk);
}

}  // namespace

asio::awaitable<ChunkResult> MultiBytes::next() {
  // The dereference holds because next_ready() of this type has an answer in every case.
  co_return *next_ready();
}

std::optional<ChunkResult> MultiBytes::next_ready() {
  if (next_ == buffers_.size()) return ChunkResult(std::optional<platform::Bytes>{});
  // Moves the buffer out, so the content can be read only once. An empty buffer goes out as an
  // empty chunk, which is not the end.
  return ChunkResult(std::optional<platform::Bytes>(std::move(buffers_[next_++])));
}

asio::awaitable<ChunkResult> StreamVec::next() {
  std::optional<platform::Bytes> out = std::move(buffer_);
  // Moving from an optional leaves it engaged; without the reset the second call would hand out
  // the moved-from buffer instead of the end.
  buffer_.reset();
  co_return out;
}

std::optional<ChunkResult> StreamVec::next_ready() {
  std::optional<platform::Bytes> out = std::move(buffer_);
  buffer_.reset();
  return ChunkResult(std::move(out));
}

asio::awaitable<ChunkResult> StreamAdapter::next() {
  auto chunk = co_await stream_.next();
  co_return from_stream(std::move(chunk));
}

std::optional<ChunkResult> StreamAdapter::next_ready() {
  auto chunk = stream_.next_ready();
  // Nothing at hand yet is not the end, so it must stay distinct from an empty optional inside a
  // result.
  if (!chunk) return std::nullopt;
  return from_stream(std::move(*chunk));
}

// Without a size an early end cannot be noticed, and the reader finishes only when its source
// ends.
InternalReader::InternalReader(ChunkSource inner) : inner_(std::move(inner)) {}

InternalReader::InternalReader(ChunkSource inner, std::uint64_t size)
    : inner_(std::move(inner)), size_(size) {}

// Needs size_ to be set; settle() tests it first.
platform::Error InternalReader::premature_end() const {
  return io_error(fmt::format("premature end, expected {}, actual {}", *size_, consumed_bytes_));
}

// Offers one record to the listener without waiting. On false the record is parked in
// pending_delivery_, and the caller must await complete_pending_delivery() before it answers. A
// missing listener or a closed channel counts as done, so progress reports cannot fail a body.
bool InternalReader::async_send_data_transfer_status(DataTransferKind kind,
                                                     std::int64_t step_bytes) {
  if (!listener_) return true;
  DataTransferStatus status(kind, retry_count_);
  status.operation = operation_;
  status.bucket = bucket_;
  status.key = key_;
  // Read at the time of the call, so a Transferred record already includes its own chunk, which
  // settle() counted before.
  status.consumed_bytes = as_signed(consumed_bytes_);
  status.total_bytes = size_ ? as_signed(*size_) : -1;
  status.step_bytes = step_bytes;
  auto sent = listener_->try_send(std::move(status));
  if (sent || sent.error().closed) return true;
  // A failed try_send hands the record back in its error, so it is kept with the counts it was
  // built with.
  pending_delivery_.emplace(std::move(sent.error().value));
  return false;
}

asio::awaitable<void> InternalReader::complete_pending_delivery() {
  if (!pending_delivery_) co_return;
  DataTransferStatus status = std::move(*pending_delivery_);
  // Cleared before the wait: if that wait is cut short, a later call does not send the same record
  // again.
  pending_delivery_.reset();
  // A channel closed meanwhile hands the record back; it is dropped.
  (void)co_await listener_->send(std::move(status));
}

// A record that had to wait holds back the answer it was issued for: the
// answer is given once the record is in, and the steps that would have
// followed it in the same poll are skipped (so a Succeeded record that
// would follow a waiting Transferred record comes at the source's end).
asio::awaitable<ChunkResult> InternalReader::next() {
  // A delivery left waiting by an abandoned call completes first.
  if (pending_delivery_) co_await complete_pending_delivery();
  if (finished_) co_return std::optional<platform::Bytes>{};
  if (start_pending_) {
    // Cleared before the record is sent, so Started is issued at most once even if this call is
    // abandoned while waiting.
    start_pending_ = false;
    if (!async_send_data_transfer_status(DataTransferKind::Started, -1)) {
      co_await complete_pending_delivery();
    }
  }
  ChunkResult item = co_await inner_->next();
  // settle() may replace the item, so the answers below carry its version and not the source's.
  switch (settle(item)) {
    case Answer::failed:
      if (!async_send_data_transfer_status(DataTransferKind::Failed, -1)) {
        co_await complete_pending_delivery();
      }
      // finished_ stays false after a failure, so a further call asks the source again.
      co_return item;
    case Answer::ended:
      if (!finished_) {
        finished_ = true;
        if (!async_send_data_transfer_status(DataTransferKind::Succeeded, -1)) {
          co_await complete_pending_delivery();
        }
      }
      co_return item;
    case Answer::chunk:
      break;
  }
  const std::uint64_t n = (*item)->size();
  // An empty chunk is passed on without a record and does not end the body.
  if (n == 0) co_return item;
  if (!async_send_data_transfer_status(DataTransferKind::Transferred, as_signed(n))) {
    co_await complete_pending_delivery();
    co_return item;
  }
  // With a size of 10 and chunks of 6 and 4, the second chunk brings the count to 10 and finishes
  // the reader here.
  if (size_ && consumed_bytes_ == *size_ && !finished_) {
    // Finished on the chunk that completes the length: the source is not
    // asked again.
    finished_ = true;
    if (!async_send_data_transfer_status(DataTransferKind::Succeeded, -1)) {
      co_await complete_pending_delivery();
    }
  }
  co_return item;
}

// As next() decides, without a listener: its records are all it awaits.
std::optional<ChunkResult> InternalReader::next_ready() {
  // Turns away before any state has changed, so next() can take over without losing a chunk.
  if (listener_ || pending_delivery_) return std::nullopt;
  if (finished_) return ChunkResult(std::optional<platform::Bytes>{});
  std::optional<ChunkResult> ready = inner_->next_ready();
  if (!ready) return std::nullopt;
  start_pending_ = false;
  ChunkResult item = std::move(*ready);
  switch (settle(item)) {
    case Answer::failed:
      break;
    case Answer::ended:
      finished_ = true;
      break;
    case Answer::chunk:
      if (!(*item)->empty() && size_ && consumed_bytes_ == *size_) finished_ = true;
      break;
  }
  return item;
}

InternalReader::Answer InternalReader::settle(ChunkResult& item) {
  if (!item) {
    item = std::unexpected(io_error(std::move(item.error().message)));
    return Answer::failed;
  }
  if (!*item) {
    // With 10 bytes declared and 7 consumed the end becomes an error. Only a shortfall is refused:
    // a source that gave more ends normally.
    if (size_ && consumed_bytes_ < *size_) {
      item = std::unexpected(premature_end());
      return Answer::failed;
    }
    return Answer::ended;
  }
  consumed_bytes_ += (*item)->size();
  return Answer::chunk;
}

SizedReader build_multi_buffer_reader(MultiBytes content) {
  // Taken first, because content is moved into the source below.
  const std::uint64_t size = content.size();
  return {std::make_shared<InternalReader>(std::make_shared<MultiBytes>(std::move(content)), size),
          size};
}

SizedReader build_buffer_reader(platform::Bytes buffer) {
  const std::uint64_t size = buffer.size();
  return {std::make_shared<InternalReader>(std::make_shared<StreamVec>(std::move(buffer)), size),
          size};
}

MultifunctionalReader::MultifunctionalReader(ChunkSource body, Crc64Cell crc64_cell,
                                             std::int64_t content_length,
                                             const HttpRequest& request)
    : InternalReader(std::move(body)), crc64_cell_(std::move(crc64_cell)) {
  // A negative length means none was declared: no chunk is cut then, and only the source's end
  // completes the body.
  if (content_length >= 0) size_ = static_cast<std::uint64_t>(content_length);
  // The digest exists exactly when there is a cell to publish to, so later code tests
  // crc64_digest_ alone before using either.
  if (crc64_cell_) crc64_digest_.emplace();
  // Copied, so that progress records need nothing from the request later on.
  operation_ = std::string(request.operation);
  bucket_ = request.bucket;
  key_ = request.key;
  retry_count_ = request.retry_count;
}

std::shared_ptr<MultifunctionalReader> MultifunctionalReader::with_target_crc64(
    ChunkSource body, Crc64Cell crc64_cell, std::int64_t content_length, const HttpRequest& request,
    std::optional<std::uint64_t> target) {
  auto reader = std::make_shared<MultifunctionalReader>(std::move(body), std::move(crc64_cell),
                                                        content_length, request);
  reader->target_crc64_ = target;
  return reader;
}

// Publishes the body's CRC-64 by exchanging it for the 0 of an unfilled cell. Call it only once
// the whole body is counted and a cell is set, as body_complete() does.
platform::Result<void> MultifunctionalReader::set_crc64() {
  std::uint64_t crc = known_crc64_ ? *known_crc64_ : crc64_digest_->value();
  // The starting CRC-64 covers the bytes before this body; consumed_bytes_ is the length of the
  // second piece and must be final by now.
  if (init_crc64_) crc = combine_crc64(*init_crc64_, crc, consumed_bytes_);
  std::uint64_t expected = 0;
  // Only the first value published counts, and only it is checked.
  if (!crc64_cell_->compare_exchange_strong(expected, crc)) {
    // Repeats a mismatch found earlier; otherwise the filled cell would make a second call look
    // like success.
    if (crc64_refusal_) return std::unexpected(*crc64_refusal_);
    return {};
  }
  // The exchange has already happened, so after a mismatch the cell holds the actual value.
  if (target_crc64_ && *target_crc64_ != crc) {
    crc64_refusal_ = io_error(fmt::format("expect crc64 {}, actual crc64 {}", *target_crc64_, crc));
    return std::unexpected(*crc64_refusal_);
  }
  return {};
}

platform::Result<void> MultifunctionalReader::body_complete() {
  if (!crc64_digest_) return {};
  // While the digest follows the chunks read, it is complete as soon as the count is, and the
  // value can be published at once.
  if (!digest_sent_) return set_crc64();
  // Bytes read and bytes sent finish in either order. Under the lock, whichever of body_complete()
  // and sent() comes second sees the other's number and publishes.
  std::lock_guard lock(sent_mutex_);
  complete_length_ = consumed_bytes_;
  // Otherwise sent() publishes when the last byte goes out.
  if (sent_bytes_ == consumed_bytes_) publish_sent_crc64();
  return {};
}

// Call with sent_mutex_ held and complete_length_ set, since it reads the digest that sent()
// updates and dereferences that length.
void MultifunctionalReader::publish_sent_crc64() {
  std::uint64_t crc = crc64_digest_->value();
  if (init_crc64_) crc = combine_crc64(*init_crc64_, crc, *complete_length_);
  std::uint64_t expected = 0;
  // As in set_crc64, only the first value published counts; there is no
  // target to compare with.
  crc64_cell_->compare_exchange_strong(expected, crc);
}

// Switches the digest from chunks as they are read to bytes as they are sent. It must come before
// the first read, or the digest would not cover the same bytes. It is refused with a target, whose
// mismatch has to replace the last chunk before that goes out, and with a CRC-64 already known.
bool MultifunctionalReader::watch_sent() {
  if (!crc64_digest_ || target_crc64_ || known_crc64_ || !start_pending_ || consumed_bytes_ != 0) {
    return false;
  }
  digest_sent_ = true;
  return true;
}

// Expects the body's bytes in order and each of them once, as a CRC depends on both. The flag is
// read outside the lock, so watch_sent() has to be called before sending starts.
void MultifunctionalReader::sent(std::span<const std::uint8_t> bytes) {
  if (!digest_sent_ || bytes.empty()) return;
  std::lock_guard lock(sent_mutex_);
  crc64_digest_->update(bytes);
  sent_bytes_ += bytes.size();
  // Never reached for an empty body: body_complete() then finds both counts at 0 and publishes
  // itself.
  if (complete_length_ && sent_bytes_ == *complete_length_) publish_sent_crc64();
}

asio::awaitable<ChunkResult> MultifunctionalReader::next() {
  // A delivery left waiting by an abandoned call completes first.
  if (pending_delivery_) co_await complete_pending_delivery();
  if (finished_) co_return std::optional<platform::Bytes>{};
  if (start_pending_) {
    start_pending_ = false;
    if (!async_send_data_transfer_status(DataTransferKind::Started, -1)) {
      co_await complete_pending_delivery();
    }
  }
  if (size_ && consumed_bytes_ == *size_) {
    // The declared length is complete (a length of 0, or a last chunk whose
    // record had to wait): the body ends here, and a source that holds more
    // is not read again.
    if (auto published = body_complete(); !published) {
      // finished_ stays false, so each later call returns here and gets the same refusal instead
      // of a normal end.
      co_return std::unexpected(std::move(published.error()));
    }
    finished_ = true;
    if (!async_send_data_transfer_status(DataTransferKind::Succeeded, -1)) {
      co_await complete_pending_delivery();
    }
    co_return std::optional<platform::Bytes>{};
  }
  ChunkResult item = co_await inner_->next();
  const Answer answer = settle(item);
  switch (answer) {
    case Answer::failed:
      if (!async_send_data_transfer_status(DataTransferKind::Failed, -1)) {
        co_await complete_pending_delivery();
      }
      co_return item;
    case Answer::refused:
      co_return item;
    case Answer::ended:
      if (!finished_) {
        finished_ = true;
        if (!async_send_data_transfer_status(DataTransferKind::Succeeded, -1)) {
          co_await complete_pending_delivery();
        }
      }
      co_return item;
    case Answer::chunk:
    case Answer::last_chunk:
      break;
  }
  if ((*item)->empty()) co_return item;
  // The chunk is already counted and digested at this point, so waiting for the limiter does not
  // count it twice.
  co_return co_await poll_ready_bytes(std::move(**item), answer == Answer::last_chunk);
}

MultifunctionalReader::Answer MultifunctionalReader::settle(ChunkResult& item) {
  // The source's own error passes unchanged.
  if (!item) return Answer::failed;
  if (!*item) {
    if (size_ && consumed_bytes_ < *size_) {
      item = std::unexpected(premature_end());
      return Answer::failed;
    }
    // A CRC-64 mismatch is no transfer failure: no Failed record.
    if (auto published = body_complete(); !published) {
      item = std::unexpected(std::move(published.error()));
      return Answer::refused;
    }
    return Answer::ended;
  }
  if ((*item)->empty()) return Answer::chunk;
  platform::Result<bool> last = count(**item);
  if (!last) {
    item = std::unexpected(std::move(last.error()));
    return Answer::refused;
  }
  // Telling the last chunk apart lets the callers finish without asking the source again.
  return *last ? Answer::last_chunk : Answer::chunk;
}

// Cuts a chunk to the declared length, counts it and tells whether that length is now complete.
// The order matters: the digest must see the cut chunk, and body_complete() needs both digest and
// count up to date.
platform::Result<bool> MultifunctionalReader::count(platform::Bytes& chunk) {
  bool last = false;
  if (size_) {
    // A source that runs past the stated length is cut at it (sharing the
    // storage).
    const std::uint64_t room = *size_ - consumed_bytes_;
    // With 100 bytes declared and 96 consumed, a chunk of 10 is cut to 4 and becomes the last one.
    if (chunk.size() > room) chunk = chunk.slice(0, room);
    consumed_bytes_ += chunk.size();
    if (digests_chunks()) crc64_digest_->update(chunk.span());
    last = consumed_bytes_ == *size_;
    // Checked before the last chunk goes out, so a mismatch replaces it.
    if (last) {
      if (auto published = body_complete(); !published) {
        return std::unexpected(std::move(published.error()));
      }
    }
  } else {
    // Without a length no chunk is known to be the last; settle() completes the body when the
    // source ends.
    consumed_bytes_ += chunk.size();
    if (digests_chunks()) crc64_digest_->update(chunk.span());
  }
  return last;
}

// As next() decides, for a body without progress records or pacing: those
// are all it awaits besides its source.
std::optional<ChunkResult> MultifunctionalReader::next_ready() {
  if (listener_ || rate_limiter_ || pending_delivery_) return std::nullopt;
  if (finished_) return ChunkResult(std::optional<platform::Bytes>{});
  if (size_ && consumed_bytes_ == *size_) {
    start_pending_ = false;
    if (auto published = body_complete(); !published) {
      return ChunkResult(std::unexpected(std::move(published.error())));
    }
    finished_ = true;
    return ChunkResult(std::optional<platform::Bytes>{});
  }
  std::optional<ChunkResult> ready = inner_->next_ready();
  if (!ready) return std::nullopt;
  // Cleared only once an item has been taken; from then on watch_sent() refuses.
  start_pending_ = false;
  ChunkResult item = std::move(*ready);
  const Answer answer = settle(item);
  // A last chunk refused over its CRC-64 leaves the flag unset, so the next call meets the length
  // check above and repeats the refusal.
  if (answer == Answer::ended || answer == Answer::last_chunk) finished_ = true;
  return item;
}

asio::awaitable<void> MultifunctionalReader::wait_rate_limit(std::chrono::milliseconds duration) {
  co_await rate_limiter_->wait(duration);
}

// Gets the chunk past the rate limiter, then reports it and hands it out whole, however many steps
// the limiter took.
asio::awaitable<ChunkResult> MultifunctionalReader::poll_ready_bytes(platform::Bytes chunk,
                                                                     bool last) {
  if (rate_limiter_) {
    // A chunk larger than the limiter's capacity is granted in steps; each
    // step granted resets the count of refusals.
    std::int64_t owed = static_cast<std::int64_t>(chunk.size());
    while (owed > 0) {
      const RateLimitDecision decision = rate_limiter_->acquire(owed);
      if (decision.granted) {
        acquire_times_ = 0;
        // If a request for 10 is granted with 6 remaining, the loop asks again for 6, until
        // nothing is owed.
        owed = decision.remaining;
        continue;
      }
      // Counts refusals in a row: the first kMaxAcquireTimes are each followed by a wait, and the
      // next one fails the body.
      if (++acquire_times_ > kMaxAcquireTimes) {
        if (!async_send_data_transfer_status(DataTransferKind::Failed, -1)) {
          co_await complete_pending_delivery();
        }
        co_return std::unexpected(io_error("exceeded max acquire times"));
      }
      co_await wait_rate_limit(decision.wait);
    }
  }
  if (!async_send_data_transfer_status(DataTransferKind::Transferred,
                                       static_cast<std::int64_t>(chunk.size()))) {
    co_await complete_pending_delivery();
    // finished_ is left unset even for the last chunk; the next call finds the length complete and
    // issues Succeeded there.
    co_return std::optional<platform::Bytes>(std::move(chunk));
  }
  if (last && !finished_) {
    finished_ = true;
    if (!async_send_data_transfer_status(DataTransferKind::Succeeded, -1)) {
      co_await complete_pending_delivery();
    }
  }
  co_return std::optional<platform::Bytes>(std::move(chunk));
}

// Appends up to limit bytes to buffer and returns how many. A count below limit means the body
// ended; a limit of 0 reads nothing. On an error, bytes appended before it stay in the buffer.
asio::awaitable<platform::Result<std::uint64_t>> read_at_most(platform::http::BodySource& reader,
                                                              platform::BytesMut& buffer,
                                                              std::uint64_t limit) {
  std::uint64_t taken = 0;
  while (taken < limit) {
    ChunkResult item = co_await reader.next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    platform::Bytes& chunk = **item;
    // With a limit of 10 and two chunks of 8, the second gives 2 bytes and its other 6 are
    // dropped, not handed back to the reader.
    const std::uint64_t take = std::min<std::uint64_t>(chunk.size(), limit - taken);
    buffer.append(chunk.span().first(take));
    taken += take;
  }
  co_return taken;
}

}  // namespace yorv_sdk
