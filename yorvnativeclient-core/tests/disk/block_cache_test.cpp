// The block file format, the cache's lookup (hit, miss, invalid files),
// storing with eviction by bytes, and recovery from damaged or vanished
// files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/codec/crc.h"
#include "platform/codec/encoding.h"
#include "platform/text/ids.h"
#include "support/core_test_support.h"
#include "support/disk_test_support.h"
#include "support/holding_sink.h"
#include "support/recording_sink.h"
#include "yorvnativeclient_core/disk/block_cache.h"

namespace yorvnativeclient_core::cache {
namespace {

using yorvnativeclient_core::testing::eventually;
using yorvnativeclient_core::testing::HoldingSink;
using yorvnativeclient_core::testing::RecordingSink;
using yorvnativeclient_core::testing::run;
using yorvnativeclient_core::testing::test_runtime;

constexpr std::int64_t kBlock = 1048576;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

TEST(BlockHeaderTest, KnownFileForAFixedBlock) {
  BlockHeader header = BlockHeader::make(2, 2 * kBlock, "bucket", "key", "etag", std::nullopt,
                                         platform::crc32(0, std::string_view("data")), 0, 4);
  const auto bytes = header.serialize();
  const std::string hex = platform::hex_lower(bytes);
  // index 2, start 2 MiB, CRC-32 of "bucket", "key", "etag", two unset
  // times, data length 4, CRC-32 of "data", then the header CRC-32.
  EXPECT_EQ(hex.substr(0, 32), "00000000000000020000000000200000");
  EXPECT_EQ(hex.substr(32, 8), fmt::format("{:08x}", platform::crc32(0, std::string_view("bucket"))));
  EXPECT_EQ(hex.substr(40, 8), fmt::format("{:08x}", platform::crc32(0, std::string_view("key"))));
  EXPECT_EQ(hex.substr(48, 8), fmt::format("{:08x}", platform::crc32(0, std::string_view("etag"))));
  EXPECT_EQ(hex.substr(56, 48), std::string(32, '0') + "0000000000000004");
  EXPECT_EQ(hex.substr(104, 8), fmt::format("{:08x}", platform::crc32(0, std::string_view("data"))));
  const std::string text = fmt::format("22097152keyetag{}{}{}", kUnsetTimeText, kUnsetTimeText,
                                       platform::crc32(0, std::string_view("data")));
  EXPECT_EQ(header.header_crc32, platform::crc32(0, text));
  EXPECT_EQ(hex.substr(112, 8), fmt::format("{:08x}", header.header_crc32));
}

TEST(BlockHeaderTest, WorkedHeaderText) {
  BlockHeader header = BlockHeader::make(2, 16777216, "b", "k", "e", std::nullopt, 7, 0, 0);
  EXPECT_EQ(header.header_crc32,
            platform::crc32(0, std::string_view("216777216ke-262143-01-01T00:00:00Z"
                                                "-262143-01-01T00:00:00Z7")));
}

TEST(BlockHeaderTest, DecodesAndValidatesInOrder) {
  const std::string data = "0123456789";
  BlockHeader header = BlockHeader::make(3, 3 * kBlock, "b", "k", "e", std::nullopt,
                                         platform::crc32(0, data), 0, data.size());
  const auto bytes = header.serialize();
  EXPECT_FALSE(deserialize_header(std::span(bytes.data(), 59)).has_value());
  auto decoded = deserialize_header(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->header.bucket.empty());
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto check = [&](std::string bucket, std::uint64_t index, std::span<const std::uint8_t> bytes) {
    auto valid = validate_checksum_and_expire_at(*decoded, index, index * kBlock, bucket, "k", "e",
                                                 std::nullopt, bytes);
    return valid ? std::string("ok") : valid.error().message();
  };
  EXPECT_EQ(check("b", 3, span), "ok");
  EXPECT_EQ(check("other", 3, span), "field mismatch");
  EXPECT_EQ(check("b", 4, span), "field mismatch");
  EXPECT_EQ(check("b", 3, span.first(9)), "data len mismatch");
  std::string damaged = data;
  damaged[4] ^= 1;
  EXPECT_EQ(check("b", 3, std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), 10)),
            "checksum mismatch");
  decoded->header.header_crc32 ^= 1;
  EXPECT_EQ(check("b", 3, span), "checksum mismatch");
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("block-cache-" + platform::uuid_v4());
    make_cache(0);
  }
  void TearDown() override {
    // A file that a finished task's clean-up removes meanwhile is no error.
    std::error_code error;
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::filesystem::remove_all(folder_, error);
      if (!error) break;
    }
  }

  void make_cache(std::int64_t limit, std::int64_t ttl = 0) {
    cache_ = std::make_shared<DiskBlockCache>(folder_.string(), kBlock, ttl, limit, sink_);
  }

  yorv_sdk::Result<std::optional<BlockHeader>> put(const CacheKey& key, std::uint64_t index,
                                                   const std::string& data) {
    return run(*runtime_, cache_->put_block(key, index, index * kBlock,
                                            platform::Bytes::copy_from(data)));
  }
  std::string get(const CacheKey& key, std::uint64_t index) {
    auto block = run(*runtime_, cache_->get_block(key, index, index * kBlock));
    return block ? "hit:" + std::string(block->data.view()) : block.error().message();
  }
  std::vector<std::string> results() {
    std::vector<std::string> out;
    for (const auto& emitted : sink_->emitted()) {
      if (emitted.name == "yorvclient.cache.request.count") out.push_back(emitted.tags[1].second);
    }
    return out;
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime(2);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::filesystem::path folder_;
  std::shared_ptr<DiskBlockCache> cache_;
  CacheKey key_ = CacheKey::make("bucket", "key", "\"etag\"");
};

