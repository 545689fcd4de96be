#pragma once
// The on-disk cache of object data that a client may own for its reads.
//
// Seam: the block cache itself (blocks, metadata, expiry, eviction) comes
// with the local-disk subsystem. Until then this holds what the client's
// construction, gauge task and close use of it: the folder, the settings,
// the size account and the removal of the folder. It touches no file when
// made.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::cache {

class DiskBlockCache {
 public:
  static constexpr std::int64_t kMinBlockSize = 1048576;
  static constexpr std::int64_t kMaxBlockSize = 10485760;

  // The block size is held between kMinBlockSize and kMaxBlockSize; a size
  // limit of 0 or less means no limit. The folder is not created.
  DiskBlockCache(std::string folder, std::int64_t block_size, std::int64_t time_to_live,
                 std::int64_t size_limit, std::shared_ptr<metrics::MClient> metrics_client);

  const std::string& folder() const noexcept { return folder_; }
  std::int64_t block_size() const noexcept { return block_size_; }
  std::int64_t time_to_live() const noexcept { return time_to_live_; }
  std::int64_t size_limit() const noexcept { return size_limit_; }

  // Removes the folder and everything below it on the blocking pool. An
  // empty folder path succeeds at once; a failure, a missing folder
  // included, is a client error carrying the file-system error's text.
  asio::awaitable<yorv_sdk::Result<void>> clean_cache() const;

  // The bytes the cache accounts for.
  asio::awaitable<std::uint64_t> get_size() const;

 private:
  std::string folder_;
  std::int64_t block_size_;
  std::int64_t time_to_live_;
  std::int64_t size_limit_;
  std::shared_ptr<metrics::MClient> metrics_client_;
  std::atomic<std::uint64_t> size_{0};
};

}  // namespace yorvnativeclient_core::cache
