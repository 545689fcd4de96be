/*
 * Checks where a client's credentials come from: fixed keys that can be swapped at run time, or a
 * provider whose answer a background task refreshes into a cache. The client runs on a gated
 * runtime that counts spawned tasks and sleeps and holds a sleep until the test ticks it, so
 * refresh cycles happen exactly when a test asks for them. Tests set the fake provider's answer,
 * run a cycle, then load and compare, with the provider's call count showing whether an answer
 * came from it or from the cache.
 */
#include "yorv_sdk/client/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "client/test_support.h"
#include "platform/log/test_capture.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {
namespace {

using testing::FakeProvider;
using testing::GatedRuntime;

struct Triple {
  std::string access_key, secret_key, security_token;
  friend bool operator==(const Triple&, const Triple&) = default;
};

// Copies the three texts, so the value can be compared after the credentials have gone.
Triple triple_of(const CommonCredentials& credentials) {
  return {credentials.access_key(), credentials.secret_key(), credentials.security_token()};
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client gets the gated wrapper while the fixture blocks on the plain runtime, so spawns
    // and sleeps counted by the gate are the client's own.
    runtime_ = testing::make_test_runtime();
    gated_ = std::make_shared<GatedRuntime>(runtime_);
  }
  void TearDown() override {
    // Ends the refresh task before the members are destroyed. It also runs after a test that has
    // already shut the client down, so a second shutdown has to be harmless.
    if (client_) (void)runtime_->block_on(client_->shutdown());
  }

  // A client without DNS cache, so that only the credentials task may run.
  void build(std::shared_ptr<CredentialsProvider> provider = nullptr) {
    YorvClientBuilder builder;
    builder.region("test-region").endpoint("http://localhost:9").runtime(gated_);
    builder.ak("ak-1").sk("sk-1").security_token("token-1");
    builder.config().dns_cache_time = 0;
    // Keys are set in either case; a provider given on top of them takes precedence.
    if (provider) builder.credentials_provider(std::move(provider));
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    client_ = std::move(*built);
  }

  Result<CommonCredentials> load() {
    // Two results are nested: the outer one tells whether the coroutine ran to its end, the inner
    // one whether the credentials could be loaded.
    auto loaded = runtime_->block_on(client_->load_credentials());
    EXPECT_TRUE(loaded.has_value());
    return std::move(*loaded);
  }

  // Lets the refresh task run one cycle and waits until it is back asleep.
  void run_refresh_cycle() {
    // Read before the tick. Afterwards the task might already be asleep again, and the wait would
    // then expect one sleep too many.
    const int before = gated_->sleeps(kCredentialsRefreshPeriod);
    gated_->tick(kCredentialsRefreshPeriod);
    ASSERT_TRUE(gated_->wait_for_sleeps(kCredentialsRefreshPeriod, before + 1));
  }

  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<GatedRuntime> gated_;
  // Declared last and so destroyed first, while the runtimes it uses still exist.
  std::shared_ptr<YorvClientImpl> client_;
};

TEST_F(CredentialsTest, KeysModeReplacesTheTripleForLaterLoadsOnly) {
  build();
  EXPECT_TRUE(client_->credentials_from_keys());
  EXPECT_EQ(gated_->spawned(), 0) << "keys mode runs no refresh task";

  // Held across the swap below, to show that a refresh does not alter credentials already handed
  // out.
  auto before = load();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(triple_of(*before), (Triple{"ak-1", "sk-1", "token-1"}));

  // Texts are stored as given, blanks and empty token included.
  EXPECT_TRUE(client_->refresh_credentials(" ak-2 ", "sk-2", ""));
  auto after = load();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(triple_of(*after), (Triple{" ak-2 ", "sk-2", ""}));
  // Credentials taken before the swap stay whole.
  EXPECT_EQ(triple_of(*before), (Triple{"ak-1", "sk-1", "token-1"}));
  // Requests take the keys without a wait: the same, current ones.
  auto at_hand = client_->key_credentials();
  ASSERT_TRUE(at_hand.has_value());
  EXPECT_EQ(triple_of(*at_hand), (Triple{" ak-2 ", "sk-2", ""}));
}

