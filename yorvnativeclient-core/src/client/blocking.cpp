// The blocking forms of the core client's operations, for callers outside
// every runtime (the synchronous Python client), and the batch get of read
// streams that the blocking batch_get_objects runs.
#include <utility>

#include "client/recording.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

yorv_sdk::YorvError blocking_refusal(const platform::Error& error) {
  return common::new_yorv_error_with_string(error.message);
}

yorv_sdk::Result<WithResponse<YorvBucket>> YorvClient::head_bucket(std::string bucket) const {
  return run_blocking(async_head_bucket(std::move(bucket)));
}

yorv_sdk::Result<WithResponse<std::vector<YorvBucket>>> YorvClient::list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) const {
  return run_blocking(async_list_buckets(std::move(project_name), std::move(bucket_type)));
}

yorv_sdk::Result<ResponseInfo> YorvClient::create_bucket(std::string bucket,
                                                         std::string bucket_type) const {
  return run_blocking(async_create_bucket(std::move(bucket), std::move(bucket_type)));
}

yorv_sdk::Result<ResponseInfo> YorvClient::delete_bucket(std::string bucket) const {
  return run_blocking(async_delete_bucket(std::move(bucket)));
}

yorv_sdk::Result<WithResponse<YorvObject>> YorvClient::head_object(
    std::string bucket, std::string key, std::optional<SSEType> sse) const {
  return run_blocking(
      async_head_object(std::move(bucket), std::move(key), std::nullopt, std::move(sse)));
}

yorv_sdk::Result<ResponseInfo> YorvClient::delete_object(std::string bucket, std::string key,
                                                         bool recursive) const {
  return run_blocking(
      async_delete_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt, recursive));
}

yorv_sdk::Result<WithResponse<yorv_sdk::BucketType>> YorvClient::get_bucket_type(
    std::string bucket) const {
  return run_blocking(async_get_bucket_type(std::move(bucket)));
}

yorv_sdk::Result<WithResponse<PutResult>> YorvClient::put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  return run_blocking(async_put_object_from_buffer(std::move(bucket), std::move(key),
                                                   std::move(content), content_length,
                                                   std::move(write_parameters),
                                                   std::move(meta_parameters)));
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

asio::awaitable<yorv_sdk::Result<std::vector<std::shared_ptr<read_stream::ReadStream>>>>
YorvClient::async_batch_get_objects(std::vector<BatchGetItem> objects,
                                    std::int64_t prefetch_concurrency, bool fetch_etag_size,
                                    bool fixed_part_size, bool with_sliding_window,
                                    std::optional<std::int64_t> read_part_size,
                                    std::optional<SSEType> sse) {
  if (is_closed()) co_return detail::closed_error();
  std::shared_ptr<YorvClient> self = shared_from_this();
  const std::int64_t part_size =
      read_part_size && *read_part_size > 0 ? *read_part_size : this->read_part_size;
  std::shared_ptr<common::TokenAcquirer> acquirer;
  if (prefetch_concurrency > 0) {
    acquirer = common::TokenAcquirer::create(static_cast<std::size_t>(prefetch_concurrency));
  }

  std::vector<std::shared_ptr<read_stream::ReadStream>> streams;
  streams.reserve(objects.size());
  for (BatchGetItem& item : objects) {
    if (fetch_etag_size && (!item.size || !item.etag)) {
      // The batch's encryption setting is not used for the head.
      auto head = co_await async_head_object(item.bucket, item.key, std::nullopt, std::nullopt);
      // Dropping the streams built so far stops their fetches.
      if (!head) co_return std::unexpected(std::move(head.error()));
      YorvObject& object = head->first;
      item.etag = std::move(object.etag);
      item.size = object.size;
      item.crc64 = object.crc64;
    }
    auto stream = std::make_shared<read_stream::ReadStream>(
        self, runtime, shared_prefetch_context, std::move(item.bucket), std::move(item.key),
        std::move(item.etag), item.size, item.crc64, part_size, max_prefetch_tasks, enable_crc,
        fixed_part_size, with_sliding_window, std::nullopt, disk_cache, buffer_pool, sse,
        metrics_client);
    if (acquirer) {
      std::optional<common::FetchPermit> permit(common::FetchPermit{acquirer, std::nullopt});
      co_await stream->trigger_first_fetch_task(std::move(permit));
    }
    streams.push_back(std::move(stream));
  }
  co_return std::move(streams);
}

}  // namespace yorvnativeclient_core::yorv_client