TEST_F(BlockCacheTest, BlockSizeAndLimitDefaults) {
  for (auto [given, held] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, kBlock}, {-5, kBlock}, {kBlock + 1, kBlock + 1}, {20 * kBlock, 10 * kBlock}}) {
    EXPECT_EQ(DiskBlockCache("f", given, 0, 0, sink_).block_size(), held);
  }
  EXPECT_EQ(DiskBlockCache("f", 0, 0, 0, sink_).size_limit(), INT64_MAX);
  EXPECT_EQ(DiskBlockCache("f", 0, 0, 1, sink_).size_limit(), 1);
}

TEST_F(BlockCacheTest, StoresAndFindsBlocksAsKnownFiles) {
  EXPECT_EQ(get(key_, 1), "path not found");
  auto stored = put(key_, 1, "hello");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(get(key_, 1), "hit:hello");
  EXPECT_EQ(results(), (std::vector<std::string>{"miss", "hit"}));
  const std::string path = cache_->get_path(key_, 1);
  const std::string file = slurp(path);
  ASSERT_EQ(file.size(), 68u + 5u);
  EXPECT_EQ(file.substr(0, 8), std::string("\0\0\0\0\0\0\0\x3c", 8));
  const auto header = (*stored)->serialize();
  EXPECT_EQ(file.substr(8, 60), std::string(header.begin(), header.end()));
  EXPECT_EQ(file.substr(68), "hello");
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 5u);
  // Owner-only files and folders.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(put(key_, 1, std::string(kBlock + 1, 'x')).error().message(), "invalid block content");
  EXPECT_EQ(run(*runtime_, cache_->put_block(key_, 1, 5, platform::Bytes())).error().message(),
            "invalid block start");
}

TEST_F(BlockCacheTest, DistinctObjectsNeverShareAFileWhateverTheirNames) {
  const std::vector<CacheKey> keys = {
      CacheKey::make("ab", "c", "e"),        CacheKey::make("a", "bc", "e"),
      CacheKey::make("a", "b", "ce"),        CacheKey::make("b", "../../etc/passwd", "e"),
      CacheKey::make("b", "/abs/path", "e"), CacheKey::make("b", std::string("n\0ul", 4), "e"),
  };
  std::set<std::string> folders;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string path = cache_->get_path(keys[i], 3);
    EXPECT_EQ(path.rfind(folder_.string() + "/", 0), 0u);
    EXPECT_EQ(path.find(".."), std::string::npos);
    folders.insert(std::filesystem::path(path).parent_path().string());
    ASSERT_TRUE(put(keys[i], 3, "data" + std::to_string(i)).has_value());
  }
  EXPECT_EQ(folders.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(get(keys[i], 3), "hit:data" + std::to_string(i));
  }
}

