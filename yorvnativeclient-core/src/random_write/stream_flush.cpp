// The commit of a whole random-write stream and its close: the part list
// kept in step with the length, a one-part object committed through its
// part, a larger one as a multipart upload with one task per part, and the
// close that commits, invalidates and releases every part's data.
#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/random_write_stream.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

using Permit = common::TokenAcquirer::OwnedPermit;

// One part task of a multipart flush: holds its permit to its end.
asio::awaitable<InternalResult<void>> part_task(Permit permit,
                                                std::shared_ptr<PartWriteStream> part,
                                                std::int64_t length, PartOperation operation) {
  // part and operation sit by value in this frame, so they outlive the call even if the flush that
  // spawned the task is gone.
  auto result = co_await operation(part, length);
  permit.release();
  co_return result;
}

}  // namespace

// Rounds up: 10 bytes in parts of 4 give 9 / 4 + 1 = 3, and 8 bytes give 2. Division truncates
// towards zero, so length 0 gives -1 / 4 + 1 = 1, the one part of an empty object. part_size must
// be above zero.
std::int64_t part_count(std::int64_t length, std::int64_t part_size) noexcept {
  return (length - 1) / part_size + 1;
}

// Starts the operations together and returns once they have ended. Their results, exceptions
// included, are dropped, so an operation has to report its own failure, as the recycling lambdas
// do by logging.
asio::awaitable<void> run_concurrently(std::vector<asio::awaitable<void>> operations) {
  if (operations.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Deferred = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(),
                                           asio::deferred));
  std::vector<Deferred> spawned;
  spawned.reserve(operations.size());
  for (auto& operation : operations) {
    // With the deferred token nothing runs yet; the parallel group launches the operations.
    spawned.push_back(asio::co_spawn(executor, std::move(operation), asio::deferred));
  }
  (void)co_await asio::experimental::make_parallel_group(std::move(spawned))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Cancelled meanwhile, the caller passed the cancellation on to every
  // operation and must not go on as though they had all ended by
  // themselves: a close cut short by its time limit would report streams
  // committed that were not.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

std::shared_ptr<RandomWriteStream> RandomWriteStream::create(
    std::shared_ptr<WriteContext> write_context, std::shared_ptr<void> handle) {
  auto stream = std::make_shared<RandomWriteStream>(std::move(write_context), std::move(handle));
  const WriteContext& context = *stream->write_context;
  (void)stream->ensure_valid_part_write_streams(part_count(context.length, context.part_size));
  return stream;
}

RandomWriteStream::RandomWriteStream(std::shared_ptr<WriteContext> context,
                                     std::shared_ptr<void> handle)
    : write_context(std::move(context)), handle_(std::move(handle)) {}

std::shared_ptr<PartWriteStream> RandomWriteStream::new_part(std::int64_t part_number) {
  return std::make_shared<PartWriteStream>(write_context, part_number);
}

// Brings the part list in step with the length and splits it: valid holds parts 1 to count in
// order, invalid those past the end, which leave the map here and must be recycled by the caller.
// With length 10, part size 4 and 5 known parts, parts 1 to 3 are valid, 4 and 5 invalid.
yorv_sdk::Result<RandomWriteStream::PartLists> RandomWriteStream::ensure_valid_part_write_streams(
    std::optional<std::int64_t> target) {
  const WriteContext& context = *write_context;
  const std::int64_t length = context.length.load();
  if (context.part_size <= 0 || length < 0) {
    return std::unexpected(broken_invariant(fmt::format(
        "part size {} and length {} do not make parts", context.part_size, length)));
  }
  const std::int64_t count = part_count(length, context.part_size);
  std::unique_lock lock(parts_lock_);
  // A target makes the missing parts up to that number and leaves existing ones as they are;
  // without it the list cannot grow past the known parts.
  if (target && *target > 0) {
    for (std::int64_t k = 1; k <= *target; ++k) {
      if (parts_.contains(k)) continue;
      max_part_number_ = std::max(max_part_number_, k);
      parts_.emplace(k, new_part(k));
    }
  }
  // Never below 1, so an empty stream still has its first part.
  const std::int64_t known = max_part_number_ < 2 ? 1 : max_part_number_;
  // A length that outgrew the parts made for it is refused, for instance 3 needed with 2 known.
  // The check also keeps known - count from going negative in the reserve below.
  if (known < count) {
    return std::unexpected(broken_invariant(fmt::format(
        "the highest part number {} is below the part count {}", known, count)));
  }
  PartLists lists;
  lists.valid.reserve(static_cast<std::size_t>(count));
  lists.invalid.reserve(static_cast<std::size_t>(known - count));
  for (std::int64_t k = 1; k <= known; ++k) {
    auto found = parts_.find(k);
    if (k > count) {
      if (found == parts_.end()) continue;
      lists.invalid.push_back(std::move(found->second));
      parts_.erase(found);
    } else if (found != parts_.end()) {
      lists.valid.push_back(found->second);
    } else {
      // A gap inside the range is filled with a new part, which starts Clean and so stands for
      // stored bytes or zeros.
      lists.valid.push_back(parts_.emplace(k, new_part(k)).first->second);
    }
  }
  // Lowered after a shrink, so the parts just handed out are not counted again.
  max_part_number_ = count;
  return lists;
}

