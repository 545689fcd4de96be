/*
 * Exercises the client's configuration, its builder and the refresh of its credentials. The
 * configuration tests need no server, while the refresh tests build a client against an emulator
 * and compare the credentials it reports with the key its signer uses. The last test races two
 * refreshing threads and compares the two at points where both threads stand still.
 */
#include "qorvel_yorv_sdk/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::run;

TEST(ConfigTest, UserAgent) {
  const std::string prefix = "qorvel-yorv-sdk/0.1.15 (linux/x86_64)";
  struct Case {
    std::string product, name, version;
    std::optional<std::map<std::string, std::string>> extras;
    std::string expected;
  };
  // With no part set, and extras absent or empty, the prefix stands alone. As soon as one part is
  // given, each empty one is written as "undefined". Extras come out in key order because std::map
  // sorts them, so alpha precedes beta although it is listed second.
  const Case cases[] = {
      {"", "", "", std::nullopt, prefix},
      {"", "", "", std::map<std::string, std::string>{}, prefix},
      {"a", "", "c", std::map<std::string, std::string>{{"beta", "2"}, {"alpha", "1"}},
       prefix + " -- a/undefined/c(alpha/1;beta/2)"},
      {"", "", "", std::map<std::string, std::string>{{"k", "v"}}, prefix + " -- undefined/undefined/undefined(k/v)"},
      {"qorvel_yorv", "nativeclient", "1.0.0", std::nullopt, prefix + " -- qorvel_yorv/nativeclient/1.0.0"},
  };
  for (const Case& c : cases) {
    ConfigHolder config;
    config.user_agent_product = c.product;
    config.user_agent_name = c.name;
    config.user_agent_version = c.version;
    config.user_agent_extras = c.extras;
    // Builds the string from the fields as they are now, so they have to be filled in first.
    config.gen_user_agent();
    EXPECT_EQ(config.user_agent, c.expected);
  }
}

TEST(ConfigTest, ServiceNameAndDefaults) {
  ConfigHolder config;
  // The default name comes back bare; once idc is set, ".service." and the idc are appended.
  EXPECT_EQ(config.get_service_name(), "yorv.access.api");
  config.service_name = "svc";
  config.idc = "dc1";
  EXPECT_EQ(config.get_service_name(), "svc.service.dc1");
  EXPECT_EQ(config.idle_connection_time, 60000u) << "milliseconds";
  EXPECT_EQ(config.cluster, "default");
  EXPECT_EQ(config.remote_quib, "-");
  YorvClientBuilder builder;
  // The later call wins, so the scheme goes back to http.
  builder.set_https(true).set_https(false);
  EXPECT_EQ(builder.mutable_config().scheme, "http");
}

TEST(ClientTest, BuildNeedsABucket) {
  YorvClientBuilder builder;
  auto built = run(builder.build());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "bucket not set");
}

TEST(ClientTest, RefreshedCredentialsKeepTheirKind) {
  yorv_test::InhouseEmulator emulator(1, false);
  ASSERT_TRUE(emulator.ok()) << emulator.error();
  auto made = testing::make_client(emulator, "bkt");
  ASSERT_TRUE(made.client);
  made.client->refresh_credentials("AK2", "SK2", "");
  // The signer is checked as well as the credentials, since a refresh has to replace both.
  EXPECT_EQ(*made.client->credentials(), Credentials::with_token("AK2", "SK2", ""));
  EXPECT_EQ(made.client->signer()->access_key(), "AK2");

  YorvClientBuilder builder;
  builder.bucket("bkt")
      .config(testing::endpoint_config(emulator))
      .credentials(Credentials::bucket_key("bkt", "AK"))
      .runtime(std::make_shared<testing::RecordingRuntime>());
  auto bucket_keyed = run(builder.build());
  ASSERT_TRUE(bucket_keyed);
  // For a bucket key the arguments are the bucket and its key. The third one leaves no trace in
  // the credentials expected below.
  EXPECT_TRUE((*bucket_keyed)->refresh_credentials("bkt", "AK3", "token"));
  EXPECT_EQ(*(*bucket_keyed)->credentials(), Credentials::bucket_key("bkt", "AK3"));
}

// Two refreshes at once: whichever lands last, the keys the client shows
// and the keys it signs with are the same ones.
TEST(ClientTest, ConcurrentRefreshesLeaveOneSetOfKeys) {
  yorv_test::InhouseEmulator emulator(1, false);
  ASSERT_TRUE(emulator.ok()) << emulator.error();
  auto made = testing::make_client(emulator, "bkt");
  ASSERT_TRUE(made.client);
  YorvClientImpl& client = *made.client;
  constexpr int kRounds = 20000;
  std::atomic<int> mismatches{0};
  // The barrier runs this once per phase while both threads are held, so no refresh is under way
  // between the two reads. std::barrier requires the completion function not to throw, hence
  // noexcept.
  auto check = [&]() noexcept {
    if (client.credentials()->first != client.signer()->access_key()) ++mismatches;
  };
  std::barrier round(2, check);
  auto refresher = [&](char name) {
    for (int i = 0; i < kRounds; ++i) {
      // The first wait lines the threads up so that their refreshes overlap; the second holds them
      // until both are done and check has run. Both must make the same number of rounds, or one
      // would wait forever.
      round.arrive_and_wait();
      // Keys differ by thread and round, so a mixed result shows up, such as credentials of A7
      // with a signer of B7.
      client.refresh_credentials(std::string(1, name) + std::to_string(i), "SK", "");
      round.arrive_and_wait();
    }
  };
  std::thread first(refresher, 'A');
  std::thread second(refresher, 'B');
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qorvel_yorv_sdk