TEST_F(BlockCacheTest, DamagedFilesAreRemovedAndReportedAsErrors) {
  struct Case {
    const char* label;
    std::function<std::string(std::string)> damage;
    std::string expected;
  };
  const Case cases[] = {
      {"length prefix below 60", [](std::string f) { f[7] = 59; return f; }, "invalid input"},
      {"huge length prefix", [](std::string f) { f[0] = '\x7f'; return f; }, "invalid input"},
      {"truncated data", [](std::string f) { return f.substr(0, f.size() - 1); },
       "data len mismatch"},
      {"flipped data byte", [](std::string f) { f.back() ^= 1; return f; }, "checksum mismatch"},
      {"another index", [](std::string f) { f[15] ^= 1; return f; }, "field mismatch"},
      {"truncated header", [](std::string f) { return f.substr(0, 40); }, "data len mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(put(key_, 2, "block data").has_value());
    const std::string path = cache_->get_path(key_, 2);
    spit(path, c.damage(slurp(path)));
    EXPECT_EQ(get(key_, 2), c.expected);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(cache_->indexed_blocks(), 0u);
    EXPECT_EQ(get(key_, 2), "path not found");
  }
}

TEST_F(BlockCacheTest, OversizedDataIsRefusedBeforeItIsRead) {
  ASSERT_TRUE(put(key_, 2, "x").has_value());
  const std::string path = cache_->get_path(key_, 2);
  std::filesystem::resize_file(path, 68 + kBlock + 1);
  EXPECT_EQ(get(key_, 2), "data len mismatch");
}

TEST_F(BlockCacheTest, ExpiredBlockIsInvalid) {
  make_cache(0, 1);
  ASSERT_TRUE(put(key_, 1, "old").has_value());
  const std::string path = cache_->get_path(key_, 1);
  // Move its expiry into the past: rewrite the header with a ttl of -1 s.
  BlockHeader header = BlockHeader::make(1, kBlock, key_.bucket, key_.key, key_.etag, std::nullopt,
                                         platform::crc32(0, std::string_view("old")), 1, 3);
  header.expire_at = platform::now_utc() - std::chrono::seconds(5);
  header.header_crc32 = header.calc_header_crc32();
  const auto bytes = header.serialize();
  spit(path, std::string("\0\0\0\0\0\0\0\x3c", 8) + std::string(bytes.begin(), bytes.end()) + "old");
  EXPECT_EQ(get(key_, 1), "cache expired");
  EXPECT_EQ(results().back(), "invalid");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BlockCacheTest, EvictsLeastRecentlyUsedBlocksByBytes) {
  make_cache(10);
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbbb").has_value());
  ASSERT_TRUE(put(key_, 3, "cccc").has_value());  // 8 <= 10: nothing evicted before
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 12u);
  EXPECT_EQ(get(key_, 1), "hit:aaaa");  // now most recently used
  ASSERT_TRUE(put(key_, 4, "dddd").has_value());  // 12 > 10: block 2 goes
  EXPECT_EQ(get(key_, 2), "path not found");
  EXPECT_EQ(get(key_, 1), "hit:aaaa");
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 12u);
}

// A block file removed by someone else must not stop eviction, and with it
// every later store.
// A removed block is no longer served nor counted; its neighbours stay, and
// removing a block that is not stored, or twice, does nothing.
TEST_F(BlockCacheTest, RemoveBlockTakesOnlyThatBlock) {
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbb").has_value());
  run(*runtime_, cache_->remove_block(key_, 1));
  run(*runtime_, cache_->remove_block(key_, 1));
  run(*runtime_, cache_->remove_block(key_, 9));
  EXPECT_EQ(get(key_, 1), "path not found");
  EXPECT_EQ(get(key_, 2), "hit:bbb");
  EXPECT_FALSE(std::filesystem::exists(cache_->get_path(key_, 1)));
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 3u);
  EXPECT_EQ(cache_->indexed_blocks(), 1u);
  // A block stored again after its removal is served.
  ASSERT_TRUE(put(key_, 1, "cc").has_value());
  EXPECT_EQ(get(key_, 1), "hit:cc");
}

TEST_F(BlockCacheTest, VanishedFileCountsAsEvicted) {
  make_cache(4);
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbbb").has_value());
  std::filesystem::remove(cache_->get_path(key_, 1));
  ASSERT_TRUE(put(key_, 3, "cccc").has_value());
  ASSERT_TRUE(put(key_, 4, "dddd").has_value());
  EXPECT_EQ(get(key_, 4), "hit:dddd");
  EXPECT_LE(run(*runtime_, cache_->get_size()), 8u);
}

