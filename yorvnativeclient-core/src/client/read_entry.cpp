// Opening read streams: one object, with or without a first fetch started,
// and batches of objects, heading those whose etag or size is not given and
// starting their first fetches under a budget of the call's own.
#include <utility>

#include "client/recording.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

std::int64_t part_size_of(const std::optional<std::int64_t>& requested, std::int64_t client) {
  return requested && *requested > 0 ? *requested : client;
}

}  // namespace

asio::awaitable<std::shared_ptr<read_stream::ReadStream>>
YorvClient::async_get_object_with_read_cache(
    std::string bucket, std::string key, std::optional<std::string> etag,
    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse, std::optional<std::string> version_id,
    std::shared_ptr<cache::DiskBlockCache> read_cache, std::optional<bool> enable_crc) {
  auto stream = std::make_shared<read_stream::ReadStream>(
      shared_from_this(), runtime, shared_prefetch_context, std::move(bucket), std::move(key),
      std::move(etag), size, crc64, part_size_of(read_part_size, this->read_part_size),
      max_prefetch_tasks, enable_crc.value_or(this->enable_crc), fixed_part_size,
      with_sliding_window, std::move(version_id), std::move(read_cache), buffer_pool,
      std::move(sse), metrics_client);
  if (preload) co_await stream->trigger_first_fetch_task(std::nullopt);
  co_return stream;
}

asio::awaitable<std::shared_ptr<read_stream::ReadStream>> YorvClient::async_get_object(
    std::string bucket, std::string key, std::optional<std::string> etag,
    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse, std::optional<std::string> version_id) {
  co_return co_await async_get_object_with_read_cache(
      std::move(bucket), std::move(key), std::move(etag), size, crc64, preload, fixed_part_size,
      with_sliding_window, read_part_size, std::move(sse), std::move(version_id), disk_cache,
      std::nullopt);
}

std::shared_ptr<read_stream::ReadStream> YorvClient::get_object(
    std::string bucket, std::string key, std::optional<std::string> etag,
    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse) {
  // Building a stream sends and waits for nothing, so it needs no trip to
  // the runtime, and it never fails: a stream of a client whose runtime is
  // gone fails its reads instead.
  auto stream = std::make_shared<read_stream::ReadStream>(
      shared_from_this(), runtime, shared_prefetch_context, std::move(bucket), std::move(key),
      std::move(etag), size, crc64, part_size_of(read_part_size, this->read_part_size),
      max_prefetch_tasks, enable_crc, fixed_part_size, with_sliding_window, std::nullopt,
      disk_cache, buffer_pool, std::move(sse), metrics_client);
  // Where a blocking wait is refused (or the runtime stops meanwhile), the
  // preload is left out and the first read starts the fetch.
  if (preload && !platform::Runtime::on_worker_thread() && !runtime->is_shut_down()) {
    (void)runtime->block_on(stream->trigger_first_fetch_task(std::nullopt));
  }
  return stream;
}

asio::awaitable<yorv_sdk::Result<std::vector<std::shared_ptr<read_stream::ReadStream>>>>
YorvClient::async_batch_get_objects(std::vector<BatchGetItem> objects,
                                    std::int64_t prefetch_concurrency, bool fetch_etag_size,
                                    bool fixed_part_size, bool with_sliding_window,
                                    std::optional<std::int64_t> read_part_size,
                                    std::optional<SSEType> sse) {
  if (is_closed()) co_return detail::closed_error();
  std::shared_ptr<YorvClient> self = shared_from_this();
  const std::int64_t part_size = part_size_of(read_part_size, this->read_part_size);
  std::shared_ptr<common::TokenAcquirer> acquirer;
  if (prefetch_concurrency > 0) {
    acquirer = common::TokenAcquirer::create(static_cast<std::size_t>(prefetch_concurrency));
  }

  std::vector<std::shared_ptr<read_stream::ReadStream>> streams;
  streams.reserve(objects.size());
  for (BatchGetItem& item : objects) {
    // The CRC-64 of a head is an answer's, not the caller's: bytes that
    // disagree with it may mean a damaged answer, so the stream may forget
    // it and check a later pass against a fresh one.
    std::optional<std::uint64_t> answered_crc64;
    if (fetch_etag_size && (!item.size || !item.etag)) {
      // The batch's encryption setting is not used for the head.
      auto head = co_await async_head_object(item.bucket, item.key, std::nullopt, std::nullopt);
      // Dropping the streams built so far stops their fetches.
      if (!head) co_return std::unexpected(std::move(head.error()));
      YorvObject& object = head->first;
      item.etag = std::move(object.etag);
      item.size = object.size;
      item.crc64.reset();
      answered_crc64 = object.crc64;
    }
    auto stream = std::make_shared<read_stream::ReadStream>(
        self, runtime, shared_prefetch_context, std::move(item.bucket), std::move(item.key),
        std::move(item.etag), item.size, item.crc64, part_size, max_prefetch_tasks, enable_crc,
        fixed_part_size, with_sliding_window, std::nullopt, disk_cache, buffer_pool, sse,
        metrics_client);
    if (answered_crc64) stream->object_info()->learn_crc64(*answered_crc64);
    if (acquirer) {
      std::optional<common::FetchPermit> permit(common::FetchPermit{acquirer, std::nullopt});
      co_await stream->trigger_first_fetch_task(std::move(permit));
    }
    streams.push_back(std::move(stream));
  }
  co_return std::move(streams);
}

yorv_sdk::Result<std::vector<std::shared_ptr<read_stream::ReadStream>>>
YorvClient::batch_get_objects(std::vector<BatchGetItem> objects,
                              std::int64_t prefetch_concurrency, bool fetch_etag_size,
                              bool fixed_part_size, bool with_sliding_window,
                              std::optional<std::int64_t> read_part_size,
                              std::optional<SSEType> sse) {
  return run_blocking(async_batch_get_objects(std::move(objects), prefetch_concurrency,
                                              fetch_etag_size, fixed_part_size,
                                              with_sliding_window, read_part_size,
                                              std::move(sse)));
}

}  // namespace yorvnativeclient_core::yorv_client
