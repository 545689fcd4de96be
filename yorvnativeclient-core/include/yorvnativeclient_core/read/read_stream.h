#pragma once
// The read handle of one object, with background prefetch.
//
// Seam: the read stream and its fetch engine come with their own
// subsystem. Until then a stream holds what it was made with and records
// the start of its first fetch, which is what the batch get of the core
// client needs of it; it sends no request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/disk/block_cache.h"
#include "yorvnativeclient_core/read/fetch_permit.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/budget/shared_prefetch_context.h"
#include "yorvnativeclient_core/common/sse_type.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::read_stream {

inline constexpr std::int64_t kDefaultReadPartSize = 8 * 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxPrefetchTasks = 3;

class ReadStream {
 public:
  // Sends nothing and cannot fail. A part size below 1 means 8 MiB, a
  // prefetch limit below 1 means 3.
  ReadStream(std::shared_ptr<yorv_client::YorvClient> client,
             std::shared_ptr<platform::Runtime> runtime,
             std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context,
             std::string bucket, std::string key, std::optional<std::string> etag,
             std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64,
             std::int64_t part_size, std::int64_t max_prefetch_tasks, bool enable_crc,
             bool fixed_part_size, bool with_sliding_window,
             std::optional<std::string> stream_tag,
             std::shared_ptr<cache::DiskBlockCache> disk_cache, common::BufferPool buffer_pool,
             std::optional<SSEType> sse, std::shared_ptr<metrics::MClient> metrics_client);

  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  // Starts the first fetch at the current offset unless one exists or the
  // known size is already reached; the task waits for a token of the given
  // budget before it fetches. Completes once the task is started.
  asio::awaitable<void> trigger_first_fetch_task(std::optional<common::FetchPermit> permit);

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& key() const noexcept { return key_; }
  const std::optional<std::string>& etag() const noexcept { return etag_; }
  const std::optional<std::int64_t>& size() const noexcept { return size_; }
  const std::optional<std::uint64_t>& crc64() const noexcept { return crc64_; }
  std::int64_t part_size() const noexcept { return part_size_; }
  std::int64_t max_prefetch_tasks() const noexcept { return max_prefetch_tasks_; }
  bool enable_crc() const noexcept { return enable_crc_; }
  bool fixed_part_size() const noexcept { return fixed_part_size_; }
  bool with_sliding_window() const noexcept { return with_sliding_window_; }
  const std::optional<SSEType>& sse() const noexcept { return sse_; }
  const std::shared_ptr<yorv_client::YorvClient>& client() const noexcept { return client_; }

  // Whether the first fetch was started, and the budget it was given.
  bool first_fetch_started() const noexcept { return first_fetch_.has_value(); }
  const std::optional<common::FetchPermit>& first_fetch() const noexcept { return first_fetch_; }

 private:
  std::shared_ptr<yorv_client::YorvClient> client_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context_;
  std::string bucket_;
  std::string key_;
  std::optional<std::string> etag_;
  std::optional<std::int64_t> size_;
  std::optional<std::uint64_t> crc64_;
  std::int64_t part_size_;
  std::int64_t max_prefetch_tasks_;
  bool enable_crc_;
  bool fixed_part_size_;
  bool with_sliding_window_;
  std::optional<std::string> stream_tag_;
  std::shared_ptr<cache::DiskBlockCache> disk_cache_;
  common::BufferPool buffer_pool_;
  std::optional<SSEType> sse_;
  std::shared_ptr<metrics::MClient> metrics_client_;
  std::optional<common::FetchPermit> first_fetch_;
};

}  // namespace yorvnativeclient_core::read_stream