// Objects whose blocks were all evicted leave no folder behind: the folders
// of objects read once would otherwise grow past any size limit. A store
// whose object's folder an eviction took away makes it again.
TEST_F(BlockCacheTest, EvictedObjectsLeaveNoFoldersBehind) {
  make_cache(4);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(put(CacheKey::make("b", "k" + std::to_string(i), "e"), 1, "aaaa").has_value());
  }
  // Two blocks of one object: storing the second evicts the first, and
  // with it the folder the second goes into.
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbbb").has_value());
  EXPECT_EQ(get(key_, 2), "hit:bbbb");
  std::size_t object_folders = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (entry.is_directory() && entry.path().parent_path().parent_path() == folder_) {
      ++object_folders;
    }
  }
  EXPECT_EQ(object_folders, 1u);
}

// A block file that exists but cannot be opened (here a link, which the
// cache never follows) is an error, not a miss: it keeps its place in the
// index, and its bytes still count against the limit.
TEST_F(BlockCacheTest, AFileThatCannotBeOpenedKeepsItsPlaceInTheIndex) {
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  const std::string path = cache_->get_path(key_, 1);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(path, path);
  const std::string got = get(key_, 1);
  EXPECT_NE(got, "path not found");
  EXPECT_NE(got.rfind("hit:", 0), 0u);
  EXPECT_EQ(cache_->indexed_blocks(), 1u);
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 4u);
}

// A FIFO standing at a block path is no block: the lookup neither waits
// for a writer to open it (holding the shard's lock all the while) nor
// serves it, and removes it so that the block can be stored there again.
TEST_F(BlockCacheTest, AFifoAtABlockPathIsRemovedWithoutWaitingForAWriter) {
  const std::string path = cache_->get_path(key_, 2);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(get(key_, 2), "not a regular file");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(results(), (std::vector<std::string>{"error"}));
  ASSERT_TRUE(put(key_, 2, "data").has_value());
  EXPECT_EQ(get(key_, 2), "hit:data");
}

TEST_F(BlockCacheTest, FolderAtABlockPathFailsTheStore) {
  const std::string path = cache_->get_path(key_, 5);
  std::filesystem::create_directories(path);
  auto stored = put(key_, 5, "x");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "[" + path + "] is a directory");
}

