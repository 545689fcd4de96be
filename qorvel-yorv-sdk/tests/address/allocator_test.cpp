/*
 * Checks weighted picking and removal in SafeAddrAllocator, the counters and success ratio of
 * SafeAddrStatsor, and the expiry of members in AddrDetector. The allocator shuffles its list, so
 * the tests compare counts per port or an order read back from the allocator, not the order given.
 * The detector is passed its times as arguments, so no test waits.
 */
#include "qorvel_yorv_sdk/address/allocator.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "qorvel_yorv_sdk/address/statsor.h"

namespace qorvel_yorv_sdk {
namespace {

// Addresses differ by port alone, so a port number identifies an entry throughout these tests.
SocketAddr allocator_addr(std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address("10.0.0.1"), port);
}

std::vector<WeightedEndpoint> list(
    std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> items) {
  std::vector<WeightedEndpoint> out;
  for (const auto& [port, weight] : items) out.push_back({allocator_addr(port), nullptr, weight});
  return out;
}

// The ports in the list's pick order.
std::vector<std::uint16_t> order(const SafeAddrAllocator& allocator) {
  std::vector<std::uint16_t> ports;
  for (const WeightedEndpoint& e : allocator.get_addr_list()) ports.push_back(e.addr.port());
  return ports;
}

// The weights total 4, and draws 0 to 3 cover that range once. Whatever the shuffled order, port 1
// must get one draw and port 3 three.
TEST(AllocatorTest, PicksByCumulativeWeight) {
  SafeAddrAllocator allocator(list({{1, 1}, {2, 0}, {3, 3}}), 1);
  // The order is shuffled; find each draw's entry from the list.
  std::map<std::uint16_t, int> picked;
  for (std::uint32_t draw = 0; draw < 4; ++draw) ++picked[allocator.pick(draw)->addr.port()];
  EXPECT_EQ(picked, (std::map<std::uint16_t, int>{{1, 1}, {3, 3}})) << "weight 0 is never picked";
  EXPECT_FALSE(allocator.pick(4)) << "a draw beyond the total";
  EXPECT_EQ(allocator.total_weight(), 4u);
}

TEST(AllocatorTest, RandomPicksFollowTheWeights) {
  SafeAddrAllocator allocator(list({{1, 3}, {2, 1}, {3, 0}}), 1);
  std::map<std::uint16_t, int> picked;
  for (int i = 0; i < 4000; ++i) ++picked[allocator.get_one_addr()->addr.port()];
  EXPECT_FALSE(picked.contains(3));
  // Weights 3 and 1 predict about 3000 and 1000 of the 4000 picks; the bounds sit well below that
  // to leave room for chance.
  EXPECT_GT(picked[1], 2500);
  EXPECT_GT(picked[2], 700);
}

TEST(AllocatorTest, EmptyAndWeightlessLists) {
  SafeAddrAllocator empty({}, 1);
  EXPECT_TRUE(empty.is_empty());
  EXPECT_FALSE(empty.get_one_addr());
  // A list with entries but no weight is not empty, yet has nothing to pick: callers must check
  // the pick itself, not is_empty.
  SafeAddrAllocator weightless(list({{1, 0}, {2, 0}}), 1);
  EXPECT_FALSE(weightless.is_empty());
  EXPECT_FALSE(weightless.get_one_addr());
  SafeAddrAllocator single(list({{7, 5}}), 1);
  EXPECT_EQ(single.get_one_addr()->addr.port(), 7);
  // Weights adding up to 2^32 do not make a weightless list.
  SafeAddrAllocator heavy(list({{1, 0x80000000u}, {2, 0x80000000u}}), 1);
  EXPECT_EQ(heavy.total_weight(), 0x100000000u);
  ASSERT_TRUE(heavy.get_one_addr());
  // The total, 2^32, would wrap to 0 in 32 bits. Each entry covers half the range, so the lowest
  // and highest draws must land on different ports in either order.
  EXPECT_NE(heavy.pick(0)->addr.port(), heavy.pick(0xFFFFFFFFu)->addr.port());
}

TEST(AllocatorTest, RemovalKeepsTheOrderAndTheMinimum) {
  SafeAddrAllocator allocator(list({{1, 10}, {2, 20}, {3, 30}}), 1);
  // Read back after construction because the shuffle has already happened; removals must keep this
  // relative order.
  std::vector<std::uint16_t> before = order(allocator);
  EXPECT_FALSE(allocator.rm_one_addr(allocator_addr(9)));
  EXPECT_EQ(order(allocator), before);
  EXPECT_TRUE(allocator.rm_one_addr(allocator_addr(2)));
  std::erase(before, 2);
  EXPECT_EQ(order(allocator), before);
  EXPECT_EQ(allocator.total_weight(), 40u);
  EXPECT_TRUE(allocator.rm_one_addr(allocator_addr(1)));
  EXPECT_FALSE(allocator.rm_one_addr(allocator_addr(3))) << "the last address stays";
  EXPECT_EQ(order(allocator), (std::vector<std::uint16_t>{3}));

  // Port 1 is listed twice with different weights. Which of the two goes is left open; just the
  // count, from 3 to 2, is checked.
  SafeAddrAllocator twice(list({{1, 1}, {1, 2}, {2, 1}}), 1);
  EXPECT_TRUE(twice.rm_one_addr(allocator_addr(1)));
  EXPECT_EQ(twice.get_addr_list().size(), 2u) << "only one entry of a repeated address goes";
}

TEST(StatsorTest, CountersAndRatio) {
  SafeAddrStatsor statsor;
  statsor.init({allocator_addr(1)});
  EXPECT_EQ(statsor.success_ratio(allocator_addr(1)), 100u) << "no requests";
  EXPECT_EQ(statsor.success_ratio(allocator_addr(9)), 100u) << "never counted";
  for (int i = 0; i < 50; ++i) statsor.cnt(allocator_addr(1));
  for (int i = 0; i < 21; ++i) statsor.cnt_fail(allocator_addr(1));
  for (int i = 0; i < 29; ++i) statsor.cnt_success(allocator_addr(1));
  // 0.58 has no exact binary form, and in doubles 0.58 * 100 comes out just under 58, so cutting
  // off the fraction leaves 57.
  EXPECT_EQ(statsor.success_ratio(allocator_addr(1)), 57u)
      << "29/50 is 58 by rounding, 57 by division first";
  // These 50 attempts get no outcome, so the ratio still rests on 29 successes and 21 failures.
  for (int i = 0; i < 50; ++i) statsor.cnt(allocator_addr(1));
  EXPECT_EQ(statsor.success_ratio(allocator_addr(1)), 57u) << "attempts still running say nothing";
  // cnt_fail returns the current run of failures. The 29 successes above ended the earlier run of
  // 21, so counting restarts at 1.
  EXPECT_EQ(statsor.cnt_fail(allocator_addr(1)), 1u);
  EXPECT_EQ(statsor.cnt_fail(allocator_addr(1)), 2u);
  statsor.cnt_success(allocator_addr(1));
  EXPECT_EQ(statsor.cnt_fail(allocator_addr(1)), 1u);
  statsor.start_window();
  EXPECT_EQ(statsor.success_ratio(allocator_addr(1)), 100u) << "a new window has no requests yet";
  EXPECT_EQ(statsor.cnt_fail(allocator_addr(1)), 2u) << "failures in a row live across windows";
}

// A member is gone once its age reaches exactly 60 s. Address 1 is there at 59 s and out at 60 s,
// since its second insert at 40 s did not restart its time; address 2, added at 30 s, goes at 90
// s.
TEST(DetectorTest, MembersExpire) {
  using namespace std::chrono_literals;
  AddrDetector detector(60s);
  const platform::MonotonicTime start(1000h);
  detector.insert(allocator_addr(1), start);
  detector.insert(allocator_addr(2), start + 30s);
  detector.insert(allocator_addr(1), start + 40s);  // already there: not renewed
  EXPECT_EQ(detector.get_addr_list(start + 59s).size(), 2u);
  EXPECT_EQ(detector.get_addr_list(start + 60s), (std::vector<SocketAddr>{allocator_addr(2)}));
  EXPECT_TRUE(detector.get_addr_list(start + 90s).empty());
}

}  // namespace
}  // namespace qorvel_yorv_sdk
