/*
 * Carries a block of read bytes with its offset, or an error, together with the quota reservation
 * held for those bytes. create reserves and may wait, or hands the bytes over uncounted; quota_ is
 * set only when the bytes are counted. That reservation is given back once, by release, and moves,
 * split and take_data keep the count exact as the bytes change hands.
 */
#include "yorvnativeclient_core/read/chunk.h"

#include <utility>

#include "platform/log/log.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::read_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::read_stream";

}  // namespace

Chunk::Chunk(Chunk&& other) noexcept
    : error_(std::move(other.error_)),
      data_(std::move(other.data_)),
      offset_(other.offset_),
      quota_(std::move(other.quota_)),
      released_(other.released_) {
  // A moved-from optional still holds a value, so both are cleared by hand. Marking the source
  // released makes its size 0 and its release a no-op.
  other.data_.reset();
  other.error_.reset();
  other.released_ = true;
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    // Gives back the reservation this chunk holds before it is overwritten; otherwise those bytes
    // would stay counted. The self-assignment test keeps this from releasing the chunk's own data.
    release();
    error_ = std::move(other.error_);
    data_ = std::move(other.data_);
    offset_ = other.offset_;
    quota_ = std::move(other.quota_);
    released_ = other.released_;
    other.data_.reset();
    other.error_.reset();
    other.released_ = true;
  }
  return *this;
}

asio::awaitable<std::optional<Chunk>> Chunk::create(platform::Bytes data, std::int64_t offset,
                                                    std::shared_ptr<QuotaLimiter> quota,
                                                    PrimaryFlag current,
                                                    const ExtraNotifications* wakeups) {
  Chunk chunk = unreserved(std::move(data), offset);
  if (quota->capacity() == 0) co_return std::optional<Chunk>(std::move(chunk));
  const std::uint64_t size = chunk.data_->size();
  // Read before the attempt, so that the choice below rests on the flag as it stood when the
  // reservation was tried.
  const bool primary = current && current->load();
  if (quota->try_reserve_with_primary(size, current)) {
    chunk.quota_ = quota;
    co_return std::optional<Chunk>(std::move(chunk));
  }
  if (primary) {
    // The reader waits on this task: hand the bytes over uncounted rather
    // than stall it behind prefetched memory.
    YORV_WARN(common::get_common_log(), kModule,
              "[read_stream] try reserve quota failed, skill this time");
    co_return std::optional<Chunk>(std::move(chunk));
  }
  std::optional<ExtraNotifications> extra;
  // Copied before the wait, so the caller's object need not outlive it.
  if (wakeups != nullptr) extra = *wakeups;
  const ReserveOutcome outcome =
      co_await quota->must_reserve_with_primary(size, std::move(extra), current);
  // Only a refusal yields no chunk, and the bytes are dropped with it. An outcome that is neither
  // Refused nor Reserved passes the chunk on uncounted.
  if (outcome == ReserveOutcome::Refused) co_return std::nullopt;
  if (outcome == ReserveOutcome::Reserved) chunk.quota_ = quota;
  co_return std::optional<Chunk>(std::move(chunk));
}

Chunk Chunk::unreserved(platform::Bytes data, std::int64_t offset) {
  Chunk chunk;
  chunk.data_ = std::move(data);
  chunk.offset_ = offset;
  return chunk;
}

Chunk Chunk::err(yorv_sdk::YorvError error) {
  Chunk chunk;
  chunk.error_ = std::move(error);
  return chunk;
}

std::uint64_t Chunk::size() const noexcept {
  // Becomes 0 on release, so code that keeps its own byte totals must read the size first.
  if (released_ || error_ || !data_) return 0;
  return data_->size();
}

std::optional<yorv_sdk::YorvError> Chunk::take_error() noexcept {
  std::optional<yorv_sdk::YorvError> error = std::move(error_);
  error_.reset();
  return error;
}

platform::Bytes Chunk::bytes() const { return data_ ? *data_ : platform::Bytes(); }

void Chunk::release() noexcept {
  if (released_) return;
  released_ = true;
  if (!data_ || !quota_) return;
  // Uses the current data size, so data_ must still be in place and match what was reserved.
  quota_->release(data_->size());
  quota_.reset();
}

std::optional<platform::Bytes> Chunk::take_data() noexcept {
  if (released_ || error_ || !data_) return std::nullopt;
  // Has to come before the move, because release reads the size from data_. The caller then holds
  // bytes that no longer count against the quota.
  release();
  std::optional<platform::Bytes> data = std::move(data_);
  data_.reset();
  return data;
}

// Cuts the first n bytes off as a new chunk. With offset 100, 10 bytes and n = 4, the head is 4
// bytes at 100 and this chunk keeps 6 at 104. Both share the quota, so the 10 reserved bytes come
// back as 4 and 6. An n at or above the size moves everything to the head.
std::optional<Chunk> Chunk::split(std::uint64_t n) {
  if (n == 0 || released_ || error_ || !data_) return std::nullopt;
  Chunk head;
  head.offset_ = offset_;
  head.quota_ = quota_;
  if (n < data_->size()) {
    head.data_ = data_->split_to(n);
    offset_ += static_cast<std::int64_t>(n);
  } else {
    head.data_ = std::move(data_);
    data_.reset();
    // Nothing left to count: the head carries the whole reservation.
    quota_.reset();
  }
  return std::optional<Chunk>(std::move(head));
}

std::optional<Chunk> Chunk::try_clone() const {
  if (released_ || !data_) return std::nullopt;
  Chunk copy;
  copy.data_ = *data_;
  copy.offset_ = offset_;
  copy.error_ = error_;
  if (quota_) {
    // A copy never has primary rights, whatever its task.
    static const PrimaryFlag& kSecondary =
        *new PrimaryFlag(std::make_shared<std::atomic<bool>>(false));
    // The copy reserves its own bytes, since it will release them separately. Its quota_ is still
    // unset on failure, so nothing is given back that was not taken.
    if (!quota_->try_reserve_with_primary(data_->size(), kSecondary)) return std::nullopt;
    copy.quota_ = quota_;
  }
  return std::optional<Chunk>(std::move(copy));
}

}  // namespace yorvnativeclient_core::read_stream
