/*
 * Starts reads for as many queued objects as there are prefetch permits, without waiting for
 * further permits. The caller's permit and those that can be taken at once are paired with objects
 * from the front of the deque; each pair gets a stream whose first fetch is triggered with that
 * permit. Objects left without a permit stay in the caller's deque.
 */
#include "yorvnativeclient_core/read/split_objects.h"

#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::common {

asio::awaitable<SplitObjects> split_objects(std::optional<std::int64_t> read_part_size,
                                            std::deque<YorvObject>& objects,
                                            std::shared_ptr<yorv_client::YorvClient> client,
                                            std::shared_ptr<TokenAcquirer> prefetch_tokens,
                                            TokenAcquirer::OwnedPermit first_permit,
                                            std::optional<std::string> bucket,
                                            bool fixed_part_size, bool with_sliding_window) {
  std::deque<TokenAcquirer::OwnedPermit> permits;
  permits.push_back(std::move(first_permit));
  // The first permit covers one object even when try_acquire gives nothing. With 5 objects and 2
  // more permits granted, 3 are split off and 2 stay queued.
  while (permits.size() < objects.size()) {
    std::optional<TokenAcquirer::OwnedPermit> more = prefetch_tokens->try_acquire();
    if (!more) break;
    permits.push_back(std::move(*more));
  }
  SplitObjects split;
  const std::size_t count = std::min(permits.size(), objects.size());
  split.first.reserve(count);
  split.second.reserve(count);
  while (!permits.empty() && !objects.empty()) {
    YorvObject object = std::move(objects.front());
    objects.pop_front();
    TokenAcquirer::OwnedPermit permit = std::move(permits.front());
    permits.pop_front();
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    // A negative size withholds etag, size and crc64 from the stream; size 0 still passes them.
    if (object.size >= 0) {
      etag = object.etag;
      size = object.size;
      crc64 = object.crc64;
    }
    std::shared_ptr<read_stream::ReadStream> stream = co_await client->async_get_object(
        bucket ? *bucket : object.bucket, object.key, std::move(etag), size, crc64, false,
        fixed_part_size, with_sliding_window, read_part_size, std::nullopt, std::nullopt);
    std::optional<FetchPermit> fetch_permit(FetchPermit{nullptr, std::move(permit)});
    co_await stream->trigger_first_fetch_task(std::move(fetch_permit));
    // Moved only after its key and metadata were read above. Both vectors grow together, so equal
    // indexes belong together.
    split.first.push_back(std::move(object));
    split.second.push_back(std::move(stream));
  }
  co_return split;
}

}  // namespace yorvnativeclient_core::common
