/*
 * Writes bytes at arbitrary offsets of a random-write stream, as local data that is marked dirty.
 * write_at raises the stream's length, makes sure the part streams up to that length exist, and
 * cuts the data at part boundaries. write_into_part then stores each slice while holding that
 * part's status lock, and records the range it now covers locally.
 */
#include "yorvnativeclient_core/testing/random_write_writer.h"

#include <algorithm>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::testing {

using namespace random_write_stream;

// The offset is relative to the part. The status lock is held to the end, so no other holder of it
// sees the moment when the status is taken out.
asio::awaitable<InternalResult<void>> write_into_part(std::shared_ptr<PartWriteStream> part,
                                                      std::int64_t offset, std::string_view data) {
  const auto& context = part->write_context;
  auto locked = co_await part->status_lock.write();
  if (!part->status) co_return std::unexpected(common::new_yorv_error(kStatusIsNone));
  // Taken out while it is written, put back as it was when the write fails.
  PartWriteStreamStatus taken = std::move(*part->status);
  part->status.reset();
  const PartData& part_data = taken.data();
  const auto length = static_cast<std::int64_t>(data.size());
  InternalResult<std::uint64_t> written = 0;
  {
    auto inner_lock = co_await part_data.inner_data().write();
    auto& slot = part_data.slot();
    if (!slot) slot.emplace();
    // Storage is made on the first write. When that fails, the write is skipped but the lock
    // release and the wake-up below still happen.
    if (!slot->storage) {
      auto made = co_await PartData::make_inner_data(context, part->start, part->part_number);
      if (made) {
        slot->storage.emplace(std::move(*made));
      } else {
        written = std::unexpected(std::move(made.error()));
      }
    }
    if (written) {
      // Counts bytes of this write already held locally, so that only new ones are reported to
      // storage. With [0, 100) present, a write of [50, 150) has 50 covered and passes 50. Merged
      // ranges do not overlap, so nothing counts twice.
      std::int64_t covered = 0;
      for (const Range& range : slot->local_ranges) {
        covered += std::max<std::int64_t>(
            0, std::min(range.end, offset + length) - std::max(range.start, offset));
      }
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      written = co_await slot->storage->write(
          bytes, offset, static_cast<std::uint64_t>(length - covered), context);
      if (written) insert_and_merge(slot->local_ranges, offset, offset + length);
    }
    // Unlocked before the wake-up, so that woken waiters can take the lock.
    inner_lock.unlock();
    part_data.notify().notify_waiters();
  }
  if (!written) {
    part->status.emplace(std::move(taken));
    co_return std::unexpected(std::move(written.error()));
  }
  part->status.emplace(PartWriteStreamStatus::dirty(std::chrono::system_clock::now(),
                                                    std::move(taken).take_data()));
  context->dirty = true;
  const std::int64_t end = part->start + offset + length;
  std::int64_t current = context->length.load();
  while (end > current && !context->length.compare_exchange_weak(current, end)) {
  }
  co_return InternalResult<void>();
}

asio::awaitable<InternalResult<void>> write_at(std::shared_ptr<RandomWriteStream> stream,
                                               std::int64_t offset, std::string_view data) {
  WriteContext& context = *stream->write_context;
  const std::int64_t part_size = context.part_size;
  const std::int64_t end = offset + static_cast<std::int64_t>(data.size());
  std::int64_t length = context.length.load();
  // The length only grows: a failed exchange reloads it, and the loop ends once another writer has
  // reached as far. It comes first because the part count below depends on it.
  while (end > length && !context.length.compare_exchange_weak(length, end)) {
  }
  auto lists = stream->ensure_valid_part_write_streams(part_count(context.length, part_size));
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  for (std::int64_t at = offset; at < end;) {
    // Part numbers start at 1. With parts of 8 bytes, 10 bytes at offset 10 become 6 bytes at 2 in
    // part 2, then 4 bytes at 0 in part 3.
    const std::int64_t number = at / part_size + 1;
    const std::int64_t in_part = at % part_size;
    const std::int64_t count = std::min(part_size - in_part, end - at);
    auto written = co_await write_into_part(
        lists->valid[static_cast<std::size_t>(number - 1)], in_part,
        data.substr(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(count)));
    // Slices written before the failing one stay written.
    if (!written) co_return written;
    at += count;
  }
  co_return InternalResult<void>();
}

}  // namespace yorvnativeclient_core::testing