TEST_F(BlockCacheTest, CleanCacheRemovesTheFolder) {
  ASSERT_TRUE(put(key_, 1, "x").has_value());
  ASSERT_TRUE(run(*runtime_, cache_->clean_cache()).has_value());
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_TRUE(run(*runtime_, DiskBlockCache("", 0, 0, 0, sink_).clean_cache()).has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::cache

namespace yorvnativeclient_core::cache {
namespace {

// Readers of a block that is being stored wait for the store; a store
// cancelled midway must still let them go, or they wait for good.
TEST_F(BlockCacheTest, CancelledStoreReleasesReadersOfItsBlock) {
  // Held at its failed eviction, where the store has already marked its
  // block as in flight, until the task waiting there is cancelled.
  auto stalling = std::make_shared<HoldingSink>("yorvclient.delete.file.failed");
  cache_ = std::make_shared<DiskBlockCache>(folder_.string(), kBlock, 0, 4, stalling);
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbbb").has_value());
  // Block 1's file becomes a folder with something inside, so that evicting
  // it fails and the next store stalls on reporting that.
  const std::string first = cache_->get_path(key_, 1);
  std::filesystem::remove(first);
  std::filesystem::create_directories(first + "/inside");

  auto store = runtime_->spawn(
      cache_->put_block(key_, 3, 3 * kBlock, platform::Bytes::copy_from(std::string("cccc"))));
  ASSERT_TRUE(eventually([&] { return stalling->held(); }));
  auto reader = runtime_->spawn(cache_->get_block(key_, 3, 3 * kBlock));
  store.abort();
  ASSERT_TRUE(eventually([&] { return reader.is_finished(); }));
  // The aborted store takes its temporary file away as it ends: the folder
  // is removed only after that.
  ASSERT_TRUE(eventually([&] { return store.is_finished(); }));
  auto joined = reader.join_blocking();
  ASSERT_TRUE(joined.has_value());
  const yorv_sdk::Result<Block>& read = *joined;
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "path not found");
}

// A store cancelled during its eviction leaves the blocks it did not remove
// in the index, as one that ends does: their files are still on disk, and
// an index that forgot them would never evict them or count their bytes.
TEST_F(BlockCacheTest, AStoreCancelledWhileEvictingKeepsWhatItDidNotRemoveIndexed) {
  auto stalling = std::make_shared<HoldingSink>("yorvclient.delete.file.failed");
  cache_ = std::make_shared<DiskBlockCache>(folder_.string(), kBlock, 0, 4, stalling);
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbbb").has_value());
  // Block 1, the eviction's candidate, cannot be removed: the store stalls
  // reporting that, and is cancelled there.
  const std::string first = cache_->get_path(key_, 1);
  std::filesystem::remove(first);
  std::filesystem::create_directories(first + "/inside");
  auto store = runtime_->spawn(
      cache_->put_block(key_, 3, 3 * kBlock, platform::Bytes::copy_from(std::string("cccc"))));
  ASSERT_TRUE(eventually([&] { return stalling->held(); }));
  store.abort();
  auto joined = store.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ(cache_->indexed_blocks(), 2u);
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 8u);
}

// A lookup that missed the file while a store of it was about to end finds
// the stored block, and the index keeps it: a store that ends between the
// lookup's open and its look for stores under way is no miss.
TEST_F(BlockCacheTest, ALookupThatMeetsAStoreEndingFindsItsBlock) {
  auto gate = std::make_shared<HoldingSink>("yorvclient.open.file.failed");
  cache_ = std::make_shared<DiskBlockCache>(folder_.string(), kBlock, 0, 0, gate);
  auto reader = runtime_->spawn(cache_->get_block(key_, 1, kBlock));
  ASSERT_TRUE(eventually([&] { return gate->held(); }));
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  gate->release();
  auto joined = reader.join_blocking();
  ASSERT_TRUE(joined.has_value());
  const yorv_sdk::Result<Block>& read = *joined;
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->data.view(), "aaaa");
  EXPECT_EQ(cache_->indexed_blocks(), 1u);
}

}  // namespace
}  // namespace yorvnativeclient_core::cache

namespace yorvnativeclient_core::cache {
namespace {

using store::disk_testing::FileSizeLimit;

// Files under the cache folder, block files and temporary files alike.
std::size_t files_under(const std::filesystem::path& folder) {
  std::size_t files = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    files += it->is_regular_file() ? 1 : 0;
  }
  return files;
}

// A store that runs out of room fails without touching the block it would
// replace: the lookup still finds the old bytes, and no partial file is left.
TEST_F(BlockCacheTest, AFullDiskFailsTheStoreAndLeavesTheStoredBlockIntact) {
  const std::string block(10000, 'n');
  for (rlim_t room : {rlim_t{0}, rlim_t{8}, rlim_t{68 + 100}}) {
    SCOPED_TRACE(room);
    TearDown();
    sink_->clear();
    make_cache(0);
    ASSERT_TRUE(put(key_, 1, "old bytes").has_value());
    ASSERT_TRUE(put(key_, 2, "second").has_value());
    yorv_sdk::Result<std::optional<BlockHeader>> stored;
    {
      FileSizeLimit full(room);
      ASSERT_TRUE(full.active());
      stored = put(key_, 1, block);
    }
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().is_client_error());
    EXPECT_NE(stored.error().message().find("os error"), std::string::npos)
        << stored.error().message();
    EXPECT_EQ(sink_->names(), std::vector<std::string>{"counter yorvclient.write.file.failed"});
    EXPECT_TRUE(eventually([&] { return files_under(folder_) == 2; }));
    EXPECT_EQ(get(key_, 1), "hit:old bytes");
    EXPECT_EQ(run(*runtime_, cache_->get_size()), 15u);
  }
}