RandomWriteStream::~RandomWriteStream() {
  const WriteContext& context = *write_context;
  YORV_INFO(common::get_audit_log(), kModule,
            "[random_read_write_stream] write stream dropped, bucket: {}, key: {}, request count: "
            "{}, request_cost: {} ms, id: {}",
            context.write_param.bucket, context.key(), context.request_count.load(),
            context.request_cost.load(), context.stream_id);
}

PartStreams RandomWriteStream::part_write_streams() const {
  PartStreams parts;
  {
    std::unique_lock lock(parts_lock_);
    parts.reserve(parts_.size());
    // Pointers are copied under the lock and sorted after it is released, so the caller works on a
    // list of its own.
    for (const auto& [number, part] : parts_) parts.push_back(part);
  }
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a->part_number < b->part_number; });
  return parts;
}

std::int64_t RandomWriteStream::max_part_number() const {
  std::shared_lock lock(parts_lock_);
  return max_part_number_;
}

asio::awaitable<void> RandomWriteStream::recycle_invalid_part_write_streams(PartStreams invalid) {
  std::vector<asio::awaitable<void>> recycles;
  recycles.reserve(invalid.size());
  for (auto& part : invalid) {
    // The part is passed as an argument, not captured: arguments are moved into the coroutine
    // frame, while captures would vanish with this temporary lambda before the coroutine runs.
    recycles.push_back([](std::shared_ptr<PartWriteStream> part) -> asio::awaitable<void> {
      auto recycled = co_await part->front_recycle();
      if (recycled) co_return;
      const WriteContext& context = *part->write_context;
      YORV_ERROR(common::get_common_log(), kModule,
                 "[random_read_write_stream] try to recycle part write stream failed, bucket {}, "
                 "key {}, error {}",
                 context.write_param.bucket, context.key(), recycled.error().to_string());
    }(std::move(part)));
  }
  co_await run_concurrently(std::move(recycles));
}

// A failed part is logged and does not stop the others; error_word changes only the wording of
// that line.
asio::awaitable<void> RandomWriteStream::recycle_all(PartStreams parts, bool error_word) const {
  std::vector<asio::awaitable<void>> recycles;
  recycles.reserve(parts.size());
  for (auto& part : parts) {
    recycles.push_back(
        [](std::shared_ptr<PartWriteStream> part, bool error_word) -> asio::awaitable<void> {
          auto recycled = co_await part->front_recycle();
          if (recycled) co_return;
          const WriteContext& context = *part->write_context;
          if (error_word) {
            YORV_ERROR(common::get_common_log(), kModule,
                       "[random_read_write_stream] try to recycle part write stream failed, "
                       "bucket {}, key {}, error {}",
                       context.write_param.bucket, context.key(), recycled.error().to_string());
          } else {
            YORV_ERROR(common::get_common_log(), kModule,
                       "[random_read_write_stream] try to recycle part write stream failed, "
                       "bucket {}, key {}, {}",
                       context.write_param.bucket, context.key(), recycled.error().to_string());
          }
        }(std::move(part), error_word));
  }
  co_await run_concurrently(std::move(recycles));
}

