// The fetch of a task's range through the client's disk block cache: cached
// blocks first, until the first block the cache cannot serve; from there
// whole blocks from storage, each stored in the cache and the part inside
// the range handed to the reader.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/codec/crc.h"
#include "platform/log/log.h"
#include "platform/text/time.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/disk/block_cache.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/metrics/request_metrics.h"
#include "yorvnativeclient_core/read/content_range.h"
#include "yorvnativeclient_core/read/fetch_task.h"
#include "read/stop_race.h"

namespace yorvnativeclient_core::read_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::read_stream";
using Clock = std::chrono::steady_clock;
// At most this many bytes of whole blocks per request.
constexpr std::int64_t kBytesPerRequest = 52428800;

}  // namespace

asio::awaitable<void> FetchTaskContext::fetch_from_cache(cache::DiskBlockCache& cache) {
  const std::string& bucket = object_info->bucket();
  const std::string& key = object_info->key();
  // Blocks are numbered from 1: block n holds [(n-1)B, nB) and is stored
  // under number n with start nB.
  const std::int64_t B = cache.block_size();
  const std::int64_t S = start_offset;
  const std::int64_t L = length;
  if (L <= 0) co_return;
  const std::int64_t F = S / B + 1;
  const std::int64_t O_F = S % B;
  const std::int64_t E = S + L - 1;
  const std::int64_t Z = E / B + 1;
  const std::int64_t O_Z = E % B + 1;
  auto lo = [&](std::int64_t n) { return n == F ? O_F : 0; };
  auto hi = [&](std::int64_t n, std::int64_t len) { return n == Z ? std::min(O_Z, len) : len; };

  std::optional<platform::Crc64> digest;
  if (crc64_cell) digest.emplace();
  std::int64_t cursor = S;
  const cache::CacheKey cache_key = cache::CacheKey::make(bucket, key, co_await object_info->etag());
  const std::int64_t object_size = co_await object_info->size();

  std::int64_t current = F;
  while (current <= Z) {
    if (stopped()) co_return;
    auto block = co_await cache.get_block(cache_key, static_cast<std::uint64_t>(current),
                                          static_cast<std::uint64_t>(current * B));
    if (!block) {
      if (block.error().message() == "path not found") {
        YORV_DEBUG(common::get_common_log(), kModule,
                   "get block in bucket {} with key {} failed", bucket, key);
      } else {
        YORV_ERROR(common::get_common_log(), kModule,
                   "get block in bucket {} with key {} failed", bucket, key);
      }
      break;
    }
    const auto len = static_cast<std::int64_t>(block->data.size());
    // A block shorter than the range needs (it must be whole unless it is
    // the object's last) would shift every later byte: fetch it again.
    if (len < lo(current) || (len < B && hi(current, B) > len)) break;
    platform::Bytes slice = block->data.slice(static_cast<std::size_t>(lo(current)),
                                              static_cast<std::size_t>(hi(current, len) - lo(current)));
    if (digest) digest->update(slice.span());
    // The range's CRC-64 is in place before its last bytes are queued: the
    // reader folds it in as soon as it has taken them.
    if (current == Z && crc64_cell && digest) crc64_cell->store(digest->value());
    if (!co_await consume_data(std::move(slice), cursor)) co_return;
    ++current;
  }
  if (current > Z) co_return;

  const std::int64_t per_request = std::max<std::int64_t>(1, kBytesPerRequest / B);
  const std::int64_t retry_budget = std::max<std::int64_t>(shared.client->max_retry_count, 0);
  std::int64_t retries_left = retry_budget;
  bool delivering = true;
  while (current <= Z) {
    auto aborted = shared.abort->notify.notified();
    auto woken = task_wakeup->notified();
    if (stopped()) co_return;
    const std::int64_t last_block = std::min(current + per_request - 1, Z);
    const std::int64_t first_byte = (current - 1) * B;
    std::optional<std::string> range = fmt::format("bytes={}-{}", first_byte, last_block * B - 1);
    std::optional<std::string> if_match = object_info->request_etag();
    const bool asked_with_etag = if_match.has_value();
    const std::string asked_etag = if_match.value_or(std::string());
    const auto request_start = Clock::now();
    auto answer = co_await until_stopped(
        shared.client->async_get_object_directly(bucket, key, object_info->version_id(),
                                                 std::move(if_match), std::move(range), shared.sse),
        aborted, woken);
    if (!answer) {
      YORV_DEBUG(common::get_common_log(), kModule,
                 "[read_stream] get object in bucket {} with key {} aborted", bucket, key);
      co_return;
    }
    add_request(request_start);
    if (!*answer) {
      yorv_sdk::YorvError error = std::move(answer->error());
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] get object in bucket {} with key {} failed, {}", bucket, key,
                 error.to_string());
      co_await push_error(std::move(error));
      co_return;
    }
    uni_client::GetObjectReply reply = std::move(**answer);
    const auto content_range = parse_content_range(reply.result.content_range);
    const bool placed = reply.result.content_range.empty()
                            ? first_byte == 0
                            : content_range && content_range->first && *content_range->first == first_byte;
    if (!placed) {
      co_await push_error(common::new_yorv_error_with_string(fmt::format(
          "unexpected content range for object [{}] in bucket [{}], expected start {}, got [{}]",
          key, bucket, first_byte, reply.result.content_range)));
      co_return;
    }
    const std::int64_t answered_size = content_range ? content_range->total : reply.result.size;
    if (auto replaced = replaced_while_read(bucket, key, asked_etag, reply.result.etag)) {
      co_await push_error(std::move(*replaced));
      co_return;
    }
    if (!asked_with_etag && !object_info->learn_etag(reply.result.etag, answered_size)) {
      co_await push_error(common::new_yorv_error_with_string(fmt::format(
          "object [{}] in bucket [{}] was replaced while it was read: size {} then {}", key,
          bucket, object_info->try_get_size().value_or(-1), answered_size)));
      co_return;
    }

    std::int64_t filling = current;
    std::int64_t response_bytes = 0;
    bool retry = false;
    platform::BytesMut buffer(static_cast<std::size_t>(B));
    // Stores a filled block and hands over its part inside the range.
    auto finish_block = [&](bool whole) -> asio::awaitable<bool> {
      platform::Bytes data = std::move(buffer).freeze();
      buffer = platform::BytesMut(static_cast<std::size_t>(B));
      auto stored = co_await cache.put_block(cache_key, static_cast<std::uint64_t>(filling),
                                             static_cast<std::uint64_t>(filling * B), data);
      if (!stored) {
        if (whole) {
          YORV_WARN(common::get_common_log(), kModule,
                    "[read_stream] write block for object {} in bucket {} failed, {}", key, bucket,
                    stored.error().to_string());
        } else {
          YORV_ERROR(common::get_common_log(), kModule,
                     "[read_stream] write block in bucket {} with key {} failed, {}", bucket, key,
                     stored.error().to_string());
        }
      }
      const auto len = static_cast<std::int64_t>(data.size());
      const std::int64_t n = filling++;
      if (!delivering || n > Z) co_return true;
      if (hi(n, len) < lo(n)) {
        YORV_ERROR(common::get_common_log(), kModule,
                   "[read_stream] encounter eof and start_offset {} is larger than end_offset {}, "
                   "bucket {}, key {}",
                   lo(n), hi(n, len), bucket, key);
        co_await push_error(common::new_yorv_error_with_string(
            fmt::format("[read_stream] encounter eof and start_offset {} is larger than "
                        "end_offset {}",
                        lo(n), hi(n, len))));
        co_return false;
      }
      platform::Bytes slice = data.slice(static_cast<std::size_t>(lo(n)),
                                         static_cast<std::size_t>(hi(n, len) - lo(n)));
      if (digest) digest->update(slice.span());
      if (n == Z && crc64_cell && digest) crc64_cell->store(digest->value());
      if (!co_await consume_data(std::move(slice), cursor)) delivering = false;
      co_return true;
    };

    while (filling <= last_block) {
      auto body_aborted = shared.abort->notify.notified();
      auto body_woken = task_wakeup->notified();
      // The queue too: a drain's wake-up that came while the job stored a
      // block or waited for memory is not seen by these registrations.
      if (stopped()) co_return;
      const auto wait_start = Clock::now();
      const std::int64_t wait_start_ms = platform::unix_millis();
      // A piece already received is taken without the race; nothing when a
      // stop came first, as the race would give.
      std::optional<platform::Result<std::optional<platform::Bytes>>> piece;
      if (!body_aborted.is_notified() && !body_woken.is_notified()) {
        piece = reply.body->next_ready();
      }
      if (!piece) piece = co_await until_stopped(reply.body->next(), body_aborted, body_woken);
      if (!piece) {
        YORV_DEBUG(common::get_common_log(), kModule,
                   "[read_stream] read data in bucket {} with key {} aborted", bucket, key);
        co_return;
      }
      add_cost(wait_start);
      if (!*piece) {
        const std::string text = piece->error().message;
        YORV_ERROR(common::get_common_log(), kModule,
                   "[read_stream] read object in bucket {} with key {} failed, {}", bucket, key,
                   text);
        if (retries_left > 0) {
          // The blocks filled so far are stored and handed on; the one
          // being filled is asked for again, with the rest.
          --retries_left;
          current = filling;
          retry = true;
          break;
        }
        co_await push_error(common::new_yorv_error_with_string(
            fmt::format("read object [{}] failed, {}", key, text)));
        co_return;
      }
      if (!**piece) break;
      platform::Bytes data = std::move(***piece);
      if (!shared.metrics->discards()) {
        co_await common::record_by_size(*shared.metrics, "get_object", bucket, wait_start_ms,
                                        static_cast<std::int64_t>(data.size()), false, true);
      }
      while (!data.empty() && filling <= last_block) {
        const std::size_t room = static_cast<std::size_t>(B) - buffer.size();
        platform::Bytes part = data.split_to(room);
        buffer.append(part.span());
        response_bytes += static_cast<std::int64_t>(part.size());
        if (buffer.size() == static_cast<std::size_t>(B)) {
          if (!co_await finish_block(true)) co_return;
        }
      }
    }
    if (retry) continue;
    // An answer that ends before the blocks it was asked for (short of the
    // object's end) would shift every later byte: it is an error.
    const std::int64_t expected_end = std::min(last_block * B, object_size);
    if (first_byte + response_bytes < expected_end && retries_left > 0) {
      --retries_left;
      current = filling;
      continue;
    }
    if (first_byte + response_bytes < expected_end) {
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] read object in bucket {} with key {} failed, answer ended at {} "
                 "before {}",
                 bucket, key, first_byte + response_bytes, expected_end);
      co_await push_error(common::new_yorv_error_with_string(
          fmt::format("read object [{}] failed, answer ended at {} before {}", key,
                      first_byte + response_bytes, expected_end)));
      co_return;
    }
    if (!buffer.empty()) {
      if (!co_await finish_block(false)) co_return;
    }
    current = last_block + 1;
    retries_left = retry_budget;
  }
}

}  // namespace yorvnativeclient_core::read_stream
