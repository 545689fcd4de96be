#include "yorvnativeclient_core/disk/part.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codec/crc.h"
#include "support/core_test_support.h"

namespace yorvnativeclient_core::store {
namespace {

using testing::run;
using testing::test_runtime;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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
      if (taken == data.size()) {
        counts.push_back(0);
        break;
      }
    }
    EXPECT_EQ(counts, c.counts);
    std::vector<std::size_t> sizes;
    for (const auto& buffer : part.upload_part_context->buffers) sizes.push_back(buffer.bytes.size());
    EXPECT_EQ(sizes, c.buffer_sizes);
    EXPECT_EQ(part.crc64(), platform::crc64(0, data.substr(0, taken)));
  }
}

TEST(PartTest, SizesFullnessAndTheirRefusals) {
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
  ExtraNotifications abort{{notify}, [] { return true; }};
  Part part = Part::upload(pool, 4096, true);
  auto fill = run(*runtime, part.fill(bytes_of("b"), &abort));
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().message(), "allocate buffer is aborted");
  EXPECT_EQ(part.upload_part_context->size, 0);
  EXPECT_TRUE(part.upload_part_context->buffers.empty());
  EXPECT_EQ(quota->used(), 4096u);
}

}  // namespace
}  // namespace yorvnativeclient_core::store
