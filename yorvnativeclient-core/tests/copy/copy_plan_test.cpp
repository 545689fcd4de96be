// The part plan of a multipart copy: how many parts, of what size, and
// when a source is too large to copy at all.
#include <gtest/gtest.h>

#include "yorvnativeclient_core/copy/copy_plan.h"

namespace yorvnativeclient_core::rename_handler {
namespace {

constexpr std::int64_t kMiB8 = kDefaultCopyPartSize;
constexpr std::int64_t kGiB5 = kMaxCopyPartSize;

struct PlanCase {
  const char* label;
  std::int64_t src_size;
  std::int64_t part_size;
  std::int64_t count;
  std::int64_t first_part_bytes;  // the part size in use
  std::int64_t last_part_bytes;
};

const PlanCase kPlans[] = {
    {"one byte over one part", 101, 100, 2, 100, 1},
    {"a whole number of parts", 300, 100, 3, 100, 100},
    {"default part size plus one", kMiB8 + 1, kMiB8, 2, kMiB8, 1},
    {"9999 parts and one byte", 9999 * 100 + 1, 100, 10000, 100, 1},
    {"exactly 10000 parts", 10000 * 100, 100, 10000, 100, 100},
    // More than 10000 parts: the part size grows to size / 10000, rounded up.
    {"10000 default parts and one byte", 10000 * kMiB8 + 1, kMiB8, 10000, kMiB8 + 1,
     10000 * kMiB8 + 1 - 9999 * (kMiB8 + 1)},
    {"20001 parts of 100", 20001 * 100, 100, 9951, 201, 150},
    {"10000 parts of the largest size", 10000 * kGiB5, kMiB8, 10000, kGiB5, kGiB5},
    {"one part of the largest size and a byte", kGiB5 + 1, kGiB5, 2, kGiB5, 1},
};

TEST(CopyPlan, PartsCoverTheSourceInOrderWithinTheServiceLimits) {
  for (const PlanCase& plan_case : kPlans) {
    SCOPED_TRACE(plan_case.label);
    auto plan = plan_part_copies(plan_case.src_size, plan_case.part_size);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(static_cast<std::int64_t>(plan->size()), plan_case.count);
    const PartItem& first = plan->front();
    const PartItem& last = plan->back();
    EXPECT_EQ(first, (PartItem{0, plan_case.first_part_bytes - 1, 1}));
    EXPECT_EQ(last.end, plan_case.src_size - 1);
    EXPECT_EQ(last.end - last.start + 1, plan_case.last_part_bytes);
    EXPECT_EQ(last.part_number, plan_case.count);
    // Gap-free, numbered from 1, every part but the last of the same size.
    for (std::size_t i = 1; i < plan->size(); ++i) {
      const PartItem& part = (*plan)[i];
      ASSERT_EQ(part.start, (*plan)[i - 1].end + 1);
      ASSERT_EQ(part.part_number, static_cast<std::int64_t>(i) + 1);
      if (i + 1 < plan->size()) {
        ASSERT_EQ(part.end - part.start + 1, plan_case.first_part_bytes);
      }
    }
  }
}

TEST(CopyPlan, APartAboveTheLargestSizeIsRefused) {
  const struct {
    const char* label;
    std::int64_t src_size;
    std::int64_t part_size;
  } refused[] = {
      {"10000 largest parts and a byte", 10000 * kGiB5 + 1, kMiB8},
      {"a configured part of 6 GiB for 7 GiB", 7LL << 30, 6LL << 30},
  };
  for (const auto& refusal : refused) {
    SCOPED_TRACE(refusal.label);
    EXPECT_EQ(plan_part_copies(refusal.src_size, refusal.part_size), std::nullopt);
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::rename_handler
