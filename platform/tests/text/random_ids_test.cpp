#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/ids.h"
#include "platform/text/random.h"
#include "quiet_fork.h"

namespace platform {
namespace {

TEST(Random, RangeStaysWithinInclusiveBounds) {
  struct Bounds {
    std::uint64_t lo, hi;
  };
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (const Bounds b : {Bounds{5, 5}, Bounds{0, 1}, Bounds{10, 20}, Bounds{kMax - 1, kMax},
                         Bounds{0, kMax}, Bounds{1, kMax}, Bounds{3, 1u << 31}}) {
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t v = random_range(b.lo, b.hi);
      ASSERT_GE(v, b.lo);
      ASSERT_LE(v, b.hi);
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t v = random_range(9, 3);  // swapped bounds
    ASSERT_GE(v, 3u);
    ASSERT_LE(v, 9u);
  }
}

TEST(Random, RangeIsUniformIncludingBothEnds) {
  // 10 buckets x 10,000 expected draws: the standard deviation is ~95, so a
  // 1,000 band only fails on a real bias (an off-by-one end, a modulo skew).
  constexpr int kDraws = 100'000;
  std::array<int, 10> counts{};
  for (int i = 0; i < kDraws; ++i) ++counts[random_range(0, 9)];
  for (int bucket = 0; bucket < 10; ++bucket) {
    EXPECT_NEAR(counts[bucket], kDraws / 10, 1000) << bucket;
  }
  // A range just over half of 2^64: plain modulo would put 2/3 of the draws
  // in the lower half.
  const std::uint64_t hi = (std::uint64_t{1} << 63) + (std::uint64_t{1} << 62);
  int lower_half = 0;
  for (int i = 0; i < 20'000; ++i) lower_half += random_range(0, hi) <= hi / 2;
  EXPECT_NEAR(lower_half, 10'000, 600);
}

TEST(Random, DoubleIsInUnitIntervalAndCentred) {
  double sum = 0;
  double smallest = 1, largest = 0;
  constexpr int kDraws = 100'000;
  for (int i = 0; i < kDraws; ++i) {
    const double v = random_double();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    sum += v;
    smallest = std::min(smallest, v);
    largest = std::max(largest, v);
  }
  EXPECT_NEAR(sum / kDraws, 0.5, 0.01);
  EXPECT_LT(smallest, 0.001);
  EXPECT_GT(largest, 0.999);
}

TEST(Random, FillReachesEveryByteIncludingTheTail) {
  for (const std::size_t size : {1, 7, 8, 9, 15, 16, 17, 63}) {
    std::vector<bool> touched(size, false);
    for (int round = 0; round < 64; ++round) {
      std::vector<std::uint8_t> buffer(size + 1, 0);
      random_fill(std::span(buffer).first(size));
      ASSERT_EQ(buffer[size], 0) << "wrote past the end, size " << size;
      for (std::size_t i = 0; i < size; ++i) touched[i] = touched[i] || buffer[i] != 0;
    }
    for (std::size_t i = 0; i < size; ++i) EXPECT_TRUE(touched[i]) << size << " byte " << i;
  }
  random_fill({});  // nothing to do, nothing to break
}

TEST(Random, ThreadsDrawDifferentSequences) {
  constexpr int kThreads = 8;
  std::vector<std::uint64_t> firsts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { firsts[t] = random_u64(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::uint64_t>(firsts.begin(), firsts.end()).size(), firsts.size());
}

TEST(Random, ForkedChildDoesNotRepeatTheParentsSequence) {
  (void)random_u64();  // the parent's generator is seeded before the fork
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint64_t, 2> draws = {random_u64(), random_u64()};
    const bool ok = write(pipe_fds[1], draws.data(), sizeof draws) == sizeof draws;
    _exit(ok ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::array<std::uint64_t, 2> child_draws{};
  const ssize_t got = read(pipe_fds[0], child_draws.data(), sizeof child_draws);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child_draws));
  const std::array<std::uint64_t, 2> parent_draws = {random_u64(), random_u64()};
  EXPECT_NE(child_draws, parent_draws);
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Checks the 8-4-4-4-12 layout, lower-case digits, version and RFC variant.
void expect_uuid_shape(const std::string& id, char version) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ASSERT_EQ(id[i], '-') << id;
    } else {
      ASSERT_TRUE(is_lower_hex(id[i])) << id;
    }
  }
  EXPECT_EQ(id[14], version) << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
}

std::uint64_t v7_millis(const std::string& id) {
  return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Uuid, V4HasTheRightShapeAndDoesNotRepeat) {
  std::set<std::string> seen;
  std::array<int, 16> nibble_counts{};
  for (int i = 0; i < 20'000; ++i) {
    const std::string id = uuid_v4();
    expect_uuid_shape(id, '4');
    if (HasFatalFailure()) return;
    ++nibble_counts[std::stoi(id.substr(0, 1), nullptr, 16)];
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20'000u);
  for (const int count : nibble_counts) EXPECT_GT(count, 1000);  // random bits really random
}

TEST(Uuid, V7CarriesTheCurrentTimeAndSortsInCreationOrder) {
  const std::uint64_t before = now_millis();
  std::vector<std::string> ids;
  // Far more ids than fit in one millisecond's worth of a 12-bit counter.
  for (int i = 0; i < 200'000; ++i) ids.push_back(uuid_v7());
  const std::uint64_t after = now_millis();
  for (const auto& id : {ids.front(), ids[ids.size() / 2], ids.back()}) {
    expect_uuid_shape(id, '7');
    EXPECT_GE(v7_millis(id), before) << id;
    EXPECT_LE(v7_millis(id), after + 1) << id;
  }
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  }
}

TEST(Uuid, V7FromDifferentThreadsDoNotCollide) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20'000;
  std::vector<std::vector<std::string>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) per_thread[t].push_back(uuid_v7());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace platform
