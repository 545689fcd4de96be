// Read streams through the disk block cache: cold reads fill it in whole
// blocks, warm reads come from it without a request, damaged answers never
// shift bytes, and objects read with a key of the caller's stay off disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/text/ids.h"
#include "support/read_test_support.h"
#include "yorvnativeclient_core/disk/block_cache.h"

namespace yorvnativeclient_core::read_stream::testing {
namespace {

class ReadCacheTest : public ReadFixture {
 protected:
  void SetUp() override {
    ReadFixture::SetUp();
    remove_folder();
    folder_ = std::filesystem::temp_directory_path() / ("read-cache-" + platform::uuid_v4());
    attach_cache();
  }
  // Jobs of dropped streams may still be storing blocks: the folder goes
  // once nothing writes into it any more.
  void TearDown() override {
    faults_->release_held();
    remove_folder();
  }
  // Also after build_client, which makes a client without a cache.
  void attach_cache() {
    client_->disk_cache = std::make_shared<cache::DiskBlockCache>(folder_.string(), kMiB, 0, 0,
                                                                  sink_);
  }
  void remove_folder() {
    std::error_code error;
    while (std::filesystem::remove_all(folder_, error) == static_cast<std::uintmax_t>(-1)) {
      std::this_thread::yield();
    }
  }

  std::filesystem::path folder_;
};

TEST_F(ReadCacheTest, ColdPassFillsTheCacheAndAWarmPassSendsNothing) {
  const std::string data = put("k", 5 * kMiB + 123, 2);
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    auto cold = open("k", known);
    auto read = read_all(*cold, 300000);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, data);
    cold->close();  // its prefetch jobs end, done storing
  }
  const auto gets = faults_->gets();
  EXPECT_GE(gets, 1u);
  auto warm = open("k", true);
  auto again = read_all(*warm, kMiB);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, data);
  EXPECT_EQ(faults_->gets(), gets);
  // Seeks inside blocks come from the cache too.
  auto seeking = open("k", true);
  auto middle = seeking->read(3 * kMiB + 77, 1000, false);
  ASSERT_TRUE(middle.has_value() && middle->has_value());
  EXPECT_EQ((*middle)->view(), std::string_view(data).substr(3 * kMiB + 77, 1000));
  EXPECT_EQ(faults_->gets(), gets);
  warm->close();
  seeking->close();
}

// A first read near the end of an object whose size is not known yet
// fetches from there to the object's end and stores its last block whole:
// the next stream reading there finds it.
TEST_F(ReadCacheTest, AFirstReadNearTheEndOfAnObjectNotKnownYetIsCached) {
  const std::string data = put("k", 3 * kMiB + 500, 6);
  const std::int64_t at = 3 * kMiB + 400;
  std::uint64_t gets = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto stream = open("k", false);
    auto piece = stream->read(at, 100, false);
    ASSERT_TRUE(piece && *piece) << (piece ? "" : piece.error().to_string());
    EXPECT_EQ((*piece)->view(), std::string_view(data).substr(at, 100));
    // Closes on this thread once its jobs have stored what they fetched.
    ASSERT_TRUE(eventually([&] { return stream->try_close_now(); }));
    if (round == 0) {
      gets = faults_->gets();
      EXPECT_GE(gets, 1u);
    } else {
      EXPECT_EQ(faults_->gets(), gets);
    }
  }
}

// A close does not wait for a size lookup that stalls: the read waiting for
// it returns at once.
TEST_F(ReadCacheTest, CloseEndsAStreamWaitingForItsSizeLookup) {
  put("k", 3 * kMiB);
  faults_->set_latency(std::chrono::hours(1), {});
  auto stream = open("k", false);
  std::thread reader([&] {
    auto read = stream->read(0, 1000, false);
    (void)read;  // nothing, or an error: what matters is that it returns
  });
  ASSERT_TRUE(eventually([&] { return faults_->heads_asked() == 1; }));
  stream->close();
  reader.join();
  EXPECT_TRUE(stream->is_closed());
  EXPECT_EQ(faults_->gets(), 0u);
}

