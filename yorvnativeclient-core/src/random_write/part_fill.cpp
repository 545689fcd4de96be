// Filling a part before it is sent: the bytes it does not hold are read
// back from the stored object, or zero past its end, once per part under
// the exclusive side of the part's lock. The exclusive side is only ever
// tried: a caller that cannot take it waits for the holder's wake-up and
// looks again, finding the part complete.
#include <algorithm>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/part_data.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

// Bytes of [offset, offset + length) that no range of the list covers.
std::uint64_t uncovered_bytes(const RangeList& ranges, std::int64_t offset, std::int64_t length) {
  const std::int64_t end = offset + length;
  std::int64_t covered = 0;
  for (const Range& range : ranges) {
    const std::int64_t from = std::max(range.start, offset);
    const std::int64_t to = std::min(range.end, end);
    if (from < to) covered += to - from;
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(length - covered, 0));
}

bool is_complete(const PartInnerData& inner, std::int64_t length, bool materialize_zero) {
  if (length <= 0) return true;
  if (materialize_zero) return !query_ranges(inner.local_ranges, 0, length);
  return has_full_coverage(inner.local_ranges, inner.zero_ranges, 0, length);
}

yorv_sdk::YorvError logged_failure(std::string message) {
  YORV_ERROR(common::get_common_log(), kModule, "[random_read_write_stream] {}", message);
  return common::new_yorv_error_with_string(std::move(message));
}

// One fill, working on the PartInnerData taken out of the slot.
class Fill {
 public:
  Fill(const std::shared_ptr<WriteContext>& context, const std::optional<ObjectInfo>& object_info,
       std::int64_t object_range_start, std::int64_t part_number, std::int64_t length,
       bool materialize_zero, PartInnerData& inner)
      : context_(context),
        object_info_(&object_info),
        object_range_start_(object_range_start),
        part_number_(part_number),
        length_(length),
        materialize_zero_(materialize_zero),
        inner_(inner) {}

  // The outcome, and whether the PartInnerData goes back into the slot.
  struct Outcome {
    InternalResult<void> result;
    bool put_back = true;
  };

  asio::awaitable<Outcome> run() {
    const PartReadPlan plan = build_part_read_plan(inner_.local_ranges, inner_.zero_ranges,
                                                   length_, object_range_start_, *object_info_);
    if (plan.has_remote) co_await open_read_stream();
    for (const PartReadSegment& segment : plan.segments) {
      std::optional<Outcome> failed;
      if (segment.source == SegmentSource::FromRemote) {
        failed = co_await fill_remote(segment);
      } else if (segment.source == SegmentSource::Zero) {
        failed = co_await fill_zero(segment.start, segment.end);
        if (!failed && materialize_zero_) {
          insert_and_merge(inner_.local_ranges, segment.start, segment.end);
          remove_range(inner_.zero_ranges, segment.start, segment.end);
        } else if (!failed) {
          insert_and_merge(inner_.zero_ranges, segment.start, segment.end);
        }
      }
      if (failed) {
        // A failed write has closed the stream itself; a failed storage
        // creation drops it unclosed.
        if (failed->put_back) co_await close_read_stream();
        co_return std::move(*failed);
      }
    }
    co_await close_read_stream();
    if (materialize_zero_ && length_ > 0 && query_ranges(inner_.local_ranges, 0, length_)) {
      co_return Outcome{std::unexpected(logged_failure(fmt::format(
                            "failed to materialize full local coverage for length {}, "
                            "stream_id={}, bucket={}, key={}",
                            length_, context_->stream_id, context_->write_param.bucket,
                            context_->key()))),
                        true};
    }
    co_return Outcome{InternalResult<void>(), true};
  }

 private:
  asio::awaitable<void> open_read_stream() {
    const ObjectInfo& info = **object_info_;
    // The stream is told the object ends where the part does: nothing past
    // the part is of use, and a stream that knew more would fetch ahead
    // into the parts that follow. The whole object's CRC-64 then says
    // nothing about what it reads.
    const std::int64_t part_end = object_range_start_ + length_;
    const bool whole = info.size <= part_end;
    stream_ = co_await context_->client->async_get_object_with_read_cache(
        context_->write_param.bucket, info.key, info.etag, whole ? info.size : part_end,
        whole ? info.crc64 : std::nullopt, false, true, false, length_,
        context_->write_param.source_sse, std::nullopt, nullptr, std::nullopt);
  }

  asio::awaitable<void> close_read_stream() {
    if (!stream_) co_return;
    co_await stream_->async_close();
    stream_.reset();
  }

  asio::awaitable<std::optional<Outcome>> ensure_storage() {
    if (inner_.storage) co_return std::nullopt;
    auto made = co_await PartData::make_inner_data(context_, object_range_start_, part_number_);
    if (!made) co_return Outcome{std::unexpected(std::move(made.error())), false};
    inner_.storage.emplace(std::move(*made));
    co_return std::nullopt;
  }

