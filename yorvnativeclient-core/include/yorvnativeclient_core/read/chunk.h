#pragma once
// One piece of fetched object data, or one fetch error, on its way from a
// fetch job to the reader of a read stream.
//
// A data chunk reserves its length in the client's buffer quota (unless it
// was made without a reservation) and gives it back exactly once: on
// release() or when it is destroyed, whichever comes first. The reservation
// is always the current length of the data, so splitting a chunk splits its
// reservation. Bytes are shared, never copied, by split() and try_clone().
// A chunk is owned by one holder at a time and moved, never shared.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"

namespace yorvnativeclient_core::read_stream {

class Chunk {
 public:
  Chunk() = default;
  Chunk(Chunk&& other) noexcept;
  Chunk& operator=(Chunk&& other) noexcept;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { release(); }

  // A data chunk of `data` at object offset `offset`, reserved in the pool's
  // quota. The task being read (`current` set) never waits: when its chunk
  // does not fit it is made without a reservation. A prefetching task waits
  // until the chunk fits half the quota; `wakeups` ends that wait (any of
  // its notifications, or its give-up test answering true before the wait),
  // and then nothing is made. Without `wakeups` the wait has no end but room.
  // Arguments are held by value: the creation may outlive its caller's
  // temporaries. `wakeups` must outlive the creation.
  static asio::awaitable<std::optional<Chunk>> create(platform::Bytes data, std::int64_t offset,
                                                      std::shared_ptr<QuotaLimiter> quota,
                                                      PrimaryFlag current,
                                                      const ExtraNotifications* wakeups);
  // A chunk that holds no reservation (tests, replays of bytes already held).
  static Chunk unreserved(platform::Bytes data, std::int64_t offset);
  // An error chunk: offset -1, no data.
  static Chunk err(yorv_sdk::YorvError error);

  // The data length; 0 for an error chunk, a released chunk or one without data.
  std::uint64_t size() const noexcept;
  std::int64_t offset() const noexcept { return offset_; }
  bool is_error() const noexcept { return error_.has_value(); }
  bool is_released() const noexcept { return released_; }
  bool has_data() const noexcept { return data_.has_value(); }
  bool holds_reservation() const noexcept { return quota_ != nullptr; }
  const std::optional<yorv_sdk::YorvError>& error() const noexcept { return error_; }
  std::optional<yorv_sdk::YorvError> take_error() noexcept;
  // The bytes, still owned by the chunk (empty view when there are none).
  platform::Bytes bytes() const;

  // Gives the reservation back; later calls do nothing. The data stays.
  void release() noexcept;
  // Releases the chunk, then moves its bytes out (none for a released, error
  // or empty chunk).
  std::optional<platform::Bytes> take_data() noexcept;

  // Cuts the first `n` bytes off into a new chunk at this chunk's offset,
  // sharing the bytes and the reservation; this chunk keeps the rest and
  // its offset grows by n. With n at least the length the new chunk takes
  // everything and this one is left without data. Nothing for n = 0, an
  // error chunk, a released chunk or one without data.
  std::optional<Chunk> split(std::uint64_t n);
  // The same bytes with a reservation of its own, taken at once within half
  // the quota; nothing when that does not fit, or for a released chunk or
  // one without data.
  std::optional<Chunk> try_clone() const;

 private:
  std::optional<yorv_sdk::YorvError> error_;
  std::optional<platform::Bytes> data_;
  std::int64_t offset_ = -1;
  // Present while the data is counted in the quota; never for a quota of 0.
  std::shared_ptr<QuotaLimiter> quota_;
  bool released_ = false;
};

}  // namespace yorvnativeclient_core::read_stream
