// A part's local storage: where it lives, how it is written, filled from
// the stored object and sent, and how it is given back.
#include "yorvnativeclient_core/random_write/part_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/log/test_capture.h"
#include "support/random_write_test_support.h"
#include "yorvnativeclient_core/common/local_paths.h"

namespace yorvnativeclient_core::random_write_testing::part_data_tests {
namespace {

namespace fs = std::filesystem;
using write_testing::server_error;

// Reads the file through its path and not through the storage, so tests see what really reached
// the file. A file that cannot be opened reads as empty.
std::string file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PartDataTest : public RandomWriteFixture {
 protected:
  // A context whose parts go to files (parts larger than a pool buffer).
  std::shared_ptr<WriteContext> file_context(std::int64_t part_size = kMiB,
                                             std::uint64_t temp_capacity = 0) {
    // The quota must be set before inputs() builds the context's settings from it. A capacity of 0
    // means no limit. A second call replaces temp_quota_, so check the first context's usage
    // before making another.
    temp_quota_ = QuotaLimiter::create(temp_capacity);
    return context(inputs(part_size));
  }

  InnerData make(const std::shared_ptr<WriteContext>& ctx, std::int64_t start = 0,
                 std::int64_t number = 1) {
    auto made = run(*runtime_, PartData::make_inner_data(ctx, start, number));
    if (!made) ADD_FAILURE() << made.error().to_string();
    return std::move(*made);
  }

  // Runs one write to its end. `new_bytes` is the caller's statement of how many bytes the part
  // did not hold before; it is independent of the data's length, and file storage reserves by it.
  InternalResult<std::uint64_t> write_inner(InnerData& inner, std::string_view data,
                                            std::int64_t offset, std::uint64_t new_bytes,
                                            const std::shared_ptr<WriteContext>& ctx) {
    return run(*runtime_, inner.write(bytes_of(data), offset, new_bytes, ctx));
  }

  // Adds up the values emitted under one metric name, and checks on the way that each carries the
  // bucket as its only tag.
  std::int64_t counted(std::string_view name) const {
    std::int64_t count = 0;
    for (const auto& emitted : sink_->emitted()) {
      if (emitted.name != name) continue;
      EXPECT_EQ(emitted.tags, (testing::TagList{{"bucket", "b"}}));
      count += emitted.value;
    }
    return count;
  }

  // A temporary folder so deep that the parts' folder can be made but no
  // part file can be named in it.
  std::string too_deep_folder() {
    // 4000 bytes: its parts' folder (66 more) fits in a path, a part file
    // in that folder (over 45 more) does not.
    std::string folder = folder_.path("deep");
    while (folder.size() + 201 < 4000) folder += "/" + std::string(200, 'd');
    // The loop stops with 3799 to 3999 bytes, so one slash and 0 to 200 letters bring the path to
    // exactly 4000. No single name exceeds 200 bytes, which leaves the length of the whole path as
    // the only limit that is hit.
    folder += "/" + std::string(4000 - folder.size() - 1, 'e');
    return folder;
  }
};

TEST_F(PartDataTest, APartGoesToMemoryOnlyWhenOneBufferHoldsItAndHalfTheQuotaHasRoom) {
  struct Case {
    const char* label;
    std::int64_t part_size;
    std::uint64_t capacity;
    std::uint64_t used_before;
    bool memory;
    std::uint64_t used_after;
  };
  // Buffers hold 8 bytes. A part of 9 goes to a file even with the quota unused. With a capacity
  // of 100 the line is at 50, and reaching it is still allowed: 42 + 8 = 50 goes to memory, 43 + 8
  // = 51 does not.
  const std::vector<Case> cases = {
      {"equal sizes, unlimited quota", 8, 0, 0, true, 0},
      {"one byte larger than a buffer", 9, 100, 0, false, 0},
      {"42 + 8 reaches half of 100", 8, 100, 42, true, 50},
      {"43 + 8 passes half of 100", 8, 100, 43, false, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto quota = QuotaLimiter::create(c.capacity);
    if (c.used_before > 0) {
      // Stands for memory that other parts already hold.
      ASSERT_TRUE(quota->try_reserve_with_primary(c.used_before, nullptr));
    }
    auto in = inputs(c.part_size);
    in.buffer_pool = common::BufferPool(8, 16, quota);
    auto ctx = context(std::move(in));
    {
      InnerData inner = make(ctx, 0, 1);
      EXPECT_EQ(inner.is_memory(), c.memory);
      // A part in a file takes nothing from the buffer quota, and an unlimited quota keeps its
      // count at 0 even for a part in memory.
      EXPECT_EQ(quota->used(), c.used_after);
      run(*runtime_, PartData::release_inner_data(std::move(inner), ctx));
    }
    // Releasing returns exactly what making the part took and leaves the earlier reservation
    // alone.
    EXPECT_EQ(quota->used(), c.used_before);
  }
}

TEST_F(PartDataTest, PartFilesArePrivateAndNamedAfterTheirPart) {
  auto ctx = file_context();
  InnerData inner = make(ctx, 16777216, 3);
  ASSERT_TRUE(inner.file() != nullptr);
  const std::string path = inner.file()->file_path();
  const std::string folder = common::base_path_for(ctx->temp_file_folder, "b", "k");
  EXPECT_EQ(fs::path(path).parent_path().string(), folder);
  const std::string name = fs::path(path).filename().string();
  // rfind with position 0 is a prefix test. The name starts with the part's number and its start
  // offset.
  EXPECT_EQ(name.rfind("3_16777216_", 0), 0u) << name;
  // 11 characters of prefix, 36 that tell files of the same part apart, and 5 for ".temp" make 52.
  EXPECT_EQ(name.size(), std::string("3_16777216_").size() + 36 + 5) << name;
  EXPECT_TRUE(name.ends_with(".temp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Readable and writable by the owner alone; the folder around it is likewise closed to others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Every storage gets a new file, also for the same part.
  InnerData again = make(ctx, 16777216, 3);
  EXPECT_NE(again.file()->file_path(), path);
  run(*runtime_, PartData::release_inner_data(std::move(inner), ctx));
  run(*runtime_, PartData::release_inner_data(std::move(again), ctx));
  EXPECT_EQ(files_below(ctx->temp_file_folder), 0u);
}

TEST_F(PartDataTest, FailuresToMakeAPartFileAreCountedOnlyWhenTheOpenFails) {
  platform::log::LogCapture capture("trace");
  // The folder cannot be made: its error, no count.
  const std::string blocker = folder_.write("blocker", "x");
  auto in = inputs(kMiB);
  in.temp_file_folder = blocker;
  auto blocked = run(*runtime_, PartData::make_inner_data(context(std::move(in)), 0, 1));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(counted("yorvclient.create.file.failed"), 0);

  // The folder is made but the file cannot be opened: one count, no log.
  auto deep = inputs(kMiB);
  deep.temp_file_folder = too_deep_folder();
  auto failed = run(*runtime_, PartData::make_inner_data(context(std::move(deep)), 0, 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_client_error());
  // The message is the system's own error text with nothing added.
  EXPECT_EQ(failed.error().message(), std::strerror(ENAMETOOLONG));
  EXPECT_EQ(counted("yorvclient.create.file.failed"), 1);
  // The capture takes every level from trace up, so a line logged at a low level would be caught
  // here too.
  for (const auto& message : capture.messages()) {
    EXPECT_EQ(message.find("[part_data]"), std::string::npos) << message;
  }
}

TEST_F(PartDataTest, ReleasingGivesEverythingBackAndAMissingFileIsCountedAndLogged) {
  auto ctx = file_context(kMiB, 1000);
  InnerData inner = make(ctx);
  ASSERT_TRUE(write_inner(inner, "0123456789", 0, 10, ctx).has_value());
  EXPECT_EQ(inner.file()->reserved_bytes, 10);
  EXPECT_EQ(temp_quota_->used(), 10u);
  const std::string path = inner.file()->file_path();
  // Removes the file behind the storage's back, so that the removal done by the release is the one
  // that fails.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  platform::log::LogCapture capture("error");
  run(*runtime_, PartData::release_inner_data(std::move(inner), ctx));
  // The quota comes back although the file could not be removed; otherwise each such failure would
  // shrink the room for later parts.
  EXPECT_EQ(temp_quota_->used(), 0u);
  EXPECT_EQ(counted("yorvclient.delete.file.failed"), 1);
  ASSERT_EQ(capture.messages().size(), 1u);
  // Compares only the start of the line, since the system's error text follows it.
  EXPECT_EQ(capture.messages()[0].rfind("[part_data] try to remove file_path " + path +
                                            " failed, bucket b, key k, ",
                                        0),
            0u)
      << capture.messages()[0];

  // Nothing reserved, nothing given back; the file is removed.
  InnerData empty = make(ctx);
  const std::string empty_path = empty.file()->file_path();
  run(*runtime_, PartData::release_inner_data(std::move(empty), ctx));
  EXPECT_FALSE(fs::exists(empty_path));
  // Still the one failure from before: the second release removed its file and added nothing.
  EXPECT_EQ(counted("yorvclient.delete.file.failed"), 1);
}

TEST_F(PartDataTest, StorageDroppedWithoutReleaseStillGivesItsQuotaBackAndRemovesItsFile) {
  auto ctx = file_context(kMiB, 1000);
  // Declared outside the block, because the storage that knows the path is gone when the file is
  // looked for.
  std::string path;
  {
    InnerData inner = make(ctx);
    ASSERT_TRUE(write_inner(inner, std::string(100, 'x'), 0, 100, ctx).has_value());
    path = inner.file()->file_path();
    EXPECT_EQ(temp_quota_->used(), 100u);
  }
  EXPECT_EQ(temp_quota_->used(), 0u);
  // The quota is back as soon as the destructor has run, but the file may go a little later, so
  // its removal is waited for.
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));

  auto buffer_quota = QuotaLimiter::create(64);
  auto in = inputs(8);
  in.buffer_pool = common::BufferPool(8, 16, buffer_quota);
  auto memory_ctx = context(std::move(in));
  {
    InnerData inner = make(memory_ctx);
    EXPECT_TRUE(inner.is_memory());
    // The whole buffer of 8 bytes is charged when the part is made, before anything is written to
    // it.
    EXPECT_EQ(buffer_quota->used(), 8u);
  }
  EXPECT_EQ(buffer_quota->used(), 0u);
}

TEST_F(PartDataTest, MemoryWritesGrowTheBufferWithZerosAndNeverReserve) {
  struct Case {
    std::size_t before;
    std::string data;
    std::int64_t offset;
    std::string after;
  };
  // Writing 3 bytes at offset 5 of an empty buffer yields 5 zeros and the data. Inside existing
  // bytes only the target changes. An empty write at 6 still grows 4 bytes to 6. The split literal
  // is needed: a and b are hex digits and would otherwise be read as part of the \x07 escape.
  const std::vector<Case> cases = {
      {0, "\x01\x02\x03", 5, std::string(5, '\0') + "\x01\x02\x03"},
      {8, "ab", 3, std::string("\x07\x07\x07" "ab\x07\x07\x07", 8)},
      {4, "", 6, std::string("\x07\x07\x07\x07\0\0", 6)},
  };
  auto in = inputs(64);
  in.buffer_pool = common::BufferPool(64, 128, QuotaLimiter::create(0));
  // Room for one byte only, while each write below claims 1000 new ones: a memory write that tried
  // to reserve would fail.
  in.temp_file_quota = QuotaLimiter::create(1);
  auto ctx = context(std::move(in));
  // An exhausted file quota and a raised yield flag play no part in memory.
  ctx->yielding = true;
  for (const Case& c : cases) {
    InnerData inner = make(ctx);
    ASSERT_TRUE(inner.is_memory());
    // Refers to the container itself, so it shows the new size after the write has made it grow.
    auto& bytes = inner.memory()->buffer.bytes;
    bytes.resize(c.before);
    // Sevens differ from the zeros of grown space and from the data written, so every byte of the
    // result shows where it came from.
    std::memset(bytes.data(), 7, c.before);
    auto written = write_inner(inner, c.data, c.offset, 1000, ctx);
    ASSERT_TRUE(written.has_value());
    // The result is the number of bytes written, 0 for empty data, and not the claimed 1000.
    EXPECT_EQ(*written, c.data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.after);
  }
}

TEST_F(PartDataTest, FileWritesReserveOnlyNewBytesAndGiveWayWhenTheQuotaIsShort) {
  auto ctx = file_context(kMiB, 16);
  InnerData inner = make(ctx);
  const std::string path = inner.file()->file_path();
  ASSERT_TRUE(write_inner(inner, "AAAAAAAAAA", 0, 10, ctx).has_value());
  // 10 + 6 = 16 uses up the quota to the last byte, which is still allowed.
  ASSERT_TRUE(write_inner(inner, "BBBBBB", 10, 6, ctx).has_value());
  EXPECT_EQ(temp_quota_->used(), 16u);
  // Rewriting held bytes costs nothing, and a write behind the last one
  // lands where it is asked to.
  ASSERT_TRUE(write_inner(inner, "CCCC", 2, 0, ctx).has_value());
  // Bytes 2 to 5 are now C. The two A before them, the four behind them and the six B are
  // untouched, so the write neither appended nor cut the file.
  EXPECT_EQ(file_content(path), "AACCCCAAAABBBBBB");
  EXPECT_EQ(inner.file()->reserved_bytes, 16);

  // Short, yielding: gives way at once, wakes nobody, writes nothing.
  ctx->yielding = true;
  // Two new bytes beyond the 16 already reserved cannot be granted.
  auto refused = write_inner(inner, "DD", 16, 2, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_yield());
  // A fresh notified() would take up a wake-up left behind by the write; there is none.
  EXPECT_FALSE(ctx->quota_notify->notified().is_notified());
  // Short, not yielding, no pause: one waiter of the notify is woken.
  ctx->yielding = false;
  refused = write_inner(inner, "DD", 16, 2, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_yield());
  // Nobody was waiting during the write, yet a fresh notified() is complete at once: the wake-up
  // is kept for the next one who asks.
  EXPECT_TRUE(ctx->quota_notify->notified().is_notified());
  EXPECT_EQ(file_content(path), "AACCCCAAAABBBBBB");
  // A refused write leaves the file, the storage's own count and the shared quota as they were, so
  // the caller can simply try again later.
  EXPECT_EQ(inner.file()->reserved_bytes, 16);
  EXPECT_EQ(temp_quota_->used(), 16u);
  run(*runtime_, PartData::release_inner_data(std::move(inner), ctx));
  EXPECT_EQ(temp_quota_->used(), 0u);

  // Unlimited: every reservation is granted and counted by the storage only.
  auto unlimited = file_context(kMiB, 0);
  InnerData free = make(unlimited);
  ASSERT_TRUE(write_inner(free, "xyz", 0, 3, unlimited).has_value());
  // The storage keeps its own count, while the unlimited quota stays at 0. Giving those 3 bytes
  // back must not upset it.
  EXPECT_EQ(free.file()->reserved_bytes, 3);
  EXPECT_EQ(temp_quota_->used(), 0u);
}

TEST_F(PartDataTest, AnEvictedPartFileIsReopenedButNeverThroughALink) {
  auto in = inputs(kMiB);
  // One slot means one open file at a time, so each switch between the two parts closes one file
  // and reopens the other.
  in.file_slots = file_slot::SlotMap::create(1);
  auto ctx = context(std::move(in));
  InnerData first = make(ctx, 0, 1);
  InnerData second = make(ctx, kMiB, 2);  // evicts the first one's file
  ASSERT_TRUE(write_inner(first, "0123", 0, 4, ctx).has_value());  // reopened, evicts the second
  ASSERT_TRUE(write_inner(second, "abcd", 0, 4, ctx).has_value());
  ASSERT_TRUE(write_inner(first, "45", 4, 2, ctx).has_value());
  // The content survived the closing and reopening: a reopened file is neither truncated nor
  // written from its start.
  EXPECT_EQ(file_content(first.file()->file_path()), "012345");
  EXPECT_EQ(file_content(second.file()->file_path()), "abcd");

  // second's file is closed now; put a link where it was.
  const std::string target = folder_.write("target", "untouched");
  const std::string path = second.file()->file_path();
  // Only the path is changed. The storage still expects its own file there and has to open it by
  // name for the next write.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  fs::create_symlink(target, path);
  platform::log::LogCapture capture("error");
  auto refused = write_inner(second, "zz", 4, 2, ctx);
  ASSERT_FALSE(refused.has_value());
  // The failure must not look like a shortage of quota, which would invite a retry.
  EXPECT_FALSE(refused.error().is_yield());
  EXPECT_EQ(file_content(target), "untouched");
  EXPECT_EQ(counted("yorvclient.write.file.failed"), 1);
  // The slot logs its own line; no "[inner_data]" line for a reopen.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("[file_slot] reopen file failed", 0), 0u);
  // 4 bytes written before plus the 2 of the failed write: the reservation comes before the file
  // is opened and stays with the storage.
  EXPECT_EQ(second.file()->reserved_bytes, 6);
  run(*runtime_, PartData::release_inner_data(std::move(first), ctx));
  run(*runtime_, PartData::release_inner_data(std::move(second), ctx));
}

TEST_F(PartDataTest, RecycleEmptiesTheSlotReleasesTheStorageAndWakesWaiters) {
  auto ctx = file_context(kMiB, 1000);
  PartData data;
  run(*runtime_, data.recycle(ctx));  // an empty slot: nothing to release
  EXPECT_FALSE(data.slot().has_value());
  // From here on the slot holds data, though no storage yet. Recycling has to cope with each of
  // the three states: nothing, ranges alone, and ranges with storage.
  data.slot().emplace();
  insert_and_merge(data.slot()->local_ranges, 0, 4);
  run(*runtime_, data.recycle(ctx));  // ranges without storage
  EXPECT_FALSE(data.slot().has_value());

  data.slot().emplace();
  data.slot()->storage.emplace(make(ctx));
  // This reference points into the slot and is dead once recycle has emptied it, which is why the
  // path is copied first.
  auto& stored = *data.slot()->storage;
  ASSERT_TRUE(write_inner(stored, "abc", 0, 3, ctx).has_value());
  const std::string path = stored.file()->file_path();
  // Taken before the recycle, so that the wake-up finds a waiter already there.
  auto waiter = data.notify().notified();
  run(*runtime_, data.recycle(ctx));
  EXPECT_FALSE(data.slot().has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(temp_quota_->used(), 0u);
  EXPECT_TRUE(waiter.is_notified());
}

TEST_F(PartDataTest, EnsureSizeComparesOnlyTheLargestCoveredEnd) {
  auto ctx = context(inputs(kMiB));
  struct Case {
    RangeList local;
    RangeList zero;
    std::int64_t expected;
    bool ok;
  };
  // Only the largest end of either list counts, so {0, 4} and {6, 10} satisfy 10 despite the gap
  // from 4 to 6. Without ranges the end is 0, which passes for 0 and for negative sizes and fails
  // for 1.
  const std::vector<Case> cases = {
      {{}, {}, 0, true},         {{}, {}, 1, false},          {{{0, 4}}, {{6, 10}}, 10, true},
      {{{0, 4}}, {{6, 10}}, 11, false}, {{}, {}, -5, true},
  };
  for (const Case& c : cases) {
    platform::log::LogCapture capture("error");
    const PartInnerData inner{c.local, c.zero, std::nullopt};
    const auto checked = inner.ensure_size(c.expected, *ctx);
    EXPECT_EQ(checked.has_value(), c.ok);
    // A size that is not reached is logged once, and a satisfied check logs nothing.
    EXPECT_EQ(capture.messages().size(), c.ok ? 0u : 1u);
  }
  const PartInnerData inner{{{0, 4}}, {{6, 10}}, std::nullopt};
  EXPECT_EQ(inner.ensure_size(11, *ctx).error().message(),
            "part inner data max covered end 10 is less than expected size 11, bucket b, key k");
}

// Filling a part before it is sent.
class PartFillTest : public PartDataTest {
 protected:
  // The part derives its start from its number: number 1 starts at 0, number 2 one part size
  // further on.
  std::shared_ptr<PartWriteStream> part_of(const std::shared_ptr<WriteContext>& ctx,
                                           std::int64_t number = 1) {
    return std::make_shared<PartWriteStream>(ctx, number);
  }

  // Calls prepare_part with the part's own context, start and number. `info` describes the stored
  // object, if there is one; `materialize` chooses whether zeros become real bytes or are merely
  // recorded.
  InternalResult<void> fill(const PartWriteStream& part, std::int64_t length,
                            const std::optional<ObjectInfo>& info, bool materialize = true) {
    return run(*runtime_, part.status->data().prepare_part(part.write_context, info, part.start,
                                                           part.part_number, length, materialize));
  }

  // The part's bytes [0, length) as its storage holds them.
  std::string held(const PartWriteStream& part, std::int64_t length) {
    // A slot can be empty, or hold ranges without storage. Both give a marker text that no
    // expected content equals, so a comparison fails readably.
    const auto& slot = part.status->data().slot();
    if (!slot || !slot->storage) return "<no storage>";
    const InnerData& storage = *slot->storage;
    // A storage shorter than `length` gives a shorter string, so missing bytes at the end show up
    // in the comparison.
    if (const auto* memory = storage.memory()) {
      return std::string(reinterpret_cast<const char*>(memory->buffer.bytes.data()),
                         std::min<std::size_t>(memory->buffer.bytes.size(), length));
    }
    return file_content(storage.file()->file_path()).substr(0, static_cast<std::size_t>(length));
  }

  // Counts the reads since the test began, so a test that wants the reads of one step takes the
  // difference.
  std::uint64_t gets() const {
    std::uint64_t count = 0;
    for (const auto& request : backend_->requests()) count += request.operation == "get_object";
    return count;
  }
};

TEST_F(PartFillTest, MissingBytesComeFromTheStoredObjectThenZerosPastItsEnd) {
  const std::string stored = pattern(6, 3);
  backend_->put("old", stored);
  const ObjectInfo info = stored_info(*backend_->object("old"), "old");
  for (const bool in_file : {false, true}) {
    SCOPED_TRACE(in_file ? "file" : "memory");
    // A part of 16 bytes fits a pool buffer, and one of a MiB does not. The same fill thus runs
    // over both kinds of storage.
    auto ctx = in_file ? file_context(kMiB) : context(inputs(16));
    auto part = part_of(ctx);
    // The write covers bytes 2 and 3. The fill has to fetch 0 to 2 and 4 to 6 around it, and add
    // zeros from 6 to 10, where the 6-byte object has ended.
    write(part, 2, "xy");
    ASSERT_TRUE(fill(*part, 10, info).has_value());
    EXPECT_EQ(held(*part, 10), stored.substr(0, 2) + "xy" + stored.substr(4, 2) +
                                   std::string(4, '\0'));
    // Written, fetched and zero bytes end up as one merged range. That is what lets the next fill
    // see that nothing is missing.
    EXPECT_EQ(part->status->data().slot()->local_ranges, (RangeList{{0, 10}}));
    // Complete now: a second fill reads nothing.
    const auto before = gets();
    ASSERT_TRUE(fill(*part, 10, info).has_value());
    EXPECT_EQ(gets(), before);
  }
}

TEST_F(PartFillTest, AFillReadsNothingOfTheStoredObjectPastItsPart) {
  constexpr std::int64_t kPartSize = 4 * kMiB;
  const std::string stored = pattern(4 * kPartSize, 2);
  backend_->put("old", stored);
  const ObjectInfo info = stored_info(*backend_->object("old"), "old");
  auto ctx = file_context(kPartSize);
  // Part 2 of four covers 4 to 8 MiB of the object, so there are stored bytes on both sides that a
  // careless read could touch.
  auto part = part_of(ctx, 2);
  write(part, 10, "near the start");
  ASSERT_TRUE(fill(*part, kPartSize, info).has_value());
  std::string expected = stored.substr(kPartSize, kPartSize);
  expected.replace(10, 14, "near the start");
  // Compared with == inside EXPECT_TRUE, so that a failure does not print megabytes.
  EXPECT_TRUE(held(*part, kPartSize) == expected);
  // Every read lies inside the part: a reader going through it in order
  // makes no read-ahead into the parts after it.
  ASSERT_GT(gets(), 0u);
  for (const auto& request : backend_->requests()) {
    if (request.operation != "get_object") continue;
    // The range is parsed from the request itself. Its end is inclusive, so the last byte allowed
    // is one below the end of the part.
    long long first = 0;
    long long last = 0;
    ASSERT_EQ(std::sscanf(request.detail.c_str(), "bytes=%lld-%lld", &first, &last), 2)
        << request.detail;
    EXPECT_GE(first, kPartSize) << request.detail;
    EXPECT_LT(last, 2 * kPartSize) << request.detail;
  }
}

TEST_F(PartFillTest, PartsWithoutAStoredObjectOrPastItsEndAreZerosWithoutAnyRead) {
  backend_->put("old", pattern(4));
  const ObjectInfo info = stored_info(*backend_->object("old"), "old");
  auto ctx = file_context(kMiB);
  auto no_object = part_of(ctx, 1);
  ASSERT_TRUE(fill(*no_object, 300000, std::nullopt).has_value());
  EXPECT_EQ(held(*no_object, 300000), std::string(300000, '\0'));
  EXPECT_EQ(no_object->status->data().slot()->local_ranges, (RangeList{{0, 300000}}));
  // Part 2 starts at 1 MiB, far behind the object's 4 bytes, so the object has nothing for it.
  auto past_end = part_of(ctx, 2);
  ASSERT_TRUE(fill(*past_end, 10, info).has_value());
  EXPECT_EQ(held(*past_end, 10), std::string(10, '\0'));
  // Holds for both fills above, with and without a stored object.
  EXPECT_EQ(gets(), 0u);

  // Nothing to fill: an empty PartInnerData and no storage.
  auto empty = part_of(ctx, 3);
  ASSERT_TRUE(fill(*empty, 0, info).has_value());
  ASSERT_TRUE(empty->status->data().slot().has_value());
  EXPECT_FALSE(empty->status->data().slot()->storage.has_value());
  // Without materialising, no stored object: nothing recorded at all.
  auto unmaterialised = part_of(ctx, 4);
  // Compare the fill with an ObjectInfo in the next test, which does record a zero range in this
  // mode.
  ASSERT_TRUE(fill(*unmaterialised, 10, std::nullopt, false).has_value());
  EXPECT_FALSE(unmaterialised->status->data().slot().has_value());
}

TEST_F(PartFillTest, ZeroRangesAreMaterialisedOnlyWhereThePlanGivesThemBytes) {
  auto ctx = context(inputs(32));
  auto part = part_of(ctx);
  write(part, 0, std::string(10, 'L'));
  // Stays bound to the part's slot, so the checks after the fill see its new state.
  auto& slot = part->status->data().slot();
  // Overlaps the written bytes from 5 to 10 and reaches beyond them to 15.
  insert_and_merge(slot->zero_ranges, 5, 15);
  ASSERT_TRUE(fill(*part, 20, std::nullopt).has_value());
  // Bytes 10 to 15 became real zeros and left this list. The stretch from 5 to 10 stays, because
  // local bytes already cover it and the fill had nothing to do there.
  EXPECT_EQ(slot->zero_ranges, (RangeList{{5, 10}}));
  EXPECT_EQ(slot->local_ranges, (RangeList{{0, 20}}));
  // Where a zero range and local bytes overlap, the local bytes win: all ten L are still there.
  EXPECT_EQ(held(*part, 20), std::string(10, 'L') + std::string(10, '\0'));

  // Without materialising, zeros are only recorded.
  auto other = part_of(ctx, 2);
  ASSERT_TRUE(fill(*other, 8, ObjectInfo{"none", "e", 0, std::nullopt}, false).has_value());
  EXPECT_EQ(other->status->data().slot()->zero_ranges, (RangeList{{0, 8}}));
  // Recording a range takes no storage, so no buffer or file is spent on zeros.
  EXPECT_FALSE(other->status->data().slot()->storage.has_value());
}

TEST_F(PartFillTest, AFailedReadKeepsWhatWasFilledAndAFailedStorageLeavesNothing) {
  backend_->put("old", pattern(100));
  const ObjectInfo info = stored_info(*backend_->object("old"), "old");
  auto ctx = context(inputs(128));
  auto part = part_of(ctx);
  write(part, 40, "w");
  // Makes each read of the object fail while other operations go through.
  backend_->set_fault([](const write_testing::WriteRequest& request)
                          -> std::optional<yorv_sdk::YorvError> {
    if (request.operation == "get_object") return server_error(503, "SlowDown", "");
    return std::nullopt;
  });
  auto failed = fill(*part, 128, info);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().storage() != nullptr);
  EXPECT_EQ(failed.error().storage()->server()->status_code, 503);
  const auto& slot = part->status->data().slot();
  ASSERT_TRUE(slot.has_value());
  // Only the byte written at 40 is recorded. A range added for bytes that never arrived would make
  // a later fill skip them and send wrong data.
  EXPECT_EQ(slot->local_ranges, (RangeList{{40, 41}}));
  backend_->set_fault({});

  // A storage that cannot be made: the slot is left empty.
  auto deep = inputs(kMiB);
  deep.temp_file_folder = too_deep_folder();
  auto deep_ctx = context(std::move(deep));
  auto orphan = part_of(deep_ctx);
  auto refused = fill(*orphan, 10, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  // No storage was made, so the slot must not be left looking as if the part had data.
  EXPECT_FALSE(orphan->status->data().slot().has_value());
}

TEST_F(PartFillTest, AFillThatMustGiveWayKeepsThePartsDataAndStorage) {
  // Four of the 8 bytes go to the write below. The 96 zeros that the fill needs cannot fit in the
  // other four.
  auto ctx = file_context(kMiB, 8);
  auto part = part_of(ctx);
  write(part, 0, "abcd");
  // With the flag up the fill gives way at once instead of waiting for quota.
  ctx->yielding = true;
  auto yielded = fill(*part, 100, std::nullopt);
  ASSERT_FALSE(yielded.has_value());
  EXPECT_TRUE(yielded.error().is_yield());
  const auto& slot = part->status->data().slot();
  ASSERT_TRUE(slot.has_value() && slot->storage.has_value());
  // The written bytes stay recorded and stored, so the part can be filled again later without
  // loss.
  EXPECT_EQ(slot->local_ranges, (RangeList{{0, 4}}));
  EXPECT_EQ(held(*part, 4), "abcd");
}

// A fill that gave way for quota part way through the stored object's bytes
// keeps what it wrote counted once: taken up again, it reserves only the rest.
TEST_F(PartFillTest, AFillThatGaveWayReservesOnlyWhatItHadNotWritten) {
  const std::string stored = pattern(kMiB, 5);
  backend_->put("old", stored);
  const ObjectInfo info = stored_info(*backend_->object("old"), "old");
  auto ctx = file_context(kMiB, kMiB);
  ctx->yielding = true;
  // Another part's: half the quota is left for this one.
  ASSERT_TRUE(temp_quota_->try_reserve_with_primary(kMiB / 2, nullptr));
  auto part = part_of(ctx);
  auto yielded = fill(*part, kMiB, info);
  ASSERT_FALSE(yielded.has_value());
  EXPECT_TRUE(yielded.error().is_yield());
  // The other part finishes; what the first attempt reserved stays with this part.
  temp_quota_->release(kMiB / 2);
  // The flag is still up, so this succeeds only if the remaining quota is enough without any
  // waiting.
  auto filled = fill(*part, kMiB, info);
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
  EXPECT_TRUE(held(*part, kMiB) == stored);
  // Exactly one MiB, the whole capacity. If the bytes of the first attempt were reserved again,
  // the sum would pass the limit and the second fill would give way too.
  EXPECT_EQ(temp_quota_->used(), static_cast<std::uint64_t>(kMiB));
}

TEST_F(PartFillTest, ConcurrentFillsOfOnePartReadTheStoredObjectOnce) {
  const std::string stored = pattern(3 * kMiB);
  backend_->put("old", stored);
  // Held by the test: the spawned fills borrow it.
  const std::optional<ObjectInfo> info = stored_info(*backend_->object("old"), "old");
  auto ctx = file_context(3 * kMiB);
  auto part = part_of(ctx);
  std::vector<platform::JoinHandle<InternalResult<void>>> fills;
  // Four tasks race to fill the same part. The one that gets to it first does the work, and the
  // others must find the ranges complete.
  for (int i = 0; i < 4; ++i) {
    fills.push_back(runtime_->spawn(part->status->data().prepare_for_flush(
        ctx, info, part->start, part->part_number, 3 * kMiB)));
  }
  for (auto& fill : fills) {
    auto done = fill.join_blocking();
    // The outer result says that the task ran to its end, the inner one that the fill succeeded.
    ASSERT_TRUE(done.has_value() && done->has_value());
  }
  EXPECT_TRUE(held(*part, 3 * kMiB) == stored);
  EXPECT_EQ(part->status->data().slot()->local_ranges, (RangeList{{0, 3 * kMiB}}));
  // One read stream: one fetch of the whole part.
  EXPECT_EQ(gets(), 1u);
}

// Sending a part.
TEST_F(PartFillTest, APartWithoutDataOrStorageIsRefusedWithoutARequest) {
  auto ctx = context(inputs(kMiB));
  auto part = part_of(ctx);
  const PartData& data = part->status->data();
  struct Case {
    bool upload;
    bool inner;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, false, "put object requires part inner data, length 5, bucket b, key k"},
      {true, false, "upload part requires part inner data, length 5, bucket b, key k"},
      {false, true, "put object requires local inner storage, length 5, bucket b, key k"},
      {true, true, "upload part requires local inner storage, length 5, bucket b, key k"},
  };
  for (const Case& c : cases) {
    // Gives the slot a recorded zero range but no storage: the part counts as having data, yet
    // there are no bytes to send. The other branch empties the slot altogether.
    if (c.inner) {
      data.slot().emplace();
      insert_and_merge(data.slot()->zero_ranges, 0, 5);
    } else {
      data.slot().reset();
    }
    platform::log::LogCapture capture("error");
    InternalYorvError error = c.upload
        ? run(*runtime_, data.upload_part(ctx, "up", 1, 5)).error()
        : run(*runtime_, data.put_object(ctx, 5, "", false)).error();
    // The caller gets the same text as the log, without the "[part_data]" prefix.
    EXPECT_EQ(error.storage()->message(), c.message);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], "[part_data] " + c.message);
  }
  EXPECT_TRUE(backend_->requests().empty());
  // The refusal comes before the request is counted, so the counter matches what the backend saw.
  EXPECT_EQ(ctx->request_count.load(), 0);
}

TEST_F(PartFillTest, SendingTakesOnlyTheFirstLengthBytesAndCountsEveryRequest) {
  for (const bool in_file : {false, true}) {
    SCOPED_TRACE(in_file ? "file" : "memory");
    const std::int64_t part_size = in_file ? kMiB : 64;
    auto ctx = in_file ? file_context(part_size) : context(inputs(part_size));
    auto part = part_of(ctx);
    write(part, 0, "0123456789");
    const PartData& data = part->status->data();
    // Asks for 6 of the 10 bytes held; the rest must not be sent.
    auto put = run(*runtime_, data.put_object(ctx, 6, "", false));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    EXPECT_EQ(put->first, "k");
    EXPECT_EQ(backend_->object("k")->data, "012345");
    EXPECT_EQ(put->second.etag, backend_->object("k")->etag);

    // upload_part needs an upload id, and the context has one only after this call.
    ASSERT_TRUE(run(*runtime_, ctx->create_multipart_upload(false, "")).has_value());
    auto uploaded = run(*runtime_, data.upload_part(ctx, ctx->upload_id(), 1, 7));
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_EQ(uploaded->part_size, part_size);  // the context's, not the length sent
    // The checksum covers the 7 bytes sent, unlike the part size next to it.
    EXPECT_EQ(uploaded->crc64, platform::crc64(0, std::string_view("0123456")));

    // A failure counts too, is logged once with the current key and comes
    // back unchanged. (With the object gone, the look that follows a
    // server error cannot find the put done.)
    backend_->erase("k");
    backend_->set_fault([ctx](const write_testing::WriteRequest& request)
                            -> std::optional<yorv_sdk::YorvError> {
      // Changes the key while the request is under way. The log line below must therefore read the
      // key after the failure and not keep the one it started with.
      ctx->store_key("moved");
      return server_error(500, "InternalError", "");
    });
    platform::log::LogCapture capture("error");
    auto failed = run(*runtime_, data.put_object(ctx, 6, "", false));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().storage()->server()->status_code, 500);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].rfind(
                  "[random_read_write_stream] put object in bucket b with key moved failed", 0),
              0u);
    // The first put, the uploaded part and the failed put make 3. Creating the multipart upload is
    // not among them.
    EXPECT_EQ(ctx->request_count.load(), 3);
    // The fault would otherwise stay in place for the next round and fail its first put.
    backend_->set_fault({});
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::part_data_tests