// Cached blocks are told apart by the object's etag: a stream opened
// without one reads from the service, never the blocks of another version.
TEST_F(ReadCacheTest, VersionsOfAnObjectOpenedWithoutAnEtagAreNeverMixed) {
  for (int version = 1; version <= 2; ++version) {
    SCOPED_TRACE(version);
    const std::string data = put("k", 3 * kMiB, version);
    const auto gets = faults_->gets();
    auto stream = run(*runtime_, client_->async_get_object("b", "k", std::string(), 3 * kMiB,
                                                           std::nullopt, false, false, false,
                                                           std::nullopt, std::nullopt,
                                                           std::nullopt));
    auto read = read_all(*stream, kMiB);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(*read == data);
    EXPECT_GT(faults_->gets(), gets);
    stream->close();
  }
}

// An etag given without a size names the version to read: once the key
// holds another, the stream fails instead of caching and serving its bytes.
TEST_F(ReadCacheTest, AnEtagGivenAloneReadsThatVersionOrFails) {
  put("k", 3 * kMiB, 1);
  const std::string outdated = memory_->stat("b", "k")->etag;
  const std::string data = put("k", 3 * kMiB, 2);
  const std::string current = memory_->stat("b", "k")->etag;
  ASSERT_NE(outdated, current);
  auto open_with = [&](const std::string& etag) {
    return run(*runtime_, client_->async_get_object("b", "k", etag, std::nullopt, std::nullopt,
                                                    false, false, false, std::nullopt,
                                                    std::nullopt, std::nullopt));
  };
  auto stale = open_with(outdated);
  auto failed = read_all(*stale, kMiB);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("was replaced while it was read"), std::string::npos)
      << failed.error().to_string();
  stale->close();
  auto fresh = open_with(current);
  auto read = read_all(*fresh, kMiB);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(*read == data);
  fresh->close();
}

// A seek drains a task whose job was waiting for memory when the drain's
// wake-up came: the job must see its queue closed before it reads on, or
// the seek waits for the rest of a body that stalls.
TEST_F(ReadCacheTest, SeekDrainsATaskThatWasWaitingForMemory) {
  build_client(2 * kMiB, 32);
  attach_cache();
  const std::string data = put("k", 40 * kMiB);
  faults_->inject({GetFault::HoldBody, std::nullopt, 3 * kMiB, 0, 0});
  auto stream = open("k", true);
  for (int read = 0; read < 4; ++read) {
    ASSERT_TRUE(stream->read(read * 65536, 65536, false).has_value());
  }
  ASSERT_TRUE(eventually([&] { return client_->buffer_pool.quota()->wait_count() >= 1; }));
  auto far = stream->read(30 * kMiB, 1000, false);
  ASSERT_TRUE(far.has_value() && far->has_value()) << (far ? "" : far.error().to_string());
  EXPECT_EQ((*far)->view(), std::string_view(data).substr(30 * kMiB, 1000));
  // The drained job ended before its body reached the stall.
  EXPECT_EQ(faults_->held_bodies(), 0);
  stream->close();
}

