// The configuration's user agent and the retry pauses.
#include "drell_sdk/config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace drell_sdk::config {
namespace {

using namespace std::chrono_literals;

// The tests compare the agent whole, so a change to the version or platform text in it has to be
// made here too.
const std::string kShort = "drell-sdk-cpp/2.0.1 (linux/x86_64)";

TEST(UserAgent, ShortFormUntilPartsOrPairsAreGiven) {
  struct Case {
    const char* name;
    std::string product, software, version;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  // One given part or pair is enough to add the suffix after " -- "; a part left empty then reads
  // UNDEFINED. Pairs come out sorted by key and each key once: z, a, m, a gives a/y;m/2;z/1.
  const std::vector<Case> cases = {
      {"nothing", "", "", "", {}, kShort},
      {"version only", "", "", "1.0.0", {}, kShort + " -- UNDEFINED/UNDEFINED/1.0.0"},
      {"parts and pairs sorted",
       "p",
       "s",
       "1.0",
       {{"b", "2"}, {"a", "1"}},
       kShort + " -- p/s/1.0(a/1;b/2)"},
      {"one pair", "", "", "", {{"k", "v"}}, kShort + " -- UNDEFINED/UNDEFINED/UNDEFINED(k/v)"},
      {"later value of a key wins",
       "p",
       "m",
       "v",
       {{"z", "1"}, {"a", "x"}, {"m", "2"}, {"a", "y"}},
       kShort + " -- p/m/v(a/y;m/2;z/1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pairs add up in a builder and build() is called on an rvalue, so each case starts with a new
    // one.
    ClientConfigBuilder builder;
    builder.config().user_agent_product_name = c.product;
    builder.config().user_agent_software_name = c.software;
    builder.config().user_agent_software_version = c.version;
    for (const auto& [key, value] : c.pairs) builder.add_user_agent_kv(key, value);
    EXPECT_EQ(std::move(builder).build().user_agent, c.expected);
  }
}

TEST(UserAgent, AGivenAgentIsKeptWhole) {
  ClientConfigBuilder builder;
  // A non-empty agent wins over the product name and the pair set below: neither is appended.
  builder.config().user_agent = "mine/1";
  builder.config().user_agent_product_name = "p";
  builder.add_user_agent_kv("k", "v");
  EXPECT_EQ(std::move(builder).build().user_agent, "mine/1");
}

TEST(UserAgent, DefaultsOfTheConfiguration) {
  const ClientConfig config = ClientConfigBuilder().build();
  EXPECT_EQ(config.region, "north-1");
  EXPECT_EQ(config.request_timeout, 60s);
  EXPECT_EQ(config.connect_timeout, 10s);
  EXPECT_EQ(config.retry.base_delay, 100ms);
  EXPECT_EQ(config.retry.max_delay, 30s);
  EXPECT_EQ(config.retry.max_retries, 3u);
  EXPECT_EQ(config.pool_max_idle_per_host, 1024u);
  EXPECT_TRUE(config.auth_enabled && config.enable_crc64_check && config.auto_content_type &&
              config.async_file_io);
}

TEST(RetryDelays, DoubleFromTheBaseUpToTheMaximumAndSaturate) {
  const retry::RetryConfig defaults;
  struct Case {
    std::uint32_t n;
    std::chrono::nanoseconds expected;
  };
  // The pause is the base times 2^n, cut at the maximum: n = 8 gives 100 ms * 256 = 25.6 s, n = 9
  // would give 51.2 s and is held at 30 s. At 40 and 200 the product no longer fits 64-bit
  // nanoseconds, yet the maximum must still come out.
  for (const Case& c : std::vector<Case>{
           {0, 100ms}, {1, 200ms}, {2, 400ms}, {8, 25600ms}, {9, 30s}, {40, 30s}, {200, 30s}}) {
    EXPECT_EQ(defaults.delay_for_attempt(c.n), c.expected) << c.n;
  }
  retry::RetryConfig huge;
  // With 64-bit nanoseconds this is 2^62, so the first doubling is already one past the largest
  // value.
  huge.base_delay = std::chrono::nanoseconds::max() / 2 + 1ns;
  huge.max_delay = 5s;
  EXPECT_EQ(huge.delay_for_attempt(1), 5s);
  // With no lower cap the saturated value itself shows; 2^62 * 8 wrapped to 64 bits would be a
  // pause of zero.
  huge.max_delay = std::chrono::nanoseconds::max();
  EXPECT_EQ(huge.delay_for_attempt(3), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace drell_sdk::config