  // A failed write: giving way keeps the storage and the data; any other
  // failure releases the storage and drops the data.
  asio::awaitable<std::optional<Outcome>> written(InternalResult<std::uint64_t> outcome) {
    if (outcome) co_return std::nullopt;
    if (outcome.error().is_yield()) co_return Outcome{std::unexpected(YieldForGC{}), true};
    if (stream_) {
      co_await stream_->async_close();
      stream_.reset();
    }
    InnerData storage = std::move(*inner_.storage);
    inner_.storage.reset();
    co_await PartData::release_inner_data(std::move(storage), context_);
    co_return Outcome{std::unexpected(std::move(outcome.error())), false};
  }

  asio::awaitable<std::optional<Outcome>> write_zeros(std::int64_t from, std::int64_t to) {
    if (auto failed = co_await ensure_storage()) co_return failed;
    const std::uint64_t new_bytes = uncovered_bytes(inner_.local_ranges, from, to - from);
    co_return co_await written(
        co_await inner_.storage->write_zeros(from, to - from, new_bytes, context_));
  }

  asio::awaitable<std::optional<Outcome>> fill_zero(std::int64_t from, std::int64_t to) {
    if (!materialize_zero_) co_return std::nullopt;
    co_return co_await write_zeros(from, to);
  }

  asio::awaitable<std::optional<Outcome>> fill_remote(const PartReadSegment& segment) {
    std::int64_t position = segment.start;
    while (position < segment.end) {
      auto read = co_await stream_->async_read(object_range_start_ + position,
                                               segment.end - position, true);
      if (!read) co_return Outcome{std::unexpected(std::move(read.error())), true};
      if (!*read) {
        if (!materialize_zero_) {
          co_return Outcome{
              std::unexpected(broken_invariant(fmt::format(
                  "the stored object ended inside a remote segment, stream_id={}, bucket={}, "
                  "key={}, part_number={}, object_range_start={}, seg=[{}, {}), pos={}, "
                  "object_size={}",
                  context_->stream_id, context_->write_param.bucket, context_->key(),
                  part_number_, object_range_start_, segment.start, segment.end, position,
                  (*object_info_)->size))),
              true};
        }
        if (auto failed = co_await write_zeros(position, segment.end)) co_return failed;
        insert_and_merge(inner_.local_ranges, position, segment.end);
        break;
      }
      const platform::Bytes& bytes = **read;
      const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()),
                                                segment.end - position);
      if (count == 0) {
        co_return Outcome{
            std::unexpected(logged_failure(fmt::format(
                "remote read returned empty chunk at pos {}, stream_id={}, seg=[{}, {}), "
                "bucket={}, key={}",
                position, context_->stream_id, segment.start, segment.end,
                context_->write_param.bucket, context_->key()))),
            true};
      }
      if (auto failed = co_await ensure_storage()) co_return failed;
      const std::uint64_t new_bytes = uncovered_bytes(inner_.local_ranges, position, count);
      const auto piece = bytes.span().first(static_cast<std::size_t>(count));
      if (auto failed = co_await written(
              co_await inner_.storage->write(piece, position, new_bytes, context_))) {
        co_return failed;
      }
      // Counted as held at once: a fill that gives way for quota later in
      // the segment must not reserve these bytes again when it comes back.
      insert_and_merge(inner_.local_ranges, position, position + count);
      position += count;
    }
    co_return std::nullopt;
  }

  const std::shared_ptr<WriteContext>& context_;
  const std::optional<ObjectInfo>* object_info_ = nullptr;
  std::int64_t object_range_start_;
  std::int64_t part_number_;
  std::int64_t length_;
  bool materialize_zero_;
  PartInnerData& inner_;
  std::shared_ptr<read_stream::ReadStream> stream_;
};

}  // namespace

asio::awaitable<InternalResult<void>> PartData::prepare_for_flush(
    const std::shared_ptr<WriteContext>& context, const std::optional<ObjectInfo>& object_info,
    std::int64_t object_range_start, std::int64_t part_number, std::int64_t length) const {
  co_return co_await prepare_part(context, object_info, object_range_start, part_number, length,
                                  true);
}

asio::awaitable<InternalResult<void>> PartData::prepare_part(
    const std::shared_ptr<WriteContext>& context, const std::optional<ObjectInfo>& object_info,
    std::int64_t object_range_start, std::int64_t part_number, std::int64_t length,
    bool materialize_zero) const {
  for (;;) {
    {
      WakeOnExit wake(notify());
      auto shared = co_await inner_data().read();
      const bool complete = slot() && is_complete(*slot(), length, materialize_zero);
      shared.unlock();
      if (complete) co_return InternalResult<void>();
    }
    // Registered before the try, so that a holder letting go in between
    // is not missed.
    auto notified = notify().notified();
    auto exclusive = inner_data().try_write();
    if (!exclusive) {
      co_await notified.wait();
      continue;
    }
    PartLockHolder holder(std::move(*exclusive), notify());
    if (!slot()) {
      if (!materialize_zero && !object_info) co_return InternalResult<void>();
      slot().emplace();
    } else if (is_complete(*slot(), length, materialize_zero)) {
      co_return InternalResult<void>();
    }
    PartInnerData inner = std::move(*slot());
    slot().reset();
    Fill fill(context, object_info, object_range_start, part_number, length, materialize_zero,
              inner);
    auto outcome = co_await fill.run();
    if (outcome.put_back) slot().emplace(std::move(inner));
    co_return std::move(outcome.result);
  }
}

}  // namespace yorvnativeclient_core::random_write_stream
