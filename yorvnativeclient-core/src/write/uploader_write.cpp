// Caller bytes into parts, and the reuse of an object's existing content.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/codec/crc.h"
#include "platform/log/log.h"
#include "platform/text/time.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/metrics/request_metrics.h"
#include "yorvnativeclient_core/read/content_range.h"
#include "yorvnativeclient_core/write/object_uploader.h"

namespace yorvnativeclient_core::write_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::write_stream";

}  // namespace

store::Part ObjectUploader::new_part() const {
  return store::Part::upload(buffer_pool, part_size, upload_context->part_checksum());
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> ObjectUploader::write(WriteData write_data) {
  const std::span<const std::uint8_t> data = write_data.view;
  // Abandoned at a wait (a fill waiting for quota, a push waiting for room),
  // this write takes with it the part being filled, which holds bytes that
  // earlier writes were told were accepted, and it may have pushed part of
  // its own bytes: the stream then fails rather than commit a hole.
  AbandonGuard guard(upload_context, runtime, "write");
  store::Part part = current_part ? std::move(*current_part) : new_part();
  current_part.reset();
  std::size_t taken = 0;
  for (;;) {
    // Bytes for a second part: the object is a multipart upload. Part 1's
    // task may start now instead of holding its buffers until part 2's
    // task exists, which a buffer quota of about one part would never let
    // happen.
    if (taken < data.size() && dispatcher->pushed() > 0 && multipart_upload_context->kind() == 0) {
      multipart_upload_context->kick_off(MultipartUploadContext::kMultipart);
    }
    const auto left = static_cast<std::int64_t>(data.size() - taken);
    // (Not a conditional expression: GCC 12 mishandles co_await inside one.)
    yorv_sdk::Result<std::int64_t> count = 0;
    const std::int64_t kept = write_data.kept ? part.keepable(left) : 0;
    if (kept >= kKeptPieceMinimum) {
      count = co_await part.keep(write_data.kept->slice(taken, static_cast<std::size_t>(kept)),
                                 upload_context->abort_notifications());
    } else {
      count = co_await part.fill(data.subspan(taken), upload_context->abort_notifications());
    }
    if (!count) {
      part.release();
      guard.done();
      co_return std::unexpected(std::move(count.error()));
    }
    taken += static_cast<std::size_t>(*count);
    auto full = part.is_full();
    if (!full) {
      part.release();
      guard.done();
      co_return std::unexpected(std::move(full.error()));
    }
    if (*full) {
      auto pushed = co_await dispatcher->push(std::move(part));
      if (!pushed.queued) {
        if (pushed.part) pushed.part->release();
        guard.done();
        co_await upload_context->abort("dispatch current part failed");
        co_return std::unexpected(common::new_yorv_error("dispatch current part failed"));
      }
      part = new_part();
    }
    if (taken == data.size()) break;
  }
  guard.done();
  current_part = std::move(part);
  co_return static_cast<std::int64_t>(taken);
}

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::flush_current() {
  if (!current_part) co_return yorv_sdk::Result<void>();
  store::Part part = std::move(*current_part);
  current_part.reset();
  auto size = part.size();
  if (!size) co_return std::unexpected(std::move(size.error()));
  if (*size <= 0) co_return yorv_sdk::Result<void>();
  auto pushed = co_await dispatcher->push(std::move(part));
  if (pushed.queued) co_return yorv_sdk::Result<void>();
  if (pushed.part) pushed.part->release();
  co_await upload_context->abort("flush current part failed");
  co_return std::unexpected(common::new_yorv_error("flush current part failed"));
}

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::push_copy_part(std::int64_t first,
                                                                       std::int64_t last) {
  const WriteParam& param = upload_context->write_param();
  auto part = store::Part::copy(
      store::CopyPartContext{param.bucket, param.key, upload_context->etag(), first, last});
  // A copy is never the whole object: part 1's task may create the upload
  // now. Waiting for that, it holds a part-task permit, which the copies
  // queued behind it may need before the writer can push more.
  multipart_upload_context->kick_off(MultipartUploadContext::kMultipart);
  auto pushed = co_await dispatcher->push(std::move(part));
  if (pushed.queued) {
    // The copies take the first part numbers: the new bytes get only the
    // parts left after them.
    const auto copies = static_cast<std::int64_t>(dispatcher->pushed());
    max_size = std::min(max_size, last + 1 + (kMaxParts - copies) * part_size);
    co_return yorv_sdk::Result<void>();
  }
  co_await upload_context->cancel("dispatch copy part failed");
  co_return std::unexpected(common::new_yorv_error("dispatch copy part failed"));
}

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::do_combine() {
  std::int64_t remaining = next_write_offset;
  if (remaining == 0) co_return yorv_sdk::Result<void>();
  std::int64_t position = 0;
  // The last whole part's copy waits: the remainder may go with it.
  std::optional<std::int64_t> held_copy;
  while (part_size < remaining) {
    if (held_copy) {
      auto pushed = co_await push_copy_part(*held_copy, *held_copy + part_size - 1);
      if (!pushed) co_return pushed;
    }
    held_copy = position;
    remaining -= part_size;
    position += part_size;
  }
  // A short remainder after whole parts is copied with the last of them:
  // read back, its bytes could only be checked against a CRC-64 of the
  // whole object, and a damaged answer would be committed as the object's.
  if (held_copy && remaining <= kLongestReadBack) {
    const std::int64_t end = position + remaining - 1;
    if (end + 1 - *held_copy <= kLargestCopyPart) {
      co_return co_await push_copy_part(*held_copy, end);
    }
    // Parts near the largest size: the last whole part and the remainder
    // are too long for one copy, and go as two of about half a part each.
    const std::int64_t middle = *held_copy + part_size / 2;
    auto pushed = co_await push_copy_part(*held_copy, middle - 1);
    if (!pushed) co_return pushed;
    co_return co_await push_copy_part(middle, end);
  }
  if (held_copy) {
    auto pushed = co_await push_copy_part(*held_copy, *held_copy + part_size - 1);
    if (!pushed) co_return pushed;
  }
  if (remaining > kLongestReadBack) {
    co_return co_await push_copy_part(position, position + remaining - 1);
  }
  const WriteParam& param = upload_context->write_param();
  co_return co_await combine_last(param.bucket, param.key, upload_context->etag(), param.sse,
                                  position, position + remaining - 1);
}

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::combine_last(
    std::string bucket, std::string key, std::string etag, std::optional<SSEType> sse,
    std::int64_t first, std::int64_t last) {
  const auto& client = upload_context->client();
  // Read back with the etag as if-match, so every answer is of the object
  // continued; a cut answer is asked again from the byte where it stopped.
  // Read back from offset 0, the bytes are the whole existing object: they
  // are held (at most kLongestReadBack of them) until their CRC-64 proves
  // them the object's, and read again when it does not, so damaged bytes
  // are never committed as the object's. A caller that gave no CRC-64 (0)
  // gets the one the service states for the object, when the answer shows
  // the bytes asked are the whole of it.
  std::uint64_t expected = first == 0 ? upload_context->object_info().crc64 : 0;
  std::int64_t retries_left = std::max<std::int64_t>(client->max_retry_count, 0);
  std::vector<platform::Bytes> held;
  for (;;) {
    platform::Crc64 digest;
    held.clear();
    std::int64_t at = first;
    std::string failure;
    while (at <= last) {
      auto reply = co_await client->async_get_object_directly(
          bucket, key, std::nullopt, etag, fmt::format("bytes={}-{}", at, last), sse);
      if (!reply) {
        YORV_ERROR(common::get_common_log(), kModule,
                   "[write_stream] get object in bucket {} with key {} failed, {}", bucket, key,
                   reply.error().to_string());
        co_return std::unexpected(std::move(reply.error()));
      }
      const std::optional<read_stream::ContentRange> range =
          read_stream::parse_content_range(reply->result.content_range);
      const bool placed = reply->result.content_range.empty() ? at == 0
                                                              : range && range->first == at;
      if (!placed) {
        std::string message = fmt::format(
            "[write_stream] read object in bucket {} with key {} failed, asked from {}, "
            "answered [{}]",
            bucket, key, at, reply->result.content_range);
        YORV_ERROR(common::get_common_log(), kModule, "{}", message);
        co_return std::unexpected(common::new_yorv_error(message));
      }
      // Taken before a byte of the pass is kept, so that they are all held.
      if (expected == 0 && at == 0) {
        const bool whole = range ? range->total == last + 1 : reply->result.size == last + 1;
        if (whole) expected = reply->result.crc64;
      }
      const uni_client::ByteStream body = reply->body;
      for (;;) {
        const std::int64_t start = platform::unix_millis();
        auto chunk = co_await body->next();
        if (!chunk) {
          failure = chunk.error().message;
          break;
        }
        if (!*chunk) {
          if (at <= last) failure = fmt::format("answer ended at {} before {}", at, last + 1);
          break;
        }
        platform::Bytes bytes = std::move(**chunk);
        if (static_cast<std::int64_t>(bytes.size()) > last + 1 - at) {
          bytes = bytes.slice(0, static_cast<std::size_t>(last + 1 - at));
        }
        // The request itself was counted (and audited) once as it was
        // answered; a chunk adds only its bytes and its wait.
        co_await common::record_by_size(*client->metrics_client, "get_object", bucket, start,
                                        static_cast<std::int64_t>(bytes.size()), false, true);
        digest.update(bytes.span());
        at += static_cast<std::int64_t>(bytes.size());
        if (expected != 0) {
          held.push_back(std::move(bytes));
        } else {
          auto written = co_await write(bytes.span());
          if (!written) co_return std::unexpected(std::move(written.error()));
        }
      }
      if (at > last) break;
      std::string message = fmt::format(
          "[write_stream] read object in bucket {} with key {} failed, {}", bucket, key, failure);
      if (retries_left-- <= 0) {
        YORV_ERROR(common::get_common_log(), kModule, "{}", message);
        co_return std::unexpected(common::new_yorv_error(message));
      }
      YORV_INFO(common::get_common_log(), kModule, "{}; resumed at {}", message, at);
    }
    if (expected == 0 || digest.value() == expected) break;
    std::string message = fmt::format(
        "[write_stream] existing content of bucket {} with key {} read back with crc64 {}, "
        "expected {}",
        bucket, key, digest.value(), expected);
    if (retries_left-- <= 0) {
      YORV_ERROR(common::get_common_log(), kModule, "{}", message);
      co_return std::unexpected(common::new_yorv_error(message));
    }
    YORV_WARN(common::get_common_log(), kModule, "{}; read again", message);
  }
  for (const platform::Bytes& bytes : held) {
    auto written = co_await write(bytes.span());
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::write_stream
