// The background job of one fetch task: its permit, the ranged get of the
// whole range (or the cached fetch), the checks of the answer, cutting the
// body into chunks as it arrives and the CRC-64 of the range.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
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

// Learning the object failed or was cut short: whoever waits for the size
// wakes with -1, with the error when there is one.
void latch_unknown(FetchTaskContext& context, const std::shared_ptr<FetchTaskSize>& size_to_learn,
                   std::optional<yorv_sdk::YorvError> error) {
  if (!size_to_learn) return;
  context.object_info->set_unknown(std::move(error));
  size_to_learn->set_remaining_total(-1);
}

// Where a ranged answer must start: a range asked from a later offset must
// be answered with that range, never the whole object; a whole-object
// answer is right only from offset 0.
// A header of a server error, looked up without regard to case.
std::optional<std::string> error_header(const yorv_sdk::YorvError& error, std::string_view name) {
  const yorv_sdk::YorvServerError* server = error.server();
  if (server == nullptr) return std::nullopt;
  for (const auto& [header, value] : server->header) {
    if (header.size() == name.size() &&
        std::equal(header.begin(), header.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

// A range that starts at or past the end of the object is answered with
// 416 and "bytes */SIZE": the object's size, with nothing to read from
// there (an empty object from offset 0, say), not a failure.
std::optional<std::int64_t> size_past_the_end(const yorv_sdk::YorvError& error,
                                              std::int64_t start) {
  const yorv_sdk::YorvServerError* server = error.server();
  if (server == nullptr || server->status_code != 416) return std::nullopt;
  const std::optional<std::string> range = error_header(error, "content-range");
  if (!range) return std::nullopt;
  const std::optional<ContentRange> parsed = parse_content_range(*range);
  if (!parsed || parsed->first || parsed->total > start) return std::nullopt;
  return parsed->total;
}

bool starts_at(const GetResult& result, std::int64_t start,
               const std::optional<ContentRange>& range) {
  if (result.content_range.empty()) return start == 0;
  return range && range->first && *range->first == start;
}

}  // namespace

void FetchTaskContext::add_request(Clock::time_point since) {
  shared.request_count->fetch_add(1, std::memory_order_relaxed);
  add_cost(since);
}

void FetchTaskContext::add_cost(Clock::time_point since) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  shared.request_cost->fetch_add(static_cast<std::uint64_t>(elapsed), std::memory_order_relaxed);
}

asio::awaitable<void> FetchTaskContext::push_error(yorv_sdk::YorvError error) {
  auto pushed = co_await chunk_queue->push(Chunk::err(std::move(error)));
  (void)pushed;  // a closed queue hands it back: nobody reads any more
}

asio::awaitable<bool> FetchTaskContext::consume_data(platform::Bytes data, std::int64_t& cursor) {
  const common::BufferPool& pool = shared.buffer_pool;
  // The memory wait of a prefetching task ends on the stream's abort and on
  // the task's drain. Built only for a bounded quota: with none nothing waits.
  std::optional<ExtraNotifications> wakeups;
  if (pool.quota()->capacity() != 0) {
    auto queue = chunk_queue;
    auto abort = shared.abort;
    wakeups = ExtraNotifications{{notify_of(shared.abort), task_wakeup},
                                 [queue, abort] { return queue->is_closed() || abort->is_raised(); }};
  }
  const ExtraNotifications* extra = wakeups ? &*wakeups : nullptr;
  bool all_queued = true;
  do {
    if (chunk_queue->is_closed()) co_return false;
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(chunk_size), data.size());
    platform::Bytes piece = data.split_to(length);
    std::optional<Chunk> chunk =
        co_await Chunk::create(std::move(piece), cursor, pool.quota(), current, extra);
    if (!chunk) co_return false;
    cursor += static_cast<std::int64_t>(length);
    auto outcome = co_await chunk_queue->push(std::move(*chunk));
    if (outcome.pushed) {
      delivered->fetch_add(static_cast<std::int64_t>(length));
    } else {
      all_queued = false;
    }
  } while (!data.empty());
  co_return all_queued;
}

asio::awaitable<void> FetchTaskContext::run_fetch_task(
    std::shared_ptr<FetchTaskContext> context, std::optional<common::FetchPermit> prefetch_token,
    std::shared_ptr<FetchTaskSize> size_to_learn) {
  FetchTaskContext& self = *context;
  auto aborted = self.shared.abort->notify.notified();
  auto woken = self.task_wakeup->notified();
  std::optional<common::TokenAcquirer::OwnedPermit> permit;
  if (self.stopped()) {
    latch_unknown(self, size_to_learn, std::nullopt);
    self.chunk_queue->close();
    co_return;
  }
  {
    common::FetchPermitWait wait =
        co_await common::wait_for_fetch_permit(std::move(prefetch_token), aborted, &woken);
    if (wait.aborted) {
      // Whoever waits for the size must not wait for a fetch that never runs.
      latch_unknown(self, size_to_learn, std::nullopt);
      self.chunk_queue->close();
      co_return;
    }
    permit = std::move(wait.permit);
  }
  // Objects read with a key of the caller's never reach the disk in clear.
  const bool customer_key = self.shared.sse && self.shared.sse->customer_key() != nullptr;
  if (!self.shared.cache || customer_key) {
    co_await self.fetch_from_server(size_to_learn);
  } else {
    if (size_to_learn) {
      // Raced like every lasting wait of a task: a close or a drain does not
      // wait for a lookup that stalls.
      auto aborted = self.shared.abort->notify.notified();
      auto woken = self.task_wakeup->notified();
      if (self.stopped()) {
        latch_unknown(self, size_to_learn, std::nullopt);
        self.chunk_queue->close();
        co_return;
      }
      const auto started = Clock::now();
      auto looked = co_await until_stopped(
          self.shared.client->async_head_object(self.object_info->bucket(),
                                                self.object_info->key(),
                                                self.object_info->version_id(), self.shared.sse),
          aborted, woken);
      self.add_request(started);
      if (!looked) {
        latch_unknown(self, size_to_learn, std::nullopt);
        self.chunk_queue->close();
        co_return;
      }
      auto& head = *looked;
      if (!head) {
        latch_unknown(self, size_to_learn, head.error());
        YORV_ERROR(common::get_common_log(), kModule,
                   "[read_stream] head object in bucket {} with key {} failed, {}",
                   self.object_info->bucket(), self.object_info->key(), head.error().to_string());
        co_await self.push_error(std::move(head.error()));
        co_return;
      }
      const YorvObject& object = head->first;
      if (auto replaced = replaced_while_read(self.object_info->bucket(), self.object_info->key(),
                                              self.object_info->given_etag(), object.etag)) {
        latch_unknown(self, size_to_learn, *replaced);
        co_await self.push_error(std::move(*replaced));
        co_return;
      }
      self.object_info->set_etag_size(object.etag, object.size, object.crc64, std::nullopt);
      // A first read past the start asks from there: the task ends with
      // the object.
      const std::int64_t left = std::max<std::int64_t>(object.size - self.start_offset, 0);
      size_to_learn->set_remaining_total(std::min(self.length, left));
      self.length = std::min(self.length, left);
    }
    // Cached blocks are told apart by the etag: without one, every version
    // of the object would find the blocks of another.
    if (self.object_info->try_get_etag().value_or(std::string()).empty()) {
      co_await self.fetch_from_server(nullptr);
    } else {
      co_await self.fetch_from_cache(*self.shared.cache);
    }
  }
  self.chunk_queue->close();
}

asio::awaitable<void> FetchTaskContext::fetch_from_server(
    const std::shared_ptr<FetchTaskSize>& size_to_learn) {
  // The retry rules give a get this many attempts after its first; a cut
  // body spends them too.
  std::int64_t retries_left = std::max<std::int64_t>(shared.client->max_retry_count, 0);
  RangeProgress progress;
  progress.cursor = start_offset;
  if (crc64_cell) progress.digest.emplace();
  while (true) {
    // One race per attempt, not per piece: the stream's abort or the task's
    // drain cancels the request or the body read in flight.
    auto aborted = shared.abort->notify.notified();
    auto woken = task_wakeup->notified();
    if (stopped()) {
      latch_unknown(*this, size_to_learn, std::nullopt);
      co_return;
    }
    bool answered = false;
    std::optional<bool> retry = co_await until_stopped(
        server_attempt(size_to_learn, progress, retries_left, answered), aborted, woken);
    if (!retry) {
      if (answered) {
        YORV_DEBUG(common::get_common_log(), kModule,
                   "[read_stream] read data in bucket {} with key {} aborted",
                   object_info->bucket(), object_info->key());
      } else {
        YORV_DEBUG(common::get_common_log(), kModule,
                   "[read_stream] get object in bucket {} with key {} aborted",
                   object_info->bucket(), object_info->key());
      }
      latch_unknown(*this, size_to_learn, std::nullopt);
      co_return;
    }
    if (!*retry) co_return;
  }
}

asio::awaitable<bool> FetchTaskContext::server_attempt(
    const std::shared_ptr<FetchTaskSize>& size_to_learn, RangeProgress& progress,
    std::int64_t& retries_left, bool& answered) {
  const std::string& bucket = object_info->bucket();
  const std::string& key = object_info->key();
  // A first answer learns what the task is; a later one brings the rest of
  // the range after a cut, from the byte where the last one stopped.
  const bool first = progress.expected < 0;
  const bool learning = first && size_to_learn != nullptr;
  const std::int64_t from = start_offset + progress.received;
  const std::int64_t range_end = start_offset + length - 1;
  const auto request_start = Clock::now();
  std::optional<std::string> if_match = object_info->request_etag();
  const bool asked_with_etag = if_match.has_value();
  const std::string asked_etag = if_match.value_or(std::string());
  std::optional<std::string> range = fmt::format("bytes={}-{}", from, range_end);
  yorv_sdk::Result<uni_client::GetObjectReply> answer =
      co_await shared.client->async_get_object_directly(bucket, key, object_info->version_id(),
                                                        std::move(if_match), std::move(range),
                                                        shared.sse);
  answered = true;
  add_request(request_start);
  if (!answer) {
    // Stopped while it was asked (the request then ends with the cancelled
    // error): the object was never looked up, so its lookup did not fail.
    if (learning && stopped()) {
      latch_unknown(*this, size_to_learn, std::nullopt);
      co_return false;
    }
    yorv_sdk::YorvError error = std::move(answer.error());
    if (learning) {
      if (const std::optional<std::int64_t> total = size_past_the_end(error, start_offset)) {
        std::string etag = error_header(error, "etag").value_or(std::string());
        if (auto replaced = replaced_while_read(bucket, key, asked_etag, etag)) {
          latch_unknown(*this, size_to_learn, *replaced);
          co_await push_error(std::move(*replaced));
          co_return false;
        }
        const std::string crc64 = error_header(error, "x-yorv-hash-crc64ecma").value_or("0");
        object_info->set_etag_size(std::move(etag), *total,
                                   std::strtoull(crc64.c_str(), nullptr, 10), std::nullopt);
        size_to_learn->set_remaining_total(0);
        co_return false;
      }
    }
    if (learning) latch_unknown(*this, size_to_learn, error);
    YORV_ERROR(common::get_common_log(), kModule,
               "[read_stream] get object in bucket {} with key {} failed, {}", bucket, key,
               error.to_string());
    co_await push_error(std::move(error));
    co_return false;
  }
  uni_client::GetObjectReply reply = std::move(*answer);
  const std::optional<ContentRange> content_range =
      reply.result.content_range.empty() ? std::nullopt
                                         : parse_content_range(reply.result.content_range);
  if (!reply.result.content_range.empty() && !content_range) {
    auto error = common::new_yorv_error_with_string(
        fmt::format("parse content range for object [{}] in bucket [{}] failed", key, bucket));
    if (learning) latch_unknown(*this, size_to_learn, error);
    YORV_ERROR(common::get_common_log(), kModule,
               "[read_stream] parse content range in bucket {} with key {} failed", bucket, key);
    co_await push_error(std::move(error));
    co_return false;
  }
  if (!starts_at(reply.result, from, content_range)) {
    // Bytes of another offset must never be taken for the range asked.
    auto error = common::new_yorv_error_with_string(fmt::format(
        "unexpected content range for object [{}] in bucket [{}], expected start {}, got [{}]",
        key, bucket, from, reply.result.content_range));
    if (learning) latch_unknown(*this, size_to_learn, error);
    YORV_ERROR(common::get_common_log(), kModule,
               "[read_stream] unexpected content range in bucket {} with key {}, expected "
               "start {}, got [{}]",
               bucket, key, from, reply.result.content_range);
    co_await push_error(std::move(error));
    co_return false;
  }
  // Bytes of another version must never be served as the stream's object.
  if (auto replaced = replaced_while_read(bucket, key, asked_etag, reply.result.etag)) {
    yorv_sdk::YorvError error = std::move(*replaced);
    if (learning) latch_unknown(*this, size_to_learn, error);
    YORV_ERROR(common::get_common_log(), kModule, "[read_stream] {}", error.message());
    co_await push_error(std::move(error));
    co_return false;
  }
  if (learning) {
    const std::int64_t object_size = content_range ? content_range->total : reply.result.size;
    object_info->set_etag_size(reply.result.etag, object_size, reply.result.crc64, std::nullopt);
    progress.expected = std::min(length, std::max<std::int64_t>(object_size - start_offset, 0));
    size_to_learn->set_remaining_total(progress.expected);
  } else {
    if (first) progress.expected = co_await task_size->total();
    const std::int64_t object_size = content_range ? content_range->total : reply.result.size;
    if (!asked_with_etag && !object_info->learn_etag(reply.result.etag, object_size)) {
      const std::string known_etag = object_info->try_get_etag().value_or(std::string());
      auto error = common::new_yorv_error_with_string(fmt::format(
          "object [{}] in bucket [{}] was replaced while it was read: size {}, etag {}, then "
          "size {}, etag {}",
          key, bucket, object_info->try_get_size().value_or(-1),
          known_etag.empty() ? "unknown" : known_etag, object_size, reply.result.etag));
      YORV_ERROR(common::get_common_log(), kModule, "[read_stream] {}", error.message());
      co_await push_error(std::move(error));
      co_return false;
    }
    // The CRC-64 is learned with the checks off too: a stream whose first
    // answer named none (a range past the end) reports the object's.
    if (!object_info->learn_crc64(reply.result.crc64) && shared.enable_crc) {
      // Two answers about one object tell two CRC-64s: nothing can say which
      // one holds. The read fails; the next answer is believed afresh.
      const std::uint64_t known = object_info->try_get()->crc64;
      object_info->forget_crc64(known);
      auto error = common::new_yorv_error_with_string(fmt::format(
          "crc64 of object [{}] in bucket [{}] differs between answers, {} then {}", key, bucket,
          known, reply.result.crc64));
      YORV_ERROR(common::get_common_log(), kModule, "[read_stream] {}", error.message());
      co_await push_error(std::move(error));
      co_return false;
    }
  }
  const std::int64_t expected = progress.expected;

  auto publish = [&] {
    if (crc64_cell && progress.digest) crc64_cell->store(progress.digest->value());
  };
  // The answer ended before the range did: cut (an I/O error) or short (a
  // clean end). The rest is asked for while retries are left.
  auto resume = [&](std::string why) -> asio::awaitable<bool> {
    // Without an etag a later answer could be another object's: resume
    // only what the etag pins down, or a body that gave nothing yet.
    const std::optional<std::string> etag = object_info->try_get_etag();
    const bool pinned = etag && !etag->empty();
    if (retries_left > 0 && (pinned || progress.received == 0)) {
      --retries_left;
      YORV_INFO(common::get_common_log(), kModule,
                "[read_stream] read object in bucket {} with key {} resumes at {}, {}", bucket,
                key, start_offset + progress.received, why);
      co_return true;
    }
    // What the reader may already have handed out is known by its CRC-64.
    if (crc64_cell && crc64_partial && progress.digest) {
      crc64_cell->store(progress.digest->value());
      crc64_partial->store(progress.received);
    }
    co_await push_error(common::new_yorv_error_with_string(
        fmt::format("read object [{}] in bucket [{}] failed, {}", key, bucket, why)));
    co_return false;
  };
  while (true) {
    if (stopped()) co_return false;
    const auto wait_start = Clock::now();
    const std::int64_t wait_start_ms = platform::unix_millis();
    // A piece already received is taken without a suspension.
    platform::Result<std::optional<platform::Bytes>> piece;
    if (auto ready = reply.body->next_ready()) {
      piece = std::move(*ready);
    } else {
      piece = co_await reply.body->next();
    }
    add_cost(wait_start);
    if (!piece) {
      const std::string text = piece.error().message;
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] read object in bucket {} with key {} failed, {}", bucket, key,
                 text);
      co_return co_await resume(text);
    }
    if (!*piece) {
      if (progress.received < expected) {
        co_return co_await resume(fmt::format("answer ended at {} before {}",
                                              start_offset + progress.received,
                                              start_offset + expected));
      }
      publish();
      co_return false;
    }
    platform::Bytes data = std::move(**piece);
    if (!shared.metrics->discards()) {
      co_await common::record_by_size(*shared.metrics, "get_object", bucket, wait_start_ms,
                                      static_cast<std::int64_t>(data.size()), false, true);
    }
    // A body that runs past the range (a whole-object answer) is cut at the
    // range's end: bytes beyond it belong to other tasks.
    const std::int64_t wanted = expected - progress.received;
    const bool overrun = static_cast<std::int64_t>(data.size()) > wanted;
    if (overrun) {
      data = data.slice(0, static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)));
    }
    progress.received += static_cast<std::int64_t>(data.size());
    if (progress.digest) progress.digest->update(data.span());
    if (progress.received >= expected) {
      publish();
      co_await consume_data(std::move(data), progress.cursor);
      // Read the body to its end, so that the transfer completes and its
      // connection serves the next request: a transfer dropped before its
      // end closes its connection. A body that runs past the range is
      // dropped all the same.
      if (!overrun && !stopped() && !reply.body->next_ready()) (void)co_await reply.body->next();
      co_return false;
    }
    if (!co_await consume_data(std::move(data), progress.cursor)) {
      publish();
      co_return false;
    }
  }
}

}  // namespace yorvnativeclient_core::read_stream
