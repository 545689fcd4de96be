// Delete: look the key up, then delete nothing, the file, or the folder.
#include <algorithm>
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::yorv_client {

Future<void> YorvClient::async_delete(std::string bucket, std::string key, bool recursive) {
  // The empty key, and one made only of "/", name the bucket's root: on
  // some backend a lookup may take it for a folder, and the recursive
  // folder delete would then empty the whole bucket.
  if (std::all_of(key.begin(), key.end(), [](char c) { return c == '/'; })) {
    co_return std::unexpected(common::new_yorv_error("cannot delete root folder"));
  }
  auto self = shared_from_this();
  auto found = co_await async_lookup(bucket, key, true);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return yorv_sdk::Result<void>();
  if (!(*found)->is_file) {
    co_return co_await async_delete_folder(std::move(bucket), std::move(key), recursive);
  }
  auto deleted = co_await async_delete_object(std::move(bucket), std::move(key), std::nullopt,
                                              std::nullopt, false);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return yorv_sdk::Result<void>();
}

yorv_sdk::Result<void> YorvClient::delete_(std::string bucket, std::string key, bool recursive) {
  return run_blocking(async_delete(std::move(bucket), std::move(key), recursive));
}

}  // namespace yorvnativeclient_core::yorv_client
