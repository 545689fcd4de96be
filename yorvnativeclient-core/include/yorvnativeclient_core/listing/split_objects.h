#pragma once
// Opens the prefetching read streams of one batch of listed objects.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/listing/list_stream.h"

namespace yorvnativeclient_core::common {

struct SplitBatch {
  std::deque<YorvObject> objects;
  // One per object, in the same order, each with its first fetch started.
  list_stream::ReadStreams read_streams;
};

// Takes, without waiting, further permits of `acquirer` beside `permit`
// until it holds one per object of `objects` or none is free; then removes
// one object from the front of `objects` per permit held, opens a read
// stream for it (in `bucket` when given, else the object's own bucket; with
// the object's etag, size and CRC-64 only when its size is known, 0 or
// more) and starts that stream's first fetch, which holds the permit until
// it lets go of it. Removes at least one object whenever `objects` is not
// empty. Cannot fail: a stream whose fetch fails reports it to its reader.
asio::awaitable<SplitBatch> split_objects(std::optional<std::int64_t> read_part_size,
                                          std::deque<YorvObject>& objects,
                                          std::shared_ptr<yorv_client::YorvClient> client,
                                          std::shared_ptr<TokenAcquirer> acquirer,
                                          TokenAcquirer::OwnedPermit permit,
                                          std::optional<std::string> bucket, bool fixed_part_size,
                                          bool with_sliding_window);

}  // namespace yorvnativeclient_core::common
