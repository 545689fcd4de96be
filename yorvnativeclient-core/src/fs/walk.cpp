// Walk: a list stream that descends into every common prefix, with a walk
// stream on top. Nothing is sent until the walk is read.
#include <limits>
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient_core::yorv_client {

std::shared_ptr<walk_stream::WalkStream> YorvClient::walk(std::string bucket, std::string prefix,
                                                          std::int64_t max_keys,
                                                          std::optional<std::int64_t> max_depth) {
  auto listing = list_stream::ListStream::create(
      runtime, shared_from_this(), std::move(bucket), std::move(prefix), "/", true, max_keys,
      std::string(), std::string(), 0, 0, false, false, std::nullopt, std::nullopt);
  const std::int64_t limit = max_depth && *max_depth > 0
                                 ? *max_depth
                                 : std::numeric_limits<std::int64_t>::max();
  return std::make_shared<walk_stream::WalkStream>(runtime, std::move(listing), limit);
}

}  // namespace yorvnativeclient_core::yorv_client
