/*
 * Collects the bytes of one upload part in memory, or stands for a part that is copied from a
 * source and carries no bytes. An upload part is a list of pieces: fill copies data into pool
 * buffers, while keep holds on to the caller's bytes and only reserves quota for them. Both stop
 * at the part's capacity and return how much they took, so a caller goes on with the rest in
 * another call or another part. release hands the pieces back through give_back, which treats the
 * two kinds differently.
 */
#include "yorvnativeclient_core/disk/part.h"

#include <algorithm>
#include <utility>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::store {

// A kept piece has only a reservation to return, as its buffer was never allocated from the pool;
// the other pieces return the buffer itself.
void give_back(const common::BufferPool& pool, PartPiece piece) {
  if (piece.kept) {
    piece.buffer.reservation.release();
    return;
  }
  pool.deallocate(std::move(piece.buffer));
}

Part Part::upload(common::BufferPool pool, std::int64_t capacity, bool with_crc64) {
  Part part;
  UploadPartContext context{{}, std::move(pool), 0, capacity, std::nullopt};
  if (with_crc64) context.crc64_digest.emplace();
  // One buffer per pool buffer size; reserving the list now keeps fills
  // free of allocation.
  const std::int64_t buffer_size = context.pool.buffer_size();
  // Rounds up to whole buffers, within 1 to 64 entries: capacity 20 with buffers of 8 gives (20 +
  // 7) / 8 = 3. The buffer size must not be 0.
  context.pieces.reserve(static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::min<std::int64_t>(64, (capacity + buffer_size - 1) / buffer_size))));
  part.upload_part_context.emplace(std::move(context));
  return part;
}

Part Part::copy(CopyPartContext source) {
  Part part;
  part.copy_part_context.emplace(std::move(source));
  return part;
}

yorv_sdk::Result<std::int64_t> Part::size() const {
  if (copy_part_context) return copy_part_context->size();
  if (upload_part_context) return upload_part_context->size;
  return std::unexpected(
      common::new_yorv_error("size is not supported since upload_part_context is empty"));
}

yorv_sdk::Result<bool> Part::is_full() const {
  if (copy_part_context) return true;
  if (upload_part_context) return upload_part_context->size >= upload_part_context->capacity;
  return std::unexpected(
      common::new_yorv_error("is_full is not supported since upload_part_context is empty"));
}

