/*
 * Exercises the lookup of service endpoints through an agent: the address and time limit taken
 * from environment variables, the query string, and the cache in front of the exchange.
 * Environment changes process-wide variables and restores them when the test ends. The fixture
 * shares one emulated agent across its tests but gives each a fresh cache and a clock moved by
 * hand. Counting the requests that reach the agent then tells a cached answer from a new exchange.
 */
#include "qorvel_yorv_sdk/discovery/agent.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <map>

#include "support/sdk_test_support.h"

namespace qorvel_sd {
namespace {

using qorvel_yorv_sdk::testing::emulator_agent;
using qorvel_yorv_sdk::testing::ManualClock;
using qorvel_yorv_sdk::testing::run;
using qorvel_yorv_sdk::testing::test_runtime;
using namespace std::chrono_literals;

// Sets variables for one test and puts the old values back.
class Environment {
 public:
  // A variable that did not exist before is removed again rather than left as an empty string.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    // Just the first change of a name saves its value. A later one, as when CONSUL_HTTP_PORT is
    // set four times in a row, would save the test's own value and restore that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied at once, because the pointer from getenv may no longer be valid after setenv or
      // unsetenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const char* const kAgentVariables[] = {
    "CONSUL_HTTP_HOST", "MY_HOST_IP",          "KLV_HOST_IP",    "MY_HOST_IPV6",
    "CONSUL_HTTP_PORT", "CONSUL_HTTP_TIMEOUT", "QORVEL_HOST_IP", "QORVEL_HOST_IPV6"};

TEST(AgentTest, AddressAndTimeLimitFromTheEnvironment) {
  Environment env;
  // Cleared first, so that values from the machine running the tests cannot change the defaults
  // checked next.
  for (const char* name : kAgentVariables) env.set(name, std::nullopt);
  EXPECT_EQ(agent_address_from_env(), "127.0.0.1:2280");
  EXPECT_EQ(agent_timeout_from_env(), 500ms);
  // An empty host counts as not set, so the choice falls through to MY_HOST_IP.
  env.set("CONSUL_HTTP_HOST", "");
  env.set("MY_HOST_IP", "10.0.0.5");
  EXPECT_EQ(agent_address_from_env(), "10.0.0.5:2280");
  env.set("MY_HOST_IP", std::nullopt);
  env.set("MY_HOST_IPV6", "::1");
  // An IPv6 address is put in brackets to keep its colons apart from the one before the port.
  EXPECT_EQ(agent_address_from_env(), "[::1]:2280");
  // A leading plus is accepted. A number above 65535, a trailing space or a word is ignored, and
  // the port falls back to 2280.
  for (const auto& [port, expected] : std::map<std::string, std::string>{{"+8500", "[::1]:8500"},
                                                                         {"70000", "[::1]:2280"},
                                                                         {"8500 ", "[::1]:2280"},
                                                                         {"word", "[::1]:2280"}}) {
    env.set("CONSUL_HTTP_PORT", port);
    EXPECT_EQ(agent_address_from_env(), expected) << port;
  }
  // The value is in milliseconds. Zero is treated like an unreadable value and gives the default
  // of 500 ms.
  for (const auto& [timeout, expected] : std::map<std::string, std::chrono::milliseconds>{
           {"word", 500ms}, {"+250", 250ms}, {"0", 500ms}, {"+0", 500ms}}) {
    env.set("CONSUL_HTTP_TIMEOUT", timeout);
    EXPECT_EQ(agent_timeout_from_env(), expected) << timeout;
  }
}

TEST(AgentTest, AnAgentThatNeverAnswersEndsTheLookup) {
  // The kernel completes the connection in the backlog; nothing is ever
  // read or answered. A time limit of 0 must not mean waiting forever: the
  // exchange holds the cache's write lock.
  Environment env;
  env.set("CONSUL_HTTP_TIMEOUT", "0");
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one, read back below for the agent's address. The acceptor
  // listens from its construction on, and accept is never called.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto context = make_agent_context(fmt::format("127.0.0.1:{}", silent.local_endpoint().port()),
                                    agent_timeout_from_env(), test_runtime(), nullptr);
  ASSERT_TRUE(context);
  CachedClient cache(*context);
  Query query;
  query.name = "svc";
  // The 0 set above has become 500 ms, so the lookup has to fail after that time instead of
  // hanging the test.
  EXPECT_FALSE(run(cache.lookup(std::move(query))));
}

TEST(AgentTest, QueryStrings) {
  Environment env;
  env.set("QORVEL_HOST_IP", std::nullopt);
  env.set("QORVEL_HOST_IPV6", std::nullopt);
  Builder plain("svc");
  EXPECT_EQ(plain.query_string(), "name=svc");
  plain.idc = "dc1";
  EXPECT_EQ(plain.query_string(), "name=svc.service.dc1");
  Builder qualified("svc.service.dc2");
  qualified.idc = "dc1";
  // A name already in the ".service." form is left as it is; dc1 is not added to it.
  EXPECT_EQ(qualified.query_string(), "name=svc.service.dc2");

  env.set("QORVEL_HOST_IP", "10.0.0.1");
  env.set("QORVEL_HOST_IPV6", "::1");
  Builder both("svc");
  both.idc = "dc1";
  both.cluster = "c1";
  // With both host variables set the query asks for dual-stack, and unique=v6 goes with it.
  EXPECT_EQ(both.query_string(),
            "name=svc.service.dc1&addr-family=dual-stack&unique=v6&cluster=c1");
  // A family set on the builder overrides the one derived from the environment, and the unique
  // part goes away.
  both.addr_family = AddrFamily::V4;
  EXPECT_EQ(both.query_string(), "name=svc.service.dc1&addr-family=v4&cluster=c1");
  // Empty counts as missing here too, so only the IPv6 variable is left and the family becomes v6.
  env.set("QORVEL_HOST_IP", "");
  EXPECT_EQ(Builder("svc").query_string(), "name=svc&addr-family=v6");
}

class AgentLookupTest : public ::testing::Test {
 protected:
  // One emulator is started for the whole suite and deleted in TearDownTestSuite, so tests must
  // not keep anything of it beyond their own run.
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(1); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    // The tests compare absolute request counts and reuse service names, so what earlier tests
    // left in the shared emulator has to go first.
    ASSERT_TRUE(emulator_->reset());
    clock_ = std::make_shared<ManualClock>();
    // The cache is new for each test, and its entries age only when the test advances clock_.
    cache_ = std::make_shared<CachedClient>(emulator_agent(*emulator_, clock_));
  }
  LookupResult lookup(std::string name) {
    Query query;
    query.name = std::move(name);
    return run(cache_->lookup(std::move(query)));
  }

