#pragma once
// Deletes of many keys of one bucket, 100 keys per batch request, one
// request after the other.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::fs {

inline constexpr std::size_t kKeysPerBatch = 100;

// The keys in their order, in batches of kKeysPerBatch; the first failed
// batch ends it (the keys of earlier batches stay deleted). A batch the
// service answers with errors for single keys is a failure.
asio::awaitable<yorv_sdk::Result<void>> delete_in_batches(const yorv_client::YorvClient& client,
                                                          const std::string& bucket,
                                                          std::vector<std::string> keys);

// The keys a folder copy copied: the objects first, then the folder keys
// (ending in "/") deepest first, so that on a hierarchical bucket every
// folder is empty when its turn comes.
asio::awaitable<yorv_sdk::Result<void>> delete_copied_keys(const yorv_client::YorvClient& client,
                                                           const std::string& bucket,
                                                           std::vector<std::string> keys);

}  // namespace yorvnativeclient_core::fs