// A block file of another block, object or version put at a block's path
// is never served: its header names what it belongs to.
TEST_F(BlockCacheTest, ABlockFileOfAnotherBlockIsNeverServed) {
  ASSERT_TRUE(put(key_, 1, "mine").has_value());
  const std::string source = slurp(cache_->get_path(key_, 1));
  const std::vector<std::pair<CacheKey, std::uint64_t>> others = {
      {key_, 2},
      {CacheKey::make("other-bucket", key_.key, key_.etag), 1},
      {CacheKey::make(key_.bucket, "other-key", key_.etag), 1},
      {CacheKey::make(key_.bucket, key_.key, "\"other-etag\""), 1},
      {CacheKey::make(key_.bucket, key_.key, key_.etag, platform::now_utc()), 1},
  };
  for (const auto& [other, index] : others) {
    const std::string path = cache_->get_path(other, index);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    spit(path, source);
    EXPECT_EQ(get(other, index), "field mismatch");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(get(key_, 1), "hit:mine");
}

// The cache folder taken away under the cache (by a clean-up of the
// temporary folder, say): lookups miss and forget what they knew, and the
// next store makes the folders again.
TEST_F(BlockCacheTest, AVanishedCacheFolderIsMadeAgainByTheNextStore) {
  ASSERT_TRUE(put(key_, 1, "aaaa").has_value());
  ASSERT_TRUE(put(key_, 2, "bbbb").has_value());
  std::filesystem::remove_all(folder_);
  EXPECT_EQ(get(key_, 1), "path not found");
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 4u);
  ASSERT_TRUE(put(key_, 3, "cccc").has_value());
  EXPECT_EQ(get(key_, 3), "hit:cccc");
  EXPECT_EQ(get(key_, 2), "path not found");
  EXPECT_EQ(run(*runtime_, cache_->get_size()), 4u);
}

// A cache folder that cannot be made (a file stands where it would go)
// fails each store and misses each lookup; nothing waits.
TEST_F(BlockCacheTest, ACacheFolderThatCannotBeMadeFailsStoresAndMissesLookups) {
  spit(folder_.string(), "a file, not a folder");
  auto stored = put(key_, 1, "aaaa");
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().is_client_error());
  EXPECT_EQ(get(key_, 1), "path not found");
  EXPECT_EQ(cache_->indexed_blocks(), 0u);
  std::filesystem::remove(folder_);
}

// Many readers and stores of a few blocks at once, under a limit that
// keeps evicting: every hit is the block's own bytes, and once all have
// ended the index records exactly the block files on disk.
TEST_F(BlockCacheTest, RacingLookupsStoresAndEvictionsServeOnlyTheRightBytes) {
  make_cache(3 * 4096);
  auto bytes_of_block = [](int object, int index) {
    return std::string(4096, static_cast<char>('a' + object * 8 + index));
  };
  std::vector<CacheKey> keys;
  for (int object = 0; object < 3; ++object) {
    keys.push_back(CacheKey::make("bucket", "key" + std::to_string(object), "\"e\""));
  }
  auto worker = [&](int seed) -> asio::awaitable<int> {
    int wrong = 0;
    for (int round = 0; round < 200; ++round) {
      const int object = (seed + round) % 3;
      const int index = 1 + (seed * 7 + round * 3) % 5;
      const CacheKey& key = keys[object];
      const auto start = static_cast<std::uint64_t>(index) * kBlock;
      auto block = co_await cache_->get_block(key, index, start);
      const std::string expected = bytes_of_block(object, index);
      if (block) {
        if (block->data.view() != expected) ++wrong;
        continue;
      }
      (void)co_await cache_->put_block(key, index, start, platform::Bytes::copy_from(expected));
    }
    co_return wrong;
  };
  std::vector<platform::JoinHandle<int>> tasks;
  for (int seed = 0; seed < 8; ++seed) tasks.push_back(runtime_->spawn(worker(seed)));
  for (auto& task : tasks) {
    auto joined = task.join_blocking();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, 0);
  }
  // Stores that ran at once may each have added a block past the limit;
  // the next store alone brings the total back to the limit plus its own.
  ASSERT_TRUE(put(key_, 1, std::string(4096, 'z')).has_value());
  std::size_t block_files = 0;
  std::uint64_t block_bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".temp") continue;
    ++block_files;
    block_bytes += entry.file_size() - 68;
  }
  EXPECT_EQ(cache_->indexed_blocks(), block_files);
  EXPECT_EQ(run(*runtime_, cache_->get_size()), block_bytes);
  EXPECT_LE(block_bytes, 4u * 4096u);
}

}  // namespace
}  // namespace yorvnativeclient_core::cache
