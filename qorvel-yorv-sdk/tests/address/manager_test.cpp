#include "qorvel_yorv_sdk/address/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/log/test_capture.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::run;

SocketAddr manager_addr(std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address("10.0.0.1"), port);
}

ServiceResolver fixed(std::initializer_list<std::uint16_t> ports) {
  ServiceResolver resolver;
  ServiceResolver::Static list;
  for (std::uint16_t port : ports) list.addrs.push_back(manager_addr(port));
  resolver.source = std::move(list);
  return resolver;
}

std::vector<WeightedEndpoint> resolved(std::initializer_list<std::uint16_t> ports) {
  std::vector<WeightedEndpoint> out;
  for (std::uint16_t port : ports) out.push_back({manager_addr(port), nullptr, 100});
  return out;
}

std::map<std::uint16_t, std::uint32_t> weights(const std::vector<WeightedEndpoint>& list) {
  std::map<std::uint16_t, std::uint32_t> out;
  for (const WeightedEndpoint& e : list) out[e.addr.port()] = e.weight;
  return out;
}

struct Managed {
  std::shared_ptr<AddrManager> manager;
  std::shared_ptr<ManualClock> clock;
};

Managed make(ServiceResolver resolver, AddrManagerSettings settings = {}) {
  Managed made;
  made.clock = std::make_shared<ManualClock>();
  auto created = run(AddrManager::create(std::move(resolver), settings, made.clock));
  EXPECT_TRUE(created) << created.error().to_string();
  made.manager = std::move(*created);
  return made;
}

// One attempt per outcome on `port`, as the transport reports them (true:
// an answer).
void drive(AddrManager& manager, std::uint16_t port, const std::vector<bool>& outcomes) {
  for (bool answered : outcomes) {
    manager.statsor().cnt(manager_addr(port));
    if (answered) {
      manager.cnt_success(manager_addr(port));
    } else {
      manager.cnt_fail(manager_addr(port));
    }
  }
}

TEST(AddrManagerTest, EmptyDiscoveryCannotBuildAManager) {
  auto created = run(AddrManager::create(fixed({}), AddrManagerSettings{}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "No addresses available");
}

TEST(AddrManagerTest, FailuresInARowTakeAnAddressOut) {
  platform::log::LogCapture capture("qorvel_yorv_sdk::address::manager=debug");
  Managed two = make(fixed({1, 2}));
  for (int i = 0; i < 2; ++i) two.manager->cnt_fail(manager_addr(1));
  two.manager->cnt_success(manager_addr(1));  // resets the count
  for (int i = 0; i < 3; ++i) two.manager->cnt_fail(manager_addr(1));
  EXPECT_EQ(two.manager->failed(), (std::vector<SocketAddr>{manager_addr(1)}));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(two.manager->get_addr())->port(), 2);
  EXPECT_TRUE(capture.contains("Address 10.0.0.1:1 failed 3 times, removing from pool"));

  Managed one = make(fixed({1}));
  for (int i = 0; i < 4; ++i) one.manager->cnt_fail(manager_addr(1));
  EXPECT_EQ(run(one.manager->get_addr())->port(), 1) << "the last address stays";
  EXPECT_TRUE(capture.contains("Address 10.0.0.1:1 failed 4 times, removing from pool"));
}

TEST(AddrManagerTest, ReweightingBySuccessRatio) {
  Managed m = make(fixed({1, 2}));
  // Same addresses, nothing failed: every weight back to 100.
  EXPECT_EQ(weights(m.manager->calculate_new_addr_list(resolved({1, 2}))),
            (std::map<std::uint16_t, std::uint32_t>{{1, 100}, {2, 100}}));
  // Address 1 answers a third of its attempts in every window: the weight
  // compounds, 100 * 33 / 100 = 33, then 10, then 3 < 5 and it is set
  // aside; one kept of two is half, so it is quarantined.
  for (std::uint32_t expected : {33u, 10u}) {
    drive(*m.manager, 1, {true, false, false});
    m.clock->advance(11s);
    ASSERT_TRUE(run(m.manager->try_refresh()));
    EXPECT_EQ(weights(m.manager->allocator().get_addr_list()),
              (std::map<std::uint16_t, std::uint32_t>{{1, expected}, {2, 100}}));
  }
  drive(*m.manager, 1, {true, false, false});
  m.clock->advance(11s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()),
            (std::map<std::uint16_t, std::uint32_t>{{2, 100}}));
  EXPECT_EQ(m.manager->quarantined(), (std::vector<SocketAddr>{manager_addr(1)}));
  // Skipped by refreshes for 60 s, then back at full weight (out of the
  // list meanwhile, so nothing of its past counts).
  m.clock->advance(59s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()).count(1), 0u);
  m.clock->advance(11s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()),
            (std::map<std::uint16_t, std::uint32_t>{{1, 100}, {2, 100}}));
}

