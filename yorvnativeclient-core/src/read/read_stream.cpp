#include "yorvnativeclient_core/read/read_stream.h"

#include <utility>

namespace yorvnativeclient_core::read_stream {

ReadStream::ReadStream(std::shared_ptr<yorv_client::YorvClient> client,
                       std::shared_ptr<platform::Runtime> runtime,
                       std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context,
                       std::string bucket, std::string key, std::optional<std::string> etag,
                       std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64,
                       std::int64_t part_size, std::int64_t max_prefetch_tasks, bool enable_crc,
                       bool fixed_part_size, bool with_sliding_window,
                       std::optional<std::string> stream_tag,
                       std::shared_ptr<cache::DiskBlockCache> disk_cache,
                       common::BufferPool buffer_pool, std::optional<SSEType> sse,
                       std::shared_ptr<metrics::MClient> metrics_client)
    : client_(std::move(client)),
      runtime_(std::move(runtime)),
      shared_prefetch_context_(std::move(shared_prefetch_context)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      etag_(std::move(etag)),
      size_(size),
      crc64_(crc64),
      part_size_(part_size >= 1 ? part_size : kDefaultReadPartSize),
      max_prefetch_tasks_(max_prefetch_tasks >= 1 ? max_prefetch_tasks : kDefaultMaxPrefetchTasks),
      enable_crc_(enable_crc),
      fixed_part_size_(fixed_part_size),
      with_sliding_window_(with_sliding_window),
      stream_tag_(std::move(stream_tag)),
      disk_cache_(std::move(disk_cache)),
      buffer_pool_(std::move(buffer_pool)),
      sse_(std::move(sse)),
      metrics_client_(std::move(metrics_client)) {}

asio::awaitable<void> ReadStream::trigger_first_fetch_task(
    std::optional<common::FetchPermit> permit) {
  if (first_fetch_) co_return;
  if (size_ && *size_ <= 0) co_return;
  first_fetch_ = permit ? std::move(*permit) : common::FetchPermit{};
}

}  // namespace yorvnativeclient_core::read_stream