// Takes at most what fits in one buffer, so the result can be less than data.size() and the caller
// has to loop. 0 means that data was empty, the part is full or it is a copy part.
asio::awaitable<yorv_sdk::Result<std::int64_t>> Part::fill(std::span<const std::uint8_t> data,
                                                           const ExtraNotifications* abort) {
  if (!upload_part_context) {
    co_return std::unexpected(
        common::new_yorv_error("fill is not supported since upload_part_context is empty"));
  }
  UploadPartContext& context = *upload_part_context;
  if (data.empty() || copy_part_context || context.size >= context.capacity) co_return 0;
  const auto buffer_size = static_cast<std::size_t>(context.pool.buffer_size());
  // A kept piece cannot be appended to, so a fill after a keep starts a new buffer.
  if (context.pieces.empty() || context.pieces.back().kept ||
      context.pieces.back().buffer.bytes.size() >= buffer_size) {
    std::optional<ExtraNotifications> extra;
    if (abort != nullptr) extra = *abort;
    auto buffer = co_await context.pool.must_allocate(std::move(extra));
    if (!buffer) co_return std::unexpected(common::new_yorv_error("allocate buffer is aborted"));
    buffer->bytes.clear();
    context.pieces.push_back(PartPiece{std::move(*buffer), std::nullopt});
  }
  platform::BytesMut& last = context.pieces.back().buffer.bytes;
  // With 5 bytes of data, a buffer of 8 holding 6 and 10 bytes of capacity left, 2 bytes are
  // taken.
  const std::size_t count = std::min({data.size(), buffer_size - last.size(),
                                      static_cast<std::size_t>(context.capacity - context.size)});
  // Digest each slice right after copying it, while it is still in cache:
  // the caller's bytes are then read from memory once, not twice.
  constexpr std::size_t kSlice = 256 * 1024;
  for (std::size_t offset = 0; offset < count; offset += kSlice) {
    const auto slice = data.subspan(offset, std::min(kSlice, count - offset));
    last.append(slice);
    if (context.crc64_digest) context.crc64_digest->update(slice);
  }
  context.size += static_cast<std::int64_t>(count);
  co_return static_cast<std::int64_t>(count);
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> Part::keep(platform::Bytes data,
                                                           const ExtraNotifications* abort) {
  if (!upload_part_context) {
    co_return std::unexpected(
        common::new_yorv_error("keep is not supported since upload_part_context is empty"));
  }
  UploadPartContext& context = *upload_part_context;
  if (data.empty() || context.size >= context.capacity) co_return 0;
  const std::size_t count =
      std::min(data.size(), static_cast<std::size_t>(context.capacity - context.size));
  std::optional<ExtraNotifications> extra;
  if (abort != nullptr) extra = *abort;
  // Reserves exactly the bytes kept, not a whole buffer; keepable relies on this when it adds up
  // the cost of the pieces.
  common::PrimaryReservation reserved =
      co_await context.pool.must_reserve_with_primary(count, nullptr, std::move(extra));
  if (reserved.outcome == ReserveOutcome::Refused) {
    co_return std::unexpected(common::new_yorv_error("allocate buffer is aborted"));
  }
  context.pieces.push_back(
      PartPiece{common::PoolBuffer{platform::BytesMut(), std::move(reserved.reservation)},
                data.slice(0, count)});
  // The kept bytes are digested as they are sent, with the part's others.
  context.crc64_digest.reset();
  context.size += static_cast<std::int64_t>(count);
  co_return static_cast<std::int64_t>(count);
}

// The list is emptied, so a second call gives nothing back twice.
void Part::release() {
  if (!upload_part_context) return;
  auto& context = *upload_part_context;
  for (auto& piece : context.pieces) give_back(context.pool, std::move(piece));
  context.pieces.clear();
}

std::optional<std::uint64_t> Part::crc64() const {
  if (!upload_part_context || !upload_part_context->crc64_digest) return std::nullopt;
  return upload_part_context->crc64_digest->value();
}

// Tells how many of length bytes can be kept without the part reserving more than its capacity
// rounded up to whole buffers. A kept piece costs its own length, a pool buffer its full size.
std::int64_t Part::keepable(std::int64_t length) const {
  const std::int64_t room = this->room();
  const std::int64_t wanted = std::clamp<std::int64_t>(length, 0, std::max<std::int64_t>(room, 0));
  if (wanted == 0 || !upload_part_context) return 0;
  const UploadPartContext& context = *upload_part_context;
  // A quota with capacity 0 sets no bound here.
  if (context.pool.quota()->capacity() == 0) return wanted;
  const std::int64_t buffer_size = context.pool.buffer_size();
  std::int64_t reserved = 0;
  for (const PartPiece& piece : context.pieces) {
    reserved += piece.kept ? static_cast<std::int64_t>(piece.size()) : buffer_size;
  }
  const std::int64_t whole = (context.capacity + buffer_size - 1) / buffer_size * buffer_size;
  // The room costs its length at least; what is left after the keep costs
  // whole buffers.
  const std::int64_t slack = whole - reserved - room;
  if (slack < 0) return 0;
  const std::int64_t rest = room - wanted;
  const std::int64_t padding = (buffer_size - rest % buffer_size) % buffer_size;
  if (padding <= slack) return wanted;
  // Buffers of 8, capacity 20, no pieces and room 20 give whole 24 and slack 4. Wanting 10 leaves
  // 10, which needs 6 bytes of padding, so 10 - (6 - 4) = 8 is returned; the 12 left then pad by
  // exactly 4.
  return std::max<std::int64_t>(0, wanted - (padding - slack));
}

}  // namespace yorvnativeclient_core::store
