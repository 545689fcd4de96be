#pragma once
// The on-disk cache of object data that a client may own for its reads:
// fixed-size blocks, one file per block (block_header.h), in one folder per
// object version, with a least-recently-used index of what it stored and a
// size limit that eviction keeps.
//
// Paths are made from a SHA-256 of the object's bucket, key and etag, each
// length-prefixed so that no two objects share a folder, and the block
// index: nothing a key holds ("../", "/", NUL) reaches a file name. Folders
// are 0700 and files 0600. A block is written to a temporary file in the
// cache folder and renamed into place.
//
// Locks, never two held at once: 16 shards chosen by the CRC-32 of a block
// path, each with a read-write lock (lookups read under it shared; renames
// into a path and removals take it exclusively) and a map of the paths
// being stored (a lookup that finds its path there waits for the store
// instead of reporting a miss; a second store of the path returns at
// once); and the index mutex, held for in-memory work only. Every file
// call runs on the runtime's blocking pool.
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/base/bytes.h"
#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/disk/block_header.h"
#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::cache {

// One object version: the read path gives no object time (the unset one).
struct CacheKey {
  std::string bucket;
  std::string key;
  std::string etag;
  OptionalTime object_time;

  static CacheKey make(std::string_view bucket, std::string_view key, std::string etag,
                       OptionalTime object_time = std::nullopt) {
    return CacheKey{std::string(bucket), std::string(key), std::move(etag), object_time};
  }
};

class DiskBlockCache {
 public:
  static constexpr std::int64_t kMinBlockSize = 1048576;
  static constexpr std::int64_t kMaxBlockSize = 10485760;
  static constexpr std::size_t kShards = 16;

  // The block size is held between kMinBlockSize and kMaxBlockSize; a size
  // limit of 0 or less means no limit. Touches no file.
  DiskBlockCache(std::string folder, std::int64_t block_size, std::int64_t time_to_live,
                 std::int64_t size_limit, std::shared_ptr<metrics::MClient> metrics_client);

  const std::string& folder() const noexcept { return folder_; }
  std::int64_t block_size() const noexcept { return block_size_; }
  std::int64_t time_to_live() const noexcept { return time_to_live_; }
  // The largest signed 64-bit value when there is no limit.
  std::int64_t size_limit() const noexcept { return capacity_; }

  // "{folder}/{h[0..2]}/{h[2..64]}/{block_index}".
  std::string get_path(const CacheKey& key, std::uint64_t block_index) const;
  std::size_t shard_of(const std::string& path) const noexcept;

  // The block, or an error: "path not found" when it is not cached; other
  // messages for an invalid, expired or unreadable file, which is removed.
  asio::awaitable<yorv_sdk::Result<Block>> get_block(const CacheKey& key, std::uint64_t block_index,
                                                     std::uint64_t block_start);
  // Stores a block (start = index × block size, at most a block of data):
  // the header written, nothing when the same block is being stored now,
  // or an error. Evicts least recently used blocks first while the recorded
  // total exceeds the limit.
  asio::awaitable<yorv_sdk::Result<std::optional<BlockHeader>>> put_block(
      const CacheKey& key, std::uint64_t block_index, std::uint64_t block_start,
      platform::Bytes data);

  // Removes a stored block, so that no lookup serves it any more (a block
  // whose bytes proved wrong). Nothing for a block the index does not hold;
  // a file that cannot be removed is logged and kept.
  asio::awaitable<void> remove_block(const CacheKey& key, std::uint64_t block_index);

  // Removes the folder and everything below it on the blocking pool. An
  // empty folder path succeeds at once; a failure, a missing folder
  // included, is a client error carrying the file-system error's text.
  asio::awaitable<yorv_sdk::Result<void>> clean_cache() const;

  // The data bytes of the blocks the index records.
  asio::awaitable<std::uint64_t> get_size() const;
  std::size_t indexed_blocks() const;

 private:
  struct Shard {
    platform::AsyncRwLock rw_lock;
    std::mutex in_flight_mutex;
    std::unordered_map<std::string, std::shared_ptr<platform::Notify>> in_flight;
  };
  class InFlight;

  std::shared_ptr<platform::Notify> in_flight_of(Shard& shard, const std::string& path);
  asio::awaitable<yorv_sdk::Result<Block>> do_get_block(const CacheKey& key,
                                                        std::uint64_t block_index,
                                                        std::uint64_t block_start);
  asio::awaitable<yorv_sdk::Result<BlockHeader>> write_block(const CacheKey& key,
                                                             const std::string& path,
                                                             std::uint64_t block_index,
                                                             std::uint64_t block_start,
                                                             platform::Bytes data);
  asio::awaitable<yorv_sdk::Result<void>> try_evict(const CacheKey& key);
  asio::awaitable<void> count(std::string_view name, const CacheKey& key);
  // The index.
  void insert(const std::string& path, std::int64_t size);
  void forget(const std::string& path);
  void touch(const std::string& path);

  std::string folder_;
  std::int64_t block_size_;
  std::int64_t time_to_live_;
  std::int64_t capacity_;
  std::shared_ptr<metrics::MClient> metrics_client_;
  std::array<Shard, kShards> shards_;

  mutable std::mutex index_mutex_;
  // Least recently used first.
  std::list<std::pair<std::string, std::int64_t>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::int64_t>>::iterator>
      index_;
  std::int64_t total_size_ = 0;
};

}  // namespace yorvnativeclient_core::cache