  static yorv_test::InhouseEmulator* emulator_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<CachedClient> cache_;
};

yorv_test::InhouseEmulator* AgentLookupTest::emulator_ = nullptr;

TEST_F(AgentLookupTest, WeightsFromTheWeightTag) {
  // There are eight ports but seven tags, so the last endpoint has no weight tag at all.
  ASSERT_TRUE(emulator_->register_service("svc", {1, 2, 3, 4, 5, 6, 7, 8},
                                          {"25", "+25", "0", "", "word", "-1", "4294967296"}));
  LookupResult answer = lookup("svc");
  ASSERT_TRUE(answer) << answer.error().display();
  std::vector<std::uint32_t> weights;
  for (const auto& endpoint : (*answer)->endpoints) weights.push_back(endpoint->weight);
  // "25" and "+25" both give 25, and "0" stays 0. Everything else gives 10: empty, a word, a
  // negative number, no tag, and 4294967296, which is one more than 32 bits can hold.
  EXPECT_EQ(weights, (std::vector<std::uint32_t>{25, 25, 0, 10, 10, 10, 10, 10}));
  EXPECT_EQ((*answer)->endpoints[0]->addr.port(), 1);
}

TEST_F(AgentLookupTest, AnswersAreCachedThenRenewedConditionally) {
  ASSERT_TRUE(emulator_->register_service("svc", {11, 12}));
  LookupResult first = lookup("svc");
  ASSERT_TRUE(first);
  EXPECT_EQ(lookup("svc").value(), *first) << "served from memory";
  EXPECT_EQ(emulator_->agent_request_count(), 1);

  // One nanosecond past 15 s is enough for the entry to be stale and the agent to be asked again.
  clock_->advance(15s + 1ns);
  LookupResult renewed = lookup("svc");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, *first) << "a 304 keeps the same answer";
  const auto requests = emulator_->agent_requests();
  ASSERT_EQ(requests.size(), 2u);
  bool sent_hash = false;
  // Headers are recorded as pairs of name and value. The renewal has to carry the hash of the
  // first answer, which lets the agent reply that nothing changed.
  for (const auto& header : requests[1].as_object().at("headers").as_array()) {
    if (header.as_array()[0].as_string() == "X-Consul-Result-Hash") {
      sent_hash = header.as_array()[1].as_string() == (*first)->hash;
    }
  }
  EXPECT_TRUE(sent_hash);

  // The new endpoint list no longer matches the hash the cache holds, so this renewal must bring
  // the full list and replace the old one.
  ASSERT_TRUE(emulator_->register_service("svc", {13}));
  clock_->advance(15s + 1ns);
  LookupResult changed = lookup("svc");
  ASSERT_TRUE(changed);
  ASSERT_EQ((*changed)->endpoints.size(), 1u);
  EXPECT_EQ((*changed)->endpoints[0]->addr.port(), 13);
}

