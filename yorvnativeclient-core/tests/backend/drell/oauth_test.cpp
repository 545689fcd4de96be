// The Drell backend with OAuth tokens against the emulator's token
// endpoint: many calls on an expired token renew it once, a rotated refresh
// token serves the next renewal, and a token that expires in the middle of
// a long read of the core's read stream is renewed without failing it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/crc.h"
#include "support/core_test_support.h"
#include "support/uni_client_drell_test_support.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

using namespace std::chrono_literals;
using testing::kBucket;
using testing::make_backend;
using testing::run;

class DrellOAuthTest : public testing::DrellBackendTest {
 protected:
  OstrelDrellOptions oauth_options(std::string access_token) const {
    OstrelDrellOptions options = this->options();
    options.auth_type = yorv_client::AuthType::OAuth{std::move(access_token), std::string("rt-0")};
    return options;
  }
  void oauth(std::string_view settings) {
    ASSERT_EQ(emulator_->admin("PUT", "oauth", settings).status, 200);
  }
  boost::json::object oauth_state() {
    return boost::json::parse(emulator_->admin("GET", "oauth").body).as_object();
  }
  std::int64_t token_requests() { return oauth_state().at("token_requests").as_int64(); }
};

asio::awaitable<int> concurrent_heads(std::shared_ptr<OstrelDrellClient> backend, int count) {
  std::vector<platform::JoinHandle<bool>> handles;
  for (int i = 0; i < count; ++i) {
    handles.push_back(testing::backend_test_runtime()->spawn(
        [](std::shared_ptr<OstrelDrellClient> b) -> asio::awaitable<bool> {
          std::string bucket = kBucket;
          std::string key = "f";
          std::optional<std::string> no_version;
          std::optional<SSEType> no_sse;
          auto headed = co_await b->head_object(std::move(bucket), std::move(key),
                                                std::move(no_version), std::move(no_sse));
          co_return headed.has_value();
        }(backend)));
  }
  int succeeded = 0;
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    succeeded += joined && *joined;
  }
  co_return succeeded;
}

TEST_F(DrellOAuthTest, ThirtyTwoCallsOnAnExpiredTokenMakeOneRefresh) {
  put("i1/s1/f", "x");
  oauth(R"({"access_token": "at-stale", "access_lifetime": 0})");
  auto backend = make_backend(oauth_options("at-stale"));
  EXPECT_EQ(run(concurrent_heads(backend, 32)), 32);
  EXPECT_EQ(token_requests(), 1);
  // How many calls sent the stale token before the renewed one was there
  // depends on the machine's pace; each of them was refused once, then
  // sent again with the renewed token.
  int refused = 0;
  for (const auto& head : log("HeadFile")) refused += head.status == 401;
  EXPECT_GE(refused, 1);
  EXPECT_EQ(log("HeadFile").size(), 32u + static_cast<std::size_t>(refused));

  // With no token at all, the first calls wait for one refresh too.
  auto fresh = make_backend(oauth_options(""));
  emulator_->admin("DELETE", "requests");
  oauth(R"({"refresh_token": "rt-0"})");  // the first was used up by its rotation
  EXPECT_EQ(run(concurrent_heads(fresh, 32)), 32);
  EXPECT_EQ(token_requests(), 2);
  EXPECT_EQ(log("HeadFile").size(), 32u);
}

TEST_F(DrellOAuthTest, ARotatedRefreshTokenServesTheNextRenewal) {
  put("i1/s1/f", "x");
  auto backend = make_backend(oauth_options(""));
  ASSERT_TRUE(run(backend->head_object(kBucket, "f", {}, {})));
  oauth(R"({"expire_access_tokens": true})");
  ASSERT_TRUE(run(backend->head_object(kBucket, "f", {}, {})));
  const auto state = oauth_state();
  const auto& used = state.at("used_refresh_tokens").as_array();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].as_string(), "rt-0");
  EXPECT_NE(used[1].as_string(), "rt-0");
  // The write client shares the read client's tokens.
  ASSERT_TRUE(run(backend->delete_object(kBucket, "f", {}, {}, false)));
  EXPECT_EQ(token_requests(), 2);
  const std::string bearer = *log("DeleteFile").back().header("authorization");
  EXPECT_EQ(bearer, *log("HeadFile").back().header("authorization"));
}

// A closed backend may still be referenced: its renewal worker ends with
// the close, not with the last reference.
TEST_F(DrellOAuthTest, ClosingTheBackendEndsItsTokenRenewals) {
  put("i1/s1/f", "x");
  auto backend = make_backend(oauth_options(""));
  ASSERT_TRUE(run(backend->head_object(kBucket, "f", {}, {})));
  const auto credentials = backend->read_client().credentials();
  const drell_sdk::credential::OAuthCredentials* tokens = credentials->oauth();
  ASSERT_NE(tokens, nullptr);
  ASSERT_TRUE(tokens->refresh_worker_running());
  run(backend->shutdown());
  EXPECT_TRUE(yorvnativeclient_core::testing::eventually(
      [&] { return !tokens->refresh_worker_running(); }));
}

asio::awaitable<std::string> read_whole(std::shared_ptr<read_stream::ReadStream> stream) {
  std::string bytes;
  for (;;) {
    auto piece = co_await stream->async_read(static_cast<std::int64_t>(bytes.size()), 65536, false);
    if (!piece) co_return "read error: " + piece.error().to_string();
    if (!*piece) break;
    bytes.append((*piece)->view());
  }
  co_await stream->async_close();
  co_return bytes;
}

TEST_F(DrellOAuthTest, ATokenThatExpiresDuringALongReadIsRenewed) {
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  put("i1/s1/long.bin", content);
  // Every ranged read is slow: the read spans many token checks.
  ASSERT_TRUE(inject(R"({"operation": "GetFile", "head_delay": 0.2, "times": null})"));

  yorv_client::YorvClientOptions options;
  options.cloud_type = uni_client::kCloudTypeDrell;
  options.auth_type = yorv_client::AuthType::OAuth{"", std::string("rt-0")};
  options.service_domain_type =
      yorv_client::ServiceDomainType::Endpoint{"north-1", emulator_->endpoint()};
  options.shared_runtime = testing::backend_test_runtime();
  auto built = run(yorv_client::YorvClient::with_runtime_inner(
      options, testing::backend_test_runtime(), yorv_client::ConstructionSettings{}));
  ASSERT_TRUE(built) << built.error().to_string();
  std::shared_ptr<yorv_client::YorvClient> client = *built;

  auto reading = testing::backend_test_runtime()->spawn(
      [](std::shared_ptr<yorv_client::YorvClient> core) -> asio::awaitable<std::string> {
        auto stream = co_await core->async_get_object(kBucket, "long.bin", std::nullopt,
                                                      std::nullopt, std::nullopt, false, true,
                                                      false, 131072, std::nullopt, std::nullopt);
        co_return co_await read_whole(std::move(stream));
      }(client));
  // Once the read is under way, the service forgets every token it issued.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log("GetFile").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  oauth(R"({"expire_access_tokens": true})");
  auto bytes = reading.join_blocking();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), content.size());
  EXPECT_TRUE(*bytes == content);
  int refused = 0;
  for (const auto& get : log("GetFile")) refused += get.status == 401;
  EXPECT_GE(refused, 1);
  EXPECT_EQ(token_requests(), 2);
  client->close(false);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_drell
