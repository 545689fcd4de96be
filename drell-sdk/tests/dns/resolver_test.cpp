// The resolver's shuffle: families keep their positions, every address
// stays, the order changes from one resolution to the next.
#include "drell_sdk/dns/shuffling_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace drell_sdk::dns {
namespace {

using asio::ip::make_address;

std::vector<asio::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts) out.push_back(make_address(text));
  return out;
}

TEST(Shuffle, FamiliesKeepTheirPositions) {
  const auto original = addresses({"::1", "10.0.0.1", "::2", "10.0.0.2", "::3", "10.0.0.3"});
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    auto shuffled = original;
    shuffle_addresses(shuffled, seed);
    for (std::size_t i = 0; i < original.size(); ++i) {
      EXPECT_EQ(shuffled[i].is_v4(), original[i].is_v4()) << i;
    }
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), original.begin()));
  }
}

TEST(Shuffle, FollowsItsGeneratorAndVariesBetweenResolutions) {
  // SplitMix64 from seed 0: the first draws with bounds 3 and 2 are 1 and
  // 0, which move [a, b, c] to [a, c, b] and then to [c, a, b].
  auto three = addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  shuffle_addresses(three, 0);
  EXPECT_EQ(three, addresses({"10.0.0.3", "10.0.0.1", "10.0.0.2"}));

  auto one = addresses({"10.0.0.9"});
  shuffle_addresses(one, 12345);
  EXPECT_EQ(one, addresses({"10.0.0.9"}));

  std::set<std::vector<asio::ip::address>> orders;
  const auto original = addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  for (int i = 0; i < 60; ++i) {
    auto shuffled = original;
    shuffle_addresses(shuffled, shuffle_seed("host.example", shuffled));
    orders.insert(shuffled);
  }
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
}  // namespace drell_sdk::dns
