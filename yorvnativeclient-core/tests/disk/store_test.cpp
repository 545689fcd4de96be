/*
 * Checks the Store that queues parts between a producer and a consumer. A push gives the part its
 * number and byte range, close ends the pushes, and pull then hands the items out until none are
 * left. Without a folder the parts stay in their pool buffers; with one, each part is written to
 * its own file and its buffers go back at once. The fixture keeps the buffer quota and the
 * temp-file quota in view, so tests can show that release, refusal, failure or cancellation leaves
 * nothing charged and no file behind.
 */
#include "yorvnativeclient_core/disk/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text/ids.h"
#include "support/core_test_support.h"
#include "support/disk_test_support.h"
#include "support/holding_sink.h"
#include "support/recording_sink.h"

namespace yorvnativeclient_core::store {
namespace {

using testing::run;
using testing::test_runtime;

using disk_testing::bytes_of;
using disk_testing::FileSizeLimit;

class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Data must not exceed the part's 1 MiB capacity: a full part's fill returns 0 and the loop
  // would not end.
  Part filled(const std::string& data) {
    Part part = Part::upload(pool_, 1 << 20, true);
    std::size_t taken = 0;
    while (taken < data.size()) {
      taken += static_cast<std::size_t>(
          *run(*runtime_, part.fill(bytes_of(data).subspan(taken), nullptr)));
    }
    return part;
  }