asio::awaitable<InternalResult<FlushResult>> RandomWriteStream::do_async_flush() {
  auto lists = ensure_valid_part_write_streams(std::nullopt);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  // Done ahead of the dirty test, so parts cut off by a shrink are released even if nothing needs
  // committing.
  co_await recycle_invalid_part_write_streams(std::move(lists->invalid));
  WriteContext& context = *write_context;
  // With no change the known object is the answer. If no object is known the flush goes on, so a
  // new stream that was never written still stores one.
  if (!context.dirty.load()) {
    auto info = context.load_object_info();
    if (info->has_value()) co_return FlushResult((*info)->etag, (*info)->size);
  }
  if (lists->valid.empty()) co_return std::unexpected(broken_invariant("no part to flush"));
  auto policy = context.check_write_policy();
  // One part takes the short path even when an upload is open, as after a shrink; flush_one_part
  // then completes that upload.
  if (lists->valid.size() == 1) {
    co_return co_await flush_one_part(std::move(lists->valid.front()), policy);
  }
  PartOperation flush_part = [](std::shared_ptr<PartWriteStream> part,
                                std::int64_t length) -> asio::awaitable<InternalResult<void>> {
    co_return co_await part->front_flush(length);
  };
  co_return co_await do_async_multipart_flush_common(std::move(lists->valid), std::move(policy),
                                                     std::move(flush_part));
}

// The permit is held until return and so covers both the part request and the completion.
asio::awaitable<InternalResult<FlushResult>> RandomWriteStream::flush_one_part(
    std::shared_ptr<PartWriteStream> part, const std::pair<bool, std::string>& write_policy) {
  WriteContext& context = *write_context;
  auto permit = co_await context.get_permit();
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  const std::int64_t length = context.length.load();
  if (auto flushed = co_await part->front_flush(length); !flushed) {
    co_return std::unexpected(std::move(flushed.error()));
  }
  const std::string upload_id = context.upload_id();
  auto uploaded = co_await part->get_uploaded_part();
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  // Both ids are empty for a whole-object commit. A difference means that the part belongs to
  // another upload and its etag must not be listed in this one.
  if (uploaded->upload_id != upload_id) {
    co_return std::unexpected(broken_invariant(fmt::format(
        "part 1 was committed under upload \"{}\", the stream records \"{}\"",
        uploaded->upload_id, upload_id)));
  }
  // The part's own flush has stored the object and its info already, so nothing is left to
  // complete.
  if (upload_id.empty()) co_return FlushResult(std::move(uploaded->etag), uploaded->length);
  std::vector<uni_client::CompletedPart> parts{{uploaded->part_number, uploaded->etag}};
  auto completed = co_await context.complete_multipart_upload(std::move(parts), write_policy.first,
                                                              write_policy.second);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  context.store_object_info(ObjectInfo{completed->first, completed->second.etag,
                                       uploaded->length, completed->second.crc64});
  co_return FlushResult(std::move(completed->second.etag), uploaded->length);
}

// Opens an upload if none is there, runs operation once per part in its own task, then completes
// the upload with the parts' etags. A repeated flush reuses the open upload, and front_flush then
// skips parts whose record still fits.
asio::awaitable<InternalResult<FlushResult>> RandomWriteStream::do_async_multipart_flush_common(
    PartStreams valid, std::pair<bool, std::string> write_policy, PartOperation operation) {
  WriteContext& context = *write_context;
  if (context.upload_id().empty()) {
    auto permit = co_await context.get_permit();
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    auto created =
        co_await context.create_multipart_upload(write_policy.first, write_policy.second);
    permit->release();
    if (!created) co_return std::unexpected(std::move(created.error()));
  }
  const std::int64_t length = context.length.load();
  std::vector<platform::JoinHandle<InternalResult<void>>> tasks;
  tasks.reserve(valid.size());
  for (const auto& part : valid) {
    // Taken before the spawn and handed to the task, so the loop waits here when permits run out
    // and starts no more tasks than permits allow.
    auto permit = co_await context.get_permit();
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    // The last part may be short: for length 10 and part size 4, part 3 starts at 8 and gets
    // min(4, 2) = 2 bytes.
    const std::int64_t part_length = std::min(context.part_size, length - part->start);
    tasks.push_back(context.client->runtime->spawn(
        part_task(std::move(*permit), part, part_length, operation)));
  }
  std::optional<InternalYorvError> first_failure;
  for (auto& task : tasks) {
    // Joined even after a failure, so the remaining tasks have ended before the error is returned;
    // the one kept is the first in part order.
    auto ended = co_await task.join();
    if (first_failure) continue;
    if (!ended) {
      first_failure.emplace(common::new_yorv_error(ended.error().message));
    } else if (!*ended) {
      first_failure.emplace(std::move(ended->error()));
    }
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));

  const std::string upload_id = context.upload_id();
  auto permit = co_await context.get_permit();
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  std::vector<uni_client::CompletedPart> parts;
  parts.reserve(valid.size());
  std::int64_t total = 0;
  // valid is in ascending part order, and so is the list built from it.
  for (auto& part : valid) {
    auto uploaded = co_await part->get_uploaded_part();
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    if (uploaded->upload_id != upload_id) {
      co_return std::unexpected(broken_invariant(fmt::format(
          "part {} was committed under upload \"{}\", the stream records \"{}\"",
          uploaded->part_number, uploaded->upload_id, upload_id)));
    }
    parts.push_back({uploaded->part_number, std::move(uploaded->etag)});
    // Summed from what the records say was stored rather than taken from the length.
    total += uploaded->length;
    part.reset();
  }
  auto completed = co_await context.complete_multipart_upload(std::move(parts), write_policy.first,
                                                              write_policy.second);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  // The object exists only once the upload is completed, so its info is stored here and not by the
  // part flushes.
  context.store_object_info(
      ObjectInfo{completed->first, completed->second.etag, total, completed->second.crc64});
  co_return FlushResult(std::move(completed->second.etag), total);
}

// Commits an open stream, makes it invalid, then releases the parts' data. A failed commit is
// remembered rather than returned at once, because the status, the upload and the data still have
// to be dealt with.
asio::awaitable<yorv_sdk::Result<void>> RandomWriteStream::async_close_and_invalid() {
  WriteContext& context = *write_context;
  context.yielding = true;
  auto locked = co_await context.operation_lock.write();
  YieldingRestorer restorer(context);

  // The branches below go by the status the close began with, since the flush may change it.
  const auto before = context.load_status();
  // Until it has committed the stream or aborted its upload, a close that
  // is dropped (its time limit cut it short) still has the upload aborted.
  const bool owes_upload =
      before->kind() == WriteStreamStatus::Kind::Opened || before->is_failed();
  UploadAbandonGuard abandoned(owes_upload ? write_context : nullptr, "async_close_and_invalid");
  std::optional<yorv_sdk::YorvError> failure;
  if (before->kind() == WriteStreamStatus::Kind::Opened) {
    auto flushed = co_await do_async_flush();
    if (flushed) {
      context.dirty = false;
      // Lets a second close, which finds the Invalid status stored below, return success.
      committed_at_close_ = true;
    } else {
      YORV_WARN(common::get_common_log(), kModule,
                "[random_read_write_stream] try to flush failed, bucket: {}, key: {}, {}",
                context.write_param.bucket, context.key(), flushed.error().to_string());
      failure.emplace(flushed.error().to_yorv_error());
    }
  } else if (before->is_failed() && !committed_at_close_) {
    // The bytes of a stream that failed before its close are not committed
    // either. A stream an earlier close committed has nothing left to say.
    failure.emplace(common::new_yorv_error(before->reason()));
  }
  // Read again, because a failed flush may have marked the stream already; that reason is kept.
  if (!context.load_status()->is_failed()) {
    context.store_status(WriteStreamStatus::invalid("invoke async_invalid due to context closed"));
  }
  if (failure && !context.upload_id().empty()) {
    // The stream can commit nothing any more: its upload goes too.
    auto permit = co_await context.get_permit();
    if (permit) {
      if (auto aborted = co_await context.abort_multipart_upload(); !aborted) {
        YORV_ERROR(common::get_common_log(), kModule,
                   "[random_read_write_stream] try to abort multipart upload failed, bucket {}, "
                   "key {}, error {}",
                   context.write_param.bucket, context.key(), aborted.error().to_string());
      }
    }
  }
  // Disarmed before the recycling: a close dropped while it releases data no longer sets off an
  // abort in the background.
  abandoned.disarm();
  // Comes last, as the commit reads this data, and runs after a failure too.
  co_await recycle_all(part_write_streams(), false);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::random_write_stream
