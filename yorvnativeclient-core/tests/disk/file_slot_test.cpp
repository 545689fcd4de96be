/*
 * Checks how writable file slots share a small number of open files. Each slot the fixture makes
 * is entered in one SlotMap of capacity two, so a third slot pushes out the least recently used
 * one, whose file stays closed until a later write reopens it. Writes follow one sequence under
 * the slot's state lock: reopen if needed, mark as used, seek, write. The cases then cover
 * eviction, a held lock, a file removed behind a closed slot, a seek without an open file and a
 * write cut short.
 */
#include "yorvnativeclient_core/disk/file_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text/ids.h"
#include "support/core_test_support.h"
#include "support/disk_test_support.h"

namespace yorvnativeclient_core::file_slot {
namespace {

using testing::run;
using testing::test_runtime;

class FileSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder_); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::shared_ptr<FileSlot> slot(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto made = FileSlot::new_writer(path, lru_, fd);
    // Enters the slot in the map at once, so making slots is already enough to cause an eviction.
    made->touch_lru();
    return made;
  }

  // One write through the slot, in the order its users follow.
  yorv_sdk::Result<void> write_at(FileSlot& slot, std::int64_t offset, const std::string& text) {
    auto body = [&]() -> asio::awaitable<yorv_sdk::Result<void>> {
      auto guard = co_await slot.lock_state();
      // The file may have been closed since the last write, and a seek on a closed slot is an
      // error, so this comes before the seek. The guard stays held to the end of the write, and a
      // slot whose state is locked refuses eviction.
      auto opened = co_await slot.ensure_open(guard);
      if (!opened) co_return opened;
      slot.touch_lru();
      auto sought = co_await slot.seek_if_needed(guard, offset);
      if (!sought) co_return sought;
      co_return co_await slot.write(
          guard, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    return run(*runtime_, body());
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime(2);
  std::shared_ptr<SlotMap> lru_ = SlotMap::create(2);
  std::string folder_ = "/tmp/file-slot-test-" + platform::uuid_v4();
};

TEST_F(FileSlotTest, IdsGrowByOne) {
  auto first = slot("a");
  auto second = slot("b");
  EXPECT_EQ(second->id(), first->id() + 1);
}

TEST_F(FileSlotTest, TheLeastRecentlyUsedSlotIsClosedAndReopenedOnItsNextWrite) {
  auto one = slot("one");
  auto two = slot("two");
  two->touch_lru();
  auto three = slot("three");  // pushes out slot one
  EXPECT_FALSE(lru_->contains(one->id()));
  EXPECT_TRUE(lru_->contains(two->id()));
  EXPECT_TRUE(lru_->contains(three->id()));
  three->touch_lru();  // already in the map: evicts nothing
  EXPECT_TRUE(lru_->contains(two->id()));

  // Slot one reopens and lands at offset 4 of an empty file, so bytes 0 to 3 read back as zeros.
  ASSERT_TRUE(write_at(*one, 4, "late").has_value());
  ASSERT_TRUE(write_at(*two, 0, "ab").has_value());
  ASSERT_TRUE(write_at(*two, 2, "cd").has_value());  // sequential: no seek
  EXPECT_EQ(read(one->path()), std::string("\0\0\0\0late", 8));
  EXPECT_EQ(read(two->path()), "abcd");
}

TEST_F(FileSlotTest, ABusySlotKeepsItsFileAndARemovedFileIsNotRecreated) {
  auto one = slot("one");
  auto guard = run(*runtime_, one->lock_state());
  EXPECT_FALSE(one->try_evict());
  EXPECT_TRUE(guard.state().is_open());
  guard.unlock();
  EXPECT_TRUE(one->try_evict());
  // The file goes while the slot is closed, so the write has to reopen it by path and must fail
  // there.
  std::filesystem::remove(one->path());
  auto written = write_at(*one, 0, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(std::filesystem::exists(one->path()));
}

TEST_F(FileSlotTest, SeekingAClosedSlotFails) {
  auto one = slot("one");
  EXPECT_TRUE(one->try_evict());
  auto body = [&]() -> asio::awaitable<yorv_sdk::Result<void>> {
    auto guard = co_await one->lock_state();
    co_return co_await one->seek_if_needed(guard, 5);
  };
  auto sought = run(*runtime_, body());
  ASSERT_FALSE(sought.has_value());
  EXPECT_EQ(sought.error().message(), "file slot is not opened before seek, path=" + one->path());
}

// A write cut short by a full disk has moved the file's offset by what it
// wrote: the next write at any offset, the same one included, lands there
// and not after the cut write's bytes.
TEST_F(FileSlotTest, AWriteCutShortByAFullDiskLeavesTheNextWriteInPlace) {
  // With 6 of 10 bytes written the offset stands at 6. A retry at 3 must seek back and give
  // 012abcdefghij, not 012345abcdefghij.
  for (std::int64_t retried_at : {0, 3}) {
    SCOPED_TRACE(retried_at);
    auto one = slot("one-" + std::to_string(retried_at));
    {
      store::disk_testing::FileSizeLimit full(6);
      ASSERT_TRUE(full.active());
      auto written = write_at(*one, 0, "0123456789");
      ASSERT_FALSE(written.has_value());
      EXPECT_TRUE(written.error().is_client_error());
    }
    ASSERT_TRUE(write_at(*one, retried_at, "abcdefghij").has_value());
    ASSERT_TRUE(write_at(*one, retried_at + 10, "!").has_value());
    EXPECT_EQ(read(one->path()), std::string("012345").substr(0, retried_at) + "abcdefghij!");
  }
}

TEST_F(FileSlotTest, ADroppedSlotLeavesTheMap) {
  auto one = slot("one");
  const SlotKey id = one->id();
  // The id is saved first because the pointer is null after the reset.
  one.reset();
  EXPECT_FALSE(lru_->contains(id));
}

}  // namespace
}  // namespace yorvnativeclient_core::file_slot