  std::shared_ptr<Store> make(std::optional<std::string> folder, std::uint64_t quota = 0) {
    temp_quota_ = QuotaLimiter::create(quota);
    auto made = run(*runtime_, Store::create(std::move(folder), temp_quota_, sink_, 1 << 20, 1, 0));
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // Regular files anywhere under the store's folder.
  std::size_t files_left() const {
    std::size_t files = 0;
    // The walk throws if the folder does not exist, so this is for stores made with a folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    return files;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime(2);
  std::shared_ptr<QuotaLimiter> buffer_quota_ = QuotaLimiter::create(64 << 20);
  common::BufferPool pool_{4096, 4096, buffer_quota_};
  std::shared_ptr<QuotaLimiter> temp_quota_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  std::string folder_ = "/tmp/store-test-" + platform::uuid_v4();
};

// The count is 104857600 divided by the part size, rounded up: 8388608 gives 12.5 and so 13, and a
// part larger than the whole budget still gets 1.
TEST_F(StoreTest, MemoryCapacityIsAHundredMebibytesOfParts) {
  const std::vector<std::pair<std::int64_t, std::size_t>> table = {
      {8388608, 13}, {4194304, 25}, {5242880, 20}, {104857600, 1},
      {104857599, 2}, {209715200, 1}, {1, 104857600}};
  for (auto [part_size, capacity] : table) {
    EXPECT_EQ(Store::memory_capacity(part_size), capacity) << part_size;
  }
}

TEST_F(StoreTest, ItemsAreNumberedAndPlacedInPushOrder) {
  auto store = make(std::nullopt);
  for (const char* text : {"aaaaaaaa", "bbbbbbbb", "ccc"}) {
    EXPECT_TRUE(run(*runtime_, store->push(filled(text), "b", "k", nullptr)));
  }
  // A copy part takes its place in the numbering too: bytes 100 to 199 are 100 bytes, so it runs
  // from 19 to 119.
  EXPECT_TRUE(run(*runtime_, store->push(Part::copy({"b", "k", "e", 100, 199}), "b", "k", nullptr)));
  EXPECT_EQ(store->next_part_number(), 5);
  EXPECT_EQ(store->next_offset(), 119);
  // After the close, pull returns no item once the queue is empty, which ends the loop below.
  store->close();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> seen;
  while (auto item = run(*runtime_, store->pull())) {
    seen.emplace_back(item->part_number, item->start_offset, item->end_offset);
    run(*runtime_, item->release());
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
                      {1, 0, 8}, {2, 8, 16}, {3, 16, 19}, {4, 19, 119}}));
  EXPECT_EQ(buffer_quota_->used(), 0u);
}

TEST_F(StoreTest, APushAfterCloseGivesThePartBack) {
  auto store = make(std::nullopt);
  store->close();
  store->close();
  EXPECT_FALSE(run(*runtime_, store->push(filled("abc"), "b", "k", nullptr)));
  EXPECT_EQ(buffer_quota_->used(), 0u);
  // The refused part used up no number.
  EXPECT_EQ(store->next_part_number(), 1);
}

TEST_F(StoreTest, FolderModeKeepsEachPartInAPrivateFileWithinTheQuota) {
  auto store = make(folder_, 1 << 20);
  const std::string data(10000, 'q');
  EXPECT_TRUE(run(*runtime_, store->push(filled(data), "b", "k", nullptr)));
  // The buffers went back at once; the file holds the bytes and the quota.
  EXPECT_EQ(buffer_quota_->used(), 0u);
  // Files are charged by their bytes, not by whole 4096-byte buffers.
  EXPECT_EQ(temp_quota_->used(), 10000u);
  store->close();
  auto item = run(*runtime_, store->pull());
  ASSERT_TRUE(item.has_value());
  const auto& file = std::get<FileContent>(*item->content);
  EXPECT_EQ(read(file.file.path()), data);
  EXPECT_EQ(file.crc64, platform::crc64(0, data));
  struct stat info {};
  ASSERT_EQ(::stat(file.file.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto directory = std::filesystem::path(file.file.path()).parent_path();
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder_ + "/write_stream").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // rfind from position 0 tests for a prefix; 1 and 0 match the number and start offset of a first
  // part.
  EXPECT_EQ(std::filesystem::path(file.file.path()).filename().string().rfind("1_0_", 0), 0u);
  // Copied out because file refers into the item's content, which is not to be relied on after the
  // release.
  const std::string path = file.file.path();
  run(*runtime_, item->release());
  // A second release must do nothing, or the quota would be given back twice.
  run(*runtime_, item->release());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(temp_quota_->used(), 0u);
}

TEST_F(StoreTest, ADroppedItemStillRemovesItsFileAndFreesItsQuota) {
  auto store = make(folder_, 1 << 20);
  EXPECT_TRUE(run(*runtime_, store->push(filled("dropped"), "b", "k", nullptr)));
  store->close();
  std::string path;
  {
    auto item = run(*runtime_, store->pull());
    path = std::get<FileContent>(*item->content).file.path();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // No release was called, so the item's destruction does the cleanup; the file may vanish a
  // little later, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(path); }));
  EXPECT_EQ(temp_quota_->used(), 0u);
}

TEST_F(StoreTest, AnAbortedQuotaWaitRefusesThePartAndLeavesNoFile) {
  auto store = make(folder_, 100);
  auto notify = std::make_shared<platform::Notify>();
  ExtraNotifications abort{{notify}, [] { return true; }};
  // 200 bytes cannot fit a quota of 100, so the push has to wait, and the abort predicate, already
  // true, ends the wait.
  EXPECT_FALSE(run(*runtime_, store->push(filled(std::string(200, 'z')), "b", "k", &abort)));
  EXPECT_EQ(buffer_quota_->used(), 0u);
  EXPECT_EQ(temp_quota_->used(), 0u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(StoreTest, AWriteThatFailsRefusesThePartAndGivesEverythingBack) {
  auto store = make(folder_, 1 << 20);
  Part part = filled(std::string(10000, 'w'));
  bool pushed = true;
  {
    FileSizeLimit full(0);
    ASSERT_TRUE(full.active());
    pushed = run(*runtime_, store->push(std::move(part), "b", "k", nullptr));
  }
  EXPECT_FALSE(pushed);
  // A refused part leaves the numbering and the offset untouched, so the next push would start
  // where this one did.
  EXPECT_EQ(store->next_part_number(), 1);
  EXPECT_EQ(store->next_offset(), 0);
  EXPECT_EQ(buffer_quota_->used(), 0u);
  EXPECT_EQ(temp_quota_->used(), 0u);
  EXPECT_EQ(files_left(), 0u);
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"counter yorvclient.write.file.failed"});
  EXPECT_EQ(sink_->emitted().at(0).tags, (testing::TagList{{"bucket", "b"}}));
}

TEST_F(StoreTest, APushCancelledWhileCountingAFailedWriteLeavesNoFile) {
  auto held = std::make_shared<testing::HoldingSink>("yorvclient.write.file.failed");
  temp_quota_ = QuotaLimiter::create(1 << 20);
  auto made = run(*runtime_, Store::create(folder_, temp_quota_, held, 1 << 20, 1, 0));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Store> store = *made;
  Part part = filled(std::string(10000, 'c'));
  std::optional<platform::JoinHandle<bool>> push;
  {
    // A limit of 0 makes the write fail and so leads the push to the failure counter, where the
    // holding sink keeps it.
    FileSizeLimit full(0);
    ASSERT_TRUE(full.active());
    push = runtime_->spawn(store->push(std::move(part), "b", "k", nullptr));
    // The limit must last until the sink holds the emit, or the write could still succeed.
    ASSERT_TRUE(testing::eventually([&] { return held->held(); }));
  }
  // The cancel lands in the failure counter's emit.
  push->abort();
  auto outcome = push->join_blocking();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, platform::Errc::cancelled);
  EXPECT_EQ(buffer_quota_->used(), 0u);
  EXPECT_EQ(temp_quota_->used(), 0u);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(StoreTest, AFolderThatCannotBeMadeFailsTheStore) {
  // The temporary stream closes at the end of this statement, so a plain file occupies the
  // folder's path before the store is made.
  std::ofstream(folder_) << "a file, not a folder";
  auto made = run(*runtime_, Store::create(folder_, QuotaLimiter::create(0), sink_, 1 << 20, 1, 0));
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().is_client_error());
  std::filesystem::remove(folder_);
}

}  // namespace
}  // namespace yorvnativeclient_core::store