// A byte damaged on its way from the service is stored with its block; the
// pass that took it fails its CRC-64 check. The blocks of that pass must
// not serve the next one: a pass read again, by the same stream from offset
// 0 or by a new stream, gets the object's bytes.
TEST_F(ReadCacheTest, BlocksOfAPassThatFailedItsCrc64AreNotServedAgain) {
  const std::string data = put("k", 3 * kMiB + 123, 8);
  struct Case {
    const char* label;
    std::int64_t damaged_at;  // in the first answer's body
    bool same_stream;
  };
  const Case cases[] = {
      {"first block, same stream", 17, true},
      {"first block, new stream", 17, false},
      {"last block, new stream", 3 * kMiB + 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    remove_folder();
    folder_ = std::filesystem::temp_directory_path() / ("read-cache-" + platform::uuid_v4());
    attach_cache();
    // One pass with one read: a single answer carries the whole object.
    faults_->inject({GetFault::CorruptByte, std::nullopt, c.damaged_at, 0, 1});
    const auto object = memory_->stat("b", "k");
    ASSERT_TRUE(object.has_value());
    auto damaged = run(*runtime_, client_->async_get_object(
                                      "b", "k", object->etag, object->size, object->crc64, false,
                                      true, false, 4 * kMiB, std::nullopt, std::nullopt));
    auto failed = damaged->read(0, 4 * kMiB, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("mismatched crc64"), std::string::npos)
        << failed.error().to_string();
    std::shared_ptr<ReadStream> again = damaged;
    if (!c.same_stream) {
      damaged->close();
      again = open("k", true);
    }
    auto read = read_all(*again, kMiB);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(*read == data);
    again->close();
  }
}

TEST_F(ReadCacheTest, ServiceRequestsCarryWholeBlocks) {
  put("k", 3 * kMiB);
  auto stream = open("k", true);
  auto piece = stream->read(kMiB + 10, 100, false);
  ASSERT_TRUE(piece.has_value() && piece->has_value());
  EXPECT_EQ(faults_->get_log().front(), "k bytes=1048576-3145727");
  stream->close();
}

// A short or cut answer must not move later bytes to earlier offsets: the
// blocks it filled are kept and the rest is asked for from the first block
// it did not fill. An answer from another offset is an error.
TEST_F(ReadCacheTest, ShortOrMisplacedAnswerIsResumedOrAnErrorNotAShift) {
  const std::string data = put("k", 3 * kMiB, 4);
  struct Case {
    const char* label;
    InjectedFault fault;
    const char* resumed_range;  // null: the read fails, the next succeeds
  };
  const Case cases[] = {
      {"short inside the first block", {GetFault::ShortBody, std::nullopt, 1000},
       "k bytes=1048576-3145727"},
      {"cut inside the second block", {GetFault::CutBody, std::nullopt, kMiB + 1000},
       "k bytes=2097152-3145727"},
      {"another offset", {GetFault::ShiftedRange, std::nullopt, 0, 7}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    remove_folder();
    folder_ = std::filesystem::temp_directory_path() / ("read-cache-" + platform::uuid_v4());
    client_->disk_cache = std::make_shared<cache::DiskBlockCache>(folder_.string(), kMiB, 0, 0,
                                                                  sink_);
    faults_->clear_log();
    auto stream = open("k", true);
    faults_->inject(c.fault);
    // The read's range starts at the second block and spans two.
    auto read = stream->read(kMiB + 10, 2 * kMiB - 10, false);
    if (c.resumed_range == nullptr) {
      ASSERT_FALSE(read.has_value());
      read = stream->read(kMiB + 10, 2 * kMiB - 10, false);
    } else {
      const std::vector<std::string> gets = faults_->get_log();
      ASSERT_GE(gets.size(), 2u);
      EXPECT_EQ(gets[0], "k bytes=1048576-3145727");
      EXPECT_EQ(gets[1], c.resumed_range);
    }
    ASSERT_TRUE(read.has_value() && read->has_value()) << read.error().to_string();
    EXPECT_EQ((*read)->view(), std::string_view(data).substr(kMiB + 10));
    stream->close();  // its jobs end before the folder goes
  }
}

TEST_F(ReadCacheTest, ObjectsReadWithACustomerKeyAreNotCached) {
  put("k", 2 * kMiB);
  auto stream = run(*runtime_, client_->async_get_object(
                                   "b", "k", std::nullopt, std::nullopt, std::nullopt, false,
                                   false, false, std::nullopt,
                                   SSEType(SSEType::CustomerKey{"secret-key", "md5"}),
                                   std::nullopt));
  ASSERT_TRUE(read_all(*stream, kMiB).has_value());
  EXPECT_EQ(run(*runtime_, client_->disk_cache->get_size()), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing
