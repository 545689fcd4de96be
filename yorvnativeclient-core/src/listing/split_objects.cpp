/*
 * Opens read streams for as many queued objects as permits can be had and starts the first fetch
 * of each. The caller hands over one permit, and one more is tried for each further object without
 * waiting. Objects then leave the front of the caller's deque, one per permit, and come back in
 * the batch beside their streams, in the same order. What is still in the deque afterwards got no
 * permit and is left to the caller.
 */
#include "yorvnativeclient_core/listing/split_objects.h"

#include <utility>
#include <vector>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::common {

asio::awaitable<SplitBatch> split_objects(std::optional<std::int64_t> read_part_size,
                                          std::deque<YorvObject>& objects,
                                          std::shared_ptr<yorv_client::YorvClient> client,
                                          std::shared_ptr<TokenAcquirer> acquirer,
                                          TokenAcquirer::OwnedPermit permit,
                                          std::optional<std::string> bucket, bool fixed_part_size,
                                          bool with_sliding_window) {
  std::vector<TokenAcquirer::OwnedPermit> permits;
  permits.push_back(std::move(permit));
  // With 5 objects and 2 more permits free, this ends with 3 permits, so 2 objects stay queued.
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
    // A negative size, such as the -1 set by parse_yorv_url, means the metadata was not fetched.
    // The etag and crc64 are then placeholders, so all three go on as absent.
    const bool known = object.size >= 0;
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    if (known) {
      etag = object.etag;
      size = object.size;
      crc64 = object.crc64;
    }
    // No preload: the first fetch is started below, with the permit.
    std::shared_ptr<read_stream::ReadStream> stream = co_await client->async_get_object(
        bucket ? *bucket : object.bucket, object.key, std::move(etag), size, crc64, false,
        fixed_part_size, with_sliding_window, read_part_size, std::nullopt, std::nullopt);
    std::optional<FetchPermit> first_fetch(FetchPermit{acquirer, std::move(held)});
    co_await stream->trigger_first_fetch_task(std::move(first_fetch));
    batch.objects.push_back(std::move(object));
    batch.read_streams.push_back(std::move(stream));
  }
  co_return batch;
}

}  // namespace yorvnativeclient_core::common