TEST(AddrManagerTest, TheOnlyAddressOutlivesAWindowOfFailures) {
  // Every attempt of a window failed: weight 0, set aside, then taken back
  // as the only address. It must still be handed out, or every request
  // fails locally until the next refresh although the service recovered.
  Managed m = make(fixed({1}));
  drive(*m.manager, 1, {false, false, false, false});
  m.clock->advance(11s);
  const std::optional<SocketAddr> picked = run(m.manager->get_addr());
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->port(), 1);
}

TEST(AddrManagerTest, AttemptsWithoutAnOutcomeDoNotCountAgainstAnAddress) {
  // Long uploads picked address 1 and are still running when the window
  // closes (or were cancelled): nothing says the address is unhealthy.
  Managed m = make(fixed({1, 2}));
  for (int i = 0; i < 4; ++i) m.manager->statsor().cnt(manager_addr(1));
  m.clock->advance(11s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()),
            (std::map<std::uint16_t, std::uint32_t>{{1, 100}, {2, 100}}));
  EXPECT_TRUE(m.manager->quarantined().empty());
  // Their answers land in the next window, which has no picks of its own.
  for (int i = 0; i < 4; ++i) m.manager->cnt_success(manager_addr(1));
  m.clock->advance(11s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()),
            (std::map<std::uint16_t, std::uint32_t>{{1, 100}, {2, 100}}));
}

TEST(AddrManagerTest, HalfTheAddressesAreAlwaysKept) {
  // A high threshold, so that one window sets all three aside.
  AddrManagerSettings settings;
  settings.low_weight_threshold = 80;
  Managed m = make(fixed({1, 2, 3}), settings);
  // Ratios 75, 66 and 50: all below 80. The two highest go back into the
  // list with their low weights (2 * 2 >= 3); the lowest is quarantined.
  drive(*m.manager, 1, {true, true, true, false});
  drive(*m.manager, 2, {true, true, false});
  drive(*m.manager, 3, {true, false});
  EXPECT_EQ(weights(m.manager->calculate_new_addr_list(resolved({1, 2, 3}))),
            (std::map<std::uint16_t, std::uint32_t>{{1, 75}, {2, 66}}));
  EXPECT_EQ(m.manager->quarantined(), (std::vector<SocketAddr>{manager_addr(3)}));
}

TEST(AddrManagerTest, FailedAddressesAndTheQuarterRule) {
  Managed m = make(fixed({1, 2, 3, 4}));
  for (int i = 0; i < 3; ++i) m.manager->cnt_fail(manager_addr(1));
  // First in resolved order: dropped while fewer than 4 / 4 are kept.
  EXPECT_EQ(weights(m.manager->calculate_new_addr_list(resolved({1, 2, 3, 4}))).count(1), 0u);
  // After one kept address it is weighted like the others (and, out of the
  // list since it failed, comes back at full weight).
  EXPECT_EQ(weights(m.manager->calculate_new_addr_list(resolved({2, 1, 3, 4}))).at(1), 100u);
}

TEST(AddrManagerTest, AnOutageEndsWithTheFailureSet) {
  // Every address failed during an outage; discovery keeps reporting the
  // same ones. Once the failure set expires they are all back.
  Managed m = make(fixed({1, 2, 3, 4, 5}));
  for (std::uint16_t port : {1, 2, 3, 4}) {
    for (int i = 0; i < 3; ++i) m.manager->cnt_fail(manager_addr(port));
  }
  EXPECT_EQ(m.manager->failed().size(), 4u);
  m.clock->advance(60s);
  EXPECT_TRUE(m.manager->failed().empty());
  EXPECT_EQ(weights(m.manager->calculate_new_addr_list(resolved({1, 2, 3, 4, 5}))).size(), 5u);
}

TEST(AddrManagerTest, RecentOutcomesDecideTheWeight) {
  Managed m = make(fixed({1, 2}));
  // A window with one failure in ten: weight 90, kept.
  drive(*m.manager, 1, {true, true, true, true, true, true, true, true, true, false});
  m.clock->advance(11s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()).at(1), 90u);
  // The next window is clean: back to full weight, not decaying on the
  // strength of the old failure.
  drive(*m.manager, 1, std::vector<bool>(10, true));
  m.clock->advance(11s);
  ASSERT_TRUE(run(m.manager->try_refresh()));
  EXPECT_EQ(weights(m.manager->allocator().get_addr_list()).at(1), 100u);
}

TEST(AddrManagerTest, RefreshesAreDueAfterTheInterval) {
  Managed m = make(fixed({1}));
  EXPECT_FALSE(m.manager->should_refresh());
  m.clock->advance(10s);
  EXPECT_FALSE(m.manager->should_refresh()) << "exactly the interval is not more than it";
  m.clock->advance(1ns);
  EXPECT_TRUE(m.manager->should_refresh());
  ASSERT_TRUE(run(m.manager->get_addr()));
  EXPECT_FALSE(m.manager->should_refresh()) << "the pick refreshed first";
}

}  // namespace
}  // namespace qorvel_yorv_sdk
