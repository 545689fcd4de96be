#include "yorvnativeclient_core/disk/block_cache.h"

#include <algorithm>
#include <utility>

#include "client/detached_blocking.h"
#include "client/folder_removal.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::cache {

DiskBlockCache::DiskBlockCache(std::string folder, std::int64_t block_size,
                               std::int64_t time_to_live, std::int64_t size_limit,
                               std::shared_ptr<metrics::MClient> metrics_client)
    : folder_(std::move(folder)),
      block_size_(std::clamp(block_size, kMinBlockSize, kMaxBlockSize)),
      time_to_live_(time_to_live),
      size_limit_(size_limit),
      metrics_client_(std::move(metrics_client)) {}

asio::awaitable<yorv_sdk::Result<void>> DiskBlockCache::clean_cache() const {
  if (folder_.empty()) co_return yorv_sdk::Result<void>();
  // A copy: a caller that stops waiting leaves the removal running.
  auto removal = [folder = folder_] { return common::remove_folder_tree(folder); };
  auto removed = co_await common::spawn_blocking_detached(std::move(removal));
  if (!removed) co_return std::unexpected(common::new_yorv_error(removed.error().message));
  co_return yorv_sdk::Result<void>();
}

asio::awaitable<std::uint64_t> DiskBlockCache::get_size() const {
  co_return size_.load();
}

}  // namespace yorvnativeclient_core::cache