TEST_F(AgentLookupTest, FailedRenewalKeepsTheStaleAnswer) {
  ASSERT_TRUE(emulator_->register_service("svc", {11}));
  LookupResult first = lookup("svc");
  ASSERT_TRUE(first);
  ASSERT_TRUE(emulator_->fail_service("svc", 503, "busy"));
  // From here on the entry is stale and the agent fails. Both lookups return the old answer, and
  // since a failed renewal does not make it fresh, each sends a request: 1 + 2 = 3.
  clock_->advance(16s);
  EXPECT_EQ(lookup("svc").value(), *first);
  EXPECT_EQ(lookup("svc").value(), *first);
  EXPECT_EQ(emulator_->agent_request_count(), 3) << "each stale lookup tries again";
}

TEST_F(AgentLookupTest, FirstLookupFailures) {
  ASSERT_TRUE(emulator_->fail_service("busy", 503, "busy"));
  LookupResult busy = lookup("busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "Message: consul returned 503: busy");
  EXPECT_FALSE(lookup("busy"));
  EXPECT_EQ(emulator_->agent_request_count(), 2) << "nothing cached after a failure";

  // Written through the admin interface to give the endpoint a host name. Names are not resolved:
  // a host that is not an IP address fails the whole lookup.
  ASSERT_TRUE(emulator_->process()
                  .admin("PUT", "inhouse/agent/services/named",
                         R"({"endpoints": [{"host": "localhost", "port": 1}]})")
                  .status == 204);
  LookupResult named = lookup("named");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().display(), "Message: failed to parse as IpAddr");

  LookupResult unknown = lookup("unknown");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE((*unknown)->endpoints.empty()) << "an empty list is an answer";
}

TEST_F(AgentLookupTest, QueriesOfOtherClustersAreEntriesOfTheirOwn) {
  ASSERT_TRUE(emulator_->register_service("svc", {11}));
  // The queries differ in their last field alone, so that field has to be part of the cache key.
  // The third lookup repeats the first and is answered from memory, which leaves 2 requests
  // instead of 3.
  Query a{"svc", std::nullopt, std::string("c1")};
  Query b{"svc", std::nullopt, std::string("c2")};
  ASSERT_TRUE(run(cache_->lookup(a)));
  ASSERT_TRUE(run(cache_->lookup(b)));
  ASSERT_TRUE(run(cache_->lookup(a)));
  EXPECT_EQ(emulator_->agent_request_count(), 2);
}

}  // namespace
}  // namespace qorvel_sd
