#include "yorvnativeclient_core/listing/split_objects.h"

#include <utility>
#include <vector>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::common {
namespace {

// A read stream opened as the client's get-object entry opens one without
// preload: the call's part size when above 0, else the client's; the
// client's prefetch limit, CRC switch, cache, pool and sink.
//
// Seam: this stands in for YorvClient::async_get_object until the read
// path's entry point exists; the arguments are the ones that entry takes.
std::shared_ptr<read_stream::ReadStream> open_read_stream(
    const std::shared_ptr<yorv_client::YorvClient>& client, std::string bucket, std::string key,
    std::optional<std::string> etag, std::optional<std::int64_t> size,
    std::optional<std::uint64_t> crc64, bool fixed_part_size, bool with_sliding_window,
    std::optional<std::int64_t> read_part_size) {
  const std::int64_t part_size =
      read_part_size && *read_part_size > 0 ? *read_part_size : client->read_part_size;
  return std::make_shared<read_stream::ReadStream>(
      client, client->runtime, client->shared_prefetch_context, std::move(bucket), std::move(key),
      std::move(etag), size, crc64, part_size, client->max_prefetch_tasks, client->enable_crc,
      fixed_part_size, with_sliding_window, std::nullopt, client->disk_cache, client->buffer_pool,
      std::nullopt, client->metrics_client);
}

}  // namespace

asio::awaitable<SplitBatch> split_objects(std::optional<std::int64_t> read_part_size,
                                          std::deque<YorvObject>& objects,
                                          std::shared_ptr<yorv_client::YorvClient> client,
                                          std::shared_ptr<TokenAcquirer> acquirer,
                                          TokenAcquirer::OwnedPermit permit,
                                          std::optional<std::string> bucket, bool fixed_part_size,
                                          bool with_sliding_window) {
  std::vector<TokenAcquirer::OwnedPermit> permits;
  permits.push_back(std::move(permit));
  while (permits.size() < objects.size()) {
    std::optional<TokenAcquirer::OwnedPermit> more = acquirer->try_acquire();
    if (!more) break;
    permits.push_back(std::move(*more));
  }

  SplitBatch batch;
  batch.read_streams.reserve(permits.size());
  for (TokenAcquirer::OwnedPermit& held : permits) {
    if (objects.empty()) break;
    YorvObject object = std::move(objects.front());
    objects.pop_front();
    const bool known = object.size >= 0;
    auto stream = open_read_stream(
        client, bucket ? *bucket : object.bucket, object.key,
        known ? std::optional<std::string>(object.etag) : std::nullopt,
        known ? std::optional<std::int64_t>(object.size) : std::nullopt,
        known ? std::optional<std::uint64_t>(object.crc64) : std::nullopt, fixed_part_size,
        with_sliding_window, read_part_size);
    std::optional<FetchPermit> first_fetch(FetchPermit{acquirer, std::move(held)});
    co_await stream->trigger_first_fetch_task(std::move(first_fetch));
    batch.objects.push_back(std::move(object));
    batch.read_streams.push_back(std::move(stream));
  }
  co_return batch;
}

}  // namespace yorvnativeclient_core::common