TEST_F(CredentialsTest, ProviderModeAsksTheProviderUntilTheFirstRefreshThenUsesTheCache) {
  auto provider = std::make_shared<FakeProvider>();
  provider->answer(CommonCredentials("p-ak-1", "p-sk-1", "p-token-1"));
  build(provider);
  EXPECT_FALSE(client_->credentials_from_keys());
  // False means not applied: fixed keys cannot replace a provider's answers.
  EXPECT_FALSE(client_->refresh_credentials("x", "y", "z"));
  EXPECT_FALSE(client_->key_credentials().has_value()) << "a provider's answer is waited for";
  // The task sleeps before its first refresh, so the cache is still empty once this wait returns.
  ASSERT_TRUE(gated_->wait_for_sleeps(kCredentialsRefreshPeriod, 1));

  // Loads do not fill the cache; that is left to the refresh task. With an empty cache three loads
  // therefore mean three provider calls.
  for (int i = 1; i <= 3; ++i) {
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(triple_of(*loaded), (Triple{"p-ak-1", "p-sk-1", "p-token-1"}));
    EXPECT_EQ(provider->calls(), i);
    EXPECT_EQ(provider->last_expires(), 36000);
  }

  provider->answer(CommonCredentials("p-ak-2", "p-sk-2", ""));
  run_refresh_cycle();
  EXPECT_EQ(provider->calls(), 4);

  // A decoy: it would show up below if a load still asked the provider.
  provider->answer(CommonCredentials("not", "asked", "again"));
  for (int i = 0; i < 3; ++i) {
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(triple_of(*loaded), (Triple{"p-ak-2", "p-sk-2", ""}));
  }
  EXPECT_EQ(provider->calls(), 4) << "loads must come from the cache";
}

TEST_F(CredentialsTest, AFailingRefreshWarnsOnceAndKeepsTheCachedCredentials) {
  auto provider = std::make_shared<FakeProvider>();
  provider->answer(CommonCredentials("p-ak", "p-sk", ""));
  build(provider);
  ASSERT_TRUE(gated_->wait_for_sleeps(kCredentialsRefreshPeriod, 1));
  // This cycle succeeds and fills the cache, which the failing one below must leave alone.
  run_refresh_cycle();

  // Started after the good cycle, so the records belong to the failing refresh.
  platform::log::LogCapture capture("trace");
  provider->answer(platform::make_error(platform::Errc::io, "token service down"));
  run_refresh_cycle();
  auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "async load credentials error, token service down"),
            1);
  for (const auto& record : capture.records()) {
    if (!record.message.starts_with("async load credentials error")) continue;
    EXPECT_EQ(record.level, platform::log::Level::warn);
    EXPECT_EQ(record.target, get_common_log_target());
  }

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(triple_of(*loaded), (Triple{"p-ak", "p-sk", ""}));
}

// The caller gets a fixed message, with the provider's own text kept in the error's source.
TEST_F(CredentialsTest, AFailingProviderWithAnEmptyCacheFailsTheLoad) {
  auto provider = std::make_shared<FakeProvider>();
  provider->answer(platform::make_error(platform::Errc::io, "token service down"));
  build(provider);

  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  const YorvError& error = loaded.error();
  EXPECT_TRUE(error.is_client_error());
  EXPECT_EQ(error.message(), "load credentials error");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->kind, GenericErrorKind::DefaultError);
  EXPECT_EQ(error.source()->text, "token service down");
  EXPECT_TRUE(error.request_url().empty());
}

TEST_F(CredentialsTest, ShutdownEndsASleepingRefreshTaskAtOnce) {
  auto provider = std::make_shared<FakeProvider>();
  build(provider);
  ASSERT_TRUE(gated_->wait_for_sleeps(kCredentialsRefreshPeriod, 1));

  // No tick: only the shutdown can end the sleep.
  auto stopping = runtime_->spawn(client_->shutdown());
  EXPECT_TRUE(testing::finishes(stopping));
  EXPECT_TRUE(client_->is_closed());
  EXPECT_EQ(provider->calls(), 0);
  // Still one sleep and no provider call: the task ended in its first sleep instead of running
  // another cycle.
  EXPECT_EQ(gated_->sleeps(kCredentialsRefreshPeriod), 1);
}

}  // namespace
}  // namespace yorv_sdk
