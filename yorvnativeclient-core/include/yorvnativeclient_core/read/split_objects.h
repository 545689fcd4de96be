#pragma once
// Opening prefetching read streams for the front of a page of listed
// objects, as many at once as the listing's prefetch budget allows.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/async.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/common/model.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client
namespace yorvnativeclient_core::read_stream {
class ReadStream;
}  // namespace yorvnativeclient_core::read_stream

namespace yorvnativeclient_core::common {

// Objects that got a stream, in queue order, and their streams.
using SplitObjects =
    std::pair<std::vector<YorvObject>, std::vector<std::shared_ptr<read_stream::ReadStream>>>;

// Takes `first_permit` and as many more permits of `prefetch_tokens` as are
// free now (never waiting; at most one per object), then opens one stream
// per permit for the objects at the front of `objects` and starts each
// stream's first fetch with its permit. An object with a negative size
// gets a stream that learns etag, size and CRC-64 itself. The other
// objects stay in `objects`. `bucket`, when given, replaces each object's.
asio::awaitable<SplitObjects> split_objects(std::optional<std::int64_t> read_part_size,
                                            std::deque<YorvObject>& objects,
                                            std::shared_ptr<yorv_client::YorvClient> client,
                                            std::shared_ptr<TokenAcquirer> prefetch_tokens,
                                            TokenAcquirer::OwnedPermit first_permit,
                                            std::optional<std::string> bucket,
                                            bool fixed_part_size, bool with_sliding_window);

}  // namespace yorvnativeclient_core::common
