/*
 * Deletes a list of keys through the client's multi-object request, one batch at a time.
 * delete_copied_keys splits its keys into objects and folder keys and passes each group to
 * delete_in_batches, so any failed batch also stops the groups after it. Client and bucket are
 * held by reference across the awaits and must outlive the call.
 */
#include "fs/batch_delete.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::fs {

asio::awaitable<yorv_sdk::Result<void>> delete_in_batches(const yorv_client::YorvClient& client,
                                                          const std::string& bucket,
                                                          std::vector<std::string> keys) {
  for (std::size_t at = 0; at < keys.size(); at += kKeysPerBatch) {
    // 250 keys give the ranges 0-100, 100-200 and 200-250; an empty list sends no request.
    const std::size_t end = std::min(keys.size(), at + kKeysPerBatch);
    std::vector<std::string> batch(std::make_move_iterator(keys.begin() + at),
                                   std::make_move_iterator(keys.begin() + end));
    auto deleted = co_await client.async_delete_multi_objects(bucket, std::move(batch));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  co_return yorv_sdk::Result<void>();
}

asio::awaitable<yorv_sdk::Result<void>> delete_copied_keys(const yorv_client::YorvClient& client,
                                                           const std::string& bucket,
                                                           std::vector<std::string> keys) {
  std::vector<std::string> objects;
  // The greater-than order puts the largest depth first in the loop below.
  std::map<std::size_t, std::vector<std::string>, std::greater<>> folders_by_depth;
  for (std::string& key : keys) {
    if (key.ends_with('/')) {
      // Depth is the number of slashes: "a/b/" has 2 and goes before "a/" with 1.
      const auto depth = static_cast<std::size_t>(std::count(key.begin(), key.end(), '/'));
      folders_by_depth[depth].push_back(std::move(key));
    } else {
      objects.push_back(std::move(key));
    }
  }
  // In key order, whatever order the copies ended in.
  std::sort(objects.begin(), objects.end());
  auto deleted = co_await delete_in_batches(client, bucket, std::move(objects));
  // With objects left behind, their folders would not be empty, so none is tried.
  if (!deleted) co_return deleted;
  for (auto& [depth, folders] : folders_by_depth) {
    std::sort(folders.begin(), folders.end());
    deleted = co_await delete_in_batches(client, bucket, std::move(folders));
    if (!deleted) co_return deleted;
  }
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::fs
