/*
 * Checks how a Part stages upload bytes in pool buffers that are charged to a quota. A fill
 * reports how many bytes it took, which may be fewer than offered, so callers advance by that
 * count and call again until the input is used up or a 0 says the part is full. The cases compare
 * the staged pieces and the CRC-64 with the input, then follow the quota through release,
 * destruction and an aborted wait. Copy parts and empty parts have no upload context and refuse to
 * be filled.
 */
#include "yorvnativeclient_core/disk/part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/codec/crc.h"
#include "support/core_test_support.h"
#include "support/disk_test_support.h"

namespace yorvnativeclient_core::store {
namespace {

using testing::run;
using testing::test_runtime;

using disk_testing::bytes_of;

struct FillCase {
  const char* label;
  std::int64_t buffer_size;
  std::int64_t capacity;
  std::size_t input;
  std::vector<std::int64_t> counts;       // of each fill call until 0
  std::vector<std::size_t> buffer_sizes;  // afterwards
};

TEST(PartTest, FillTakesAtMostOneBufferPerCallAndStopsAtTheCapacity) {
  auto runtime = test_runtime(2);
  // In the second row, capacity 5000 with buffers of 4096 gives fills of 4096 and 904, then 0
  // although input is left.
  const std::vector<FillCase> cases = {
      {"two buffers then full", 4096, 8192, 10000, {4096, 4096, 0}, {4096, 4096}},
      {"capacity not a multiple", 4096, 5000, 10000, {4096, 904, 0}, {4096, 904}},
      {"short input", 4096, 8192, 10, {10, 0}, {10}},
      {"capacity below the buffer", 4096, 1000, 5000, {1000, 0}, {1000}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto quota = QuotaLimiter::create(0);
    common::BufferPool pool(c.buffer_size, c.buffer_size, quota);
    Part part = Part::upload(pool, c.capacity, true);
    const std::string data(c.input, 'x');
    std::size_t taken = 0;
    std::vector<std::int64_t> counts;
    for (;;) {
      auto count = run(*runtime, part.fill(bytes_of(data).subspan(taken), nullptr));
      ASSERT_TRUE(count.has_value());
      counts.push_back(*count);
      if (*count == 0) break;
      taken += static_cast<std::size_t>(*count);
      // Input that runs out before the part is full ends the loop here, without a fill on an empty
      // span; the 0 is added by hand so that every row's counts end alike.
      if (taken == data.size()) {
        counts.push_back(0);
        break;
      }
    }
    EXPECT_EQ(counts, c.counts);
    std::vector<std::size_t> sizes;
    for (const auto& piece : part.upload_part_context->pieces) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.buffer_sizes);
    // Only the accepted bytes count: the first row offers 10000 and the checksum covers 8192.
    EXPECT_EQ(part.crc64(), platform::crc64(0, data.substr(0, taken)));
  }
}

// Large fills are copied and digested slice by slice: the staged bytes and
// the CRC-64 must still cover the input exactly and in order, whatever the
// call sizes and buffer boundaries.
TEST(PartTest, LargeFillsStageAndDigestTheBytesInOrder) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(0);
  const std::int64_t buffer_size = (1 << 20) + 5;
  common::BufferPool pool(buffer_size, buffer_size, quota);
  // Nine bytes short of three full buffers, so the last buffer ends up partly filled; the data
  // runs 1000 bytes past this capacity.
  const std::int64_t capacity = 3 * buffer_size - 9;
  Part part = Part::upload(pool, capacity, true);
  std::string data(static_cast<std::size_t>(capacity) + 1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The i / 251 term shifts the pattern as it goes, so it does not repeat every 256 bytes and a
    // slice staged in the wrong place shows.
    data[i] = static_cast<char>((i * 31 + i / 251) % 256);
  }
  std::size_t taken = 0;
  for (std::size_t call : {700001u, 1u, 2000000u, 262145u}) {
    for (;;) {
      const std::size_t want = std::min(call, data.size() - taken);
      auto count = run(*runtime, part.fill(bytes_of(data).subspan(taken, want), nullptr));
      ASSERT_TRUE(count.has_value());
      taken += static_cast<std::size_t>(*count);
      // After a short count the loop offers up to the same call size again from the new position,
      // until a fill takes all of it or nothing.
      if (*count == 0 || static_cast<std::size_t>(*count) == want) break;
    }
  }
  while (auto count = run(*runtime, part.fill(bytes_of(data).subspan(taken), nullptr))) {
    if (*count == 0) break;
    taken += static_cast<std::size_t>(*count);
  }
  ASSERT_EQ(taken, static_cast<std::size_t>(capacity));
  std::string staged;
  for (const auto& piece : part.upload_part_context->pieces) {
    staged.append(reinterpret_cast<const char*>(piece.span().data()), piece.size());
  }
  EXPECT_TRUE(staged == data.substr(0, taken));
  EXPECT_EQ(part.crc64(), platform::crc64(0, data.substr(0, taken)));
  part.release();
}

TEST(PartTest, SizesFullnessAndTheirRefusals) {
  // The range is inclusive at both ends: 0 to 8388607 is 8388608 bytes.
  Part copy = Part::copy(CopyPartContext{"b", "k", "e", 0, 8388607});
  EXPECT_EQ(copy.size(), 8388608);
  EXPECT_EQ(copy.is_full(), true);
  Part empty;
  EXPECT_EQ(empty.size().error().message(), "size is not supported since upload_part_context is empty");
  EXPECT_EQ(empty.is_full().error().message(),
            "is_full is not supported since upload_part_context is empty");
  auto runtime = test_runtime(2);
  auto fill = run(*runtime, copy.fill(bytes_of("abc"), nullptr));
  EXPECT_EQ(fill.error().message(), "fill is not supported since upload_part_context is empty");
  empty.release();  // nothing to give back
}

TEST(PartTest, ReleaseGivesEveryBufferAndItsQuotaBack) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(1 << 20);
  common::BufferPool pool(4096, 4096, quota);
  Part part = Part::upload(pool, 10000, false);
  const std::string data(10000, 'y');
  std::size_t taken = 0;
  while (taken < data.size()) {
    taken += static_cast<std::size_t>(*run(*runtime, part.fill(bytes_of(data).subspan(taken), nullptr)));
  }
  // 10000 bytes need three buffers, and each is charged at its full 4096 although the last holds
  // 1808.
  EXPECT_EQ(quota->used(), 3u * 4096);
  EXPECT_FALSE(part.crc64().has_value());
  part.release();
  EXPECT_EQ(quota->used(), 0u);
  // A dropped part frees its quota too.
  {
    Part dropped = Part::upload(pool, 100, false);
    (void)run(*runtime, dropped.fill(bytes_of("abc"), nullptr));
    EXPECT_EQ(quota->used(), 4096u);
  }
  EXPECT_EQ(quota->used(), 0u);
}

TEST(PartTest, AnAbortedWaitForABufferFailsAndLeavesThePartUnchanged) {
  auto runtime = test_runtime(2);
  auto quota = QuotaLimiter::create(4096);
  common::BufferPool pool(4096, 4096, quota);
  Part holder = Part::upload(pool, 4096, false);
  (void)run(*runtime, holder.fill(bytes_of("a"), nullptr));  // takes the whole quota
  auto notify = std::make_shared<platform::Notify>();
  // The notify is never signalled; the predicate is true from the start, and that ends the wait
  // for quota.
  ExtraNotifications abort{{notify}, [] { return true; }};
  Part part = Part::upload(pool, 4096, true);
  auto fill = run(*runtime, part.fill(bytes_of("b"), &abort));
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().message(), "allocate buffer is aborted");
  EXPECT_EQ(part.upload_part_context->size, 0);
  EXPECT_TRUE(part.upload_part_context->pieces.empty());
  // Only the holder's buffer is still charged.
  EXPECT_EQ(quota->used(), 4096u);
}

}  // namespace
}  // namespace yorvnativeclient_core::store
