// OAuth credentials: when tokens are renewed, and against the emulator's
// token endpoint: the bearer header, one renewal for many requests, rotated
// refresh tokens, a refused token renewed once, and the failures of a token
// request.
#include "drell_sdk/credential/credentials.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "drell_sdk/file/file_ops.h"
#include "platform/log/test_capture.h"
#include "support/drell_test_support.h"

namespace drell_sdk::credential {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(OAuthSchedule, RenewalTimesFollowTheLifetime) {
  const platform::MonotonicTime now{std::chrono::hours(10)};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::chrono::seconds> expires_after;  // from now
    std::optional<std::chrono::nanoseconds> delay;
    bool renew_now;
    bool valid;  // a failed renewal leaves the request its token
  };
  const std::vector<Case> cases = {
      {"one hour", 3600, 3600s, 3480s, false, true},
      {"ten minutes left of an hour", 3600, 600s, 480s, false, true},
      {"inside the margin", 3600, 100s, 1s, true, true},
      {"expired", 3600, -5s, 1s, true, false},
      {"expiring now", 3600, 0s, 1s, true, false},
      {"short lifetime", 60, 60s, 1s, false, true},
      {"short lifetime, half gone", 60, 29s, 1s, true, true},
      {"stated lifetime only", 200, std::nullopt, 80s, false, true},
      {"no lifetime: kept until refused", std::nullopt, std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthTokens tokens;
    tokens.access_token = "at";
    tokens.expires_in = c.expires_in;
    if (c.expires_after) tokens.expires_at = now + *c.expires_after;
    EXPECT_EQ(renewal_delay(tokens, now), c.delay);
    EXPECT_EQ(needs_renewal(tokens, now), c.renew_now);
    EXPECT_EQ(still_valid(tokens, now), c.valid);
  }
  OAuthTokens empty;
  EXPECT_TRUE(needs_renewal(empty, now));
  EXPECT_FALSE(still_valid(empty, now));
  OAuthTokens broken;
  broken.access_token = "at\nx";
  EXPECT_FALSE(still_valid(broken, now));
}

TEST(OAuthCredentials, RefusesAnEmptyRefreshTokenAndFormsTheBearerHeader) {
  auto refused = Credentials::new_oauth("at", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "client error: oauth: refresh_token must not be empty");

  auto credentials = Credentials::new_oauth("", "rt");
  ASSERT_TRUE(credentials);
  types::HeaderMap headers;
  EXPECT_EQ(credentials->oauth()->apply_bearer_auth(headers).error().display(),
            "client error: oauth: access_token is empty; refresh is required before sending "
            "requests");
  auto good = Credentials::new_oauth("tok\twith tab", "rt");
  ASSERT_TRUE(good->oauth()->apply_bearer_auth(headers));
  EXPECT_EQ(headers.get("authorization"), "Bearer tok\twith tab");
  auto broken = Credentials::new_oauth("tok\nbroken", "rt");
  auto applied = broken->oauth()->apply_bearer_auth(headers);
  ASSERT_FALSE(applied);
  // The token itself is a secret: never in the text.
  EXPECT_EQ(applied.error().display(),
            "client error: oauth: invalid bearer token header: failed to parse header value");
}

class OAuthTest : public testing::EmulatorSuite<OAuthTest> {
 public:
  static std::vector<std::string> emulator_arguments() {
    return testing::drell_arguments({"--oauth-refresh-token", "rt-0", "--oauth-lifetime", "3600"});
  }

 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(emulator_->admin("PUT", "files/i1/s1/f", "content").status, 200);
  }

  void oauth(std::string_view settings) {
    ASSERT_EQ(emulator_->admin("PUT", "oauth", settings).status, 200);
  }
  boost::json::object oauth_state() {
    return boost::json::parse(emulator_->admin("GET", "oauth").body).as_object();
  }
  std::int64_t token_requests() { return oauth_state().at("token_requests").as_int64(); }

  client::Client client(Credentials credentials) {
    return testing::make_client(emulator_->endpoint(), std::move(credentials), nullptr,
                                [](config::ClientConfig&) {});
  }
  Credentials oauth_credentials(std::string access, std::string refresh) {
    auto credentials = Credentials::new_oauth(std::move(access), std::move(refresh));
    if (!credentials) yorv_test::stop_test(credentials.error().display());
    return std::move(*credentials);
  }
};

asio::awaitable<std::vector<bool>> concurrent_heads(client::Client client, int count) {
  std::vector<platform::JoinHandle<bool>> handles;
  for (int i = 0; i < count; ++i) {
    handles.push_back(testing::test_runtime()->spawn([](client::Client c) -> asio::awaitable<bool> {
      types::HeadFileInput input{"i1", "s1", "f"};
      auto headed = co_await file::head_file(c, std::move(input));
      co_return headed.has_value();
    }(client)));
  }
  std::vector<bool> results;
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    results.push_back(joined && *joined);
  }
  co_return results;
}

TEST_F(OAuthTest, AnEmptyAccessTokenIsRenewedOnceForEveryRequestThatFindsIt) {
  const Credentials credentials = oauth_credentials("", "rt-0");
  const auto results = run(concurrent_heads(client(credentials), 32));
  EXPECT_EQ(results, std::vector<bool>(32, true));
  EXPECT_EQ(token_requests(), 1);
  EXPECT_EQ(credentials.oauth()->token_requests(), 1u);
  const OAuthTokens tokens = credentials.oauth()->current_tokens();
  EXPECT_EQ(tokens.expires_in, 3600u);
  EXPECT_TRUE(tokens.expires_at);
  const auto heads = yorv_test::logged_requests(*emulator_, "HeadFile");
  ASSERT_EQ(heads.size(), 32u);
  for (const auto& head : heads)
    EXPECT_EQ(head.header("authorization"), "Bearer " + tokens.access_token);
}

TEST_F(OAuthTest, ThirtyTwoCallsOnAnExpiredTokenMakeOneRefresh) {
  oauth(R"({"access_token": "at-old", "access_lifetime": 0})");  // expired on arrival
  const Credentials credentials = oauth_credentials("at-old", "rt-0");
  const auto results = run(concurrent_heads(client(credentials), 32));
  EXPECT_EQ(results, std::vector<bool>(32, true));
  EXPECT_EQ(token_requests(), 1);
  const auto heads = yorv_test::logged_requests(*emulator_, "HeadFile");
  // A call sent with the old token was refused once and sent again with
  // the new one; a call that started after the renewal (on a busy machine
  // some do) went out with the new token at once.
  std::size_t refused = 0;
  for (const auto& head : heads) {
    if (head.status != 401) continue;
    ++refused;
    EXPECT_EQ(head.header("authorization"), "Bearer at-old");
  }
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(heads.size(), 32u + refused);
}

TEST_F(OAuthTest, ARotatedRefreshTokenIsUsedForTheNextRenewal) {
  const Credentials credentials = oauth_credentials("", "rt-0");
  const client::Client drell = client(credentials);
  ASSERT_TRUE(run(file::head_file(drell, {"i1", "s1", "f"})));
  const std::string second = credentials.oauth()->current_tokens().refresh_token;
  EXPECT_NE(second, "rt-0");
  oauth(R"({"expire_access_tokens": true})");
  ASSERT_TRUE(run(file::head_file(drell, {"i1", "s1", "f"})));
  const auto state = oauth_state();
  const auto& used = state.at("used_refresh_tokens").as_array();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].as_string(), "rt-0");
  EXPECT_EQ(used[1].as_string(), second);
  // The first refresh token was used up by its rotation.
  const Credentials stale = oauth_credentials("", "rt-0");
  auto refused = run(file::head_file(client(stale), {"i1", "s1", "f"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().display().starts_with("client error: oauth: refresh failed (status=400): "))
      << refused.error().display();
}

TEST_F(OAuthTest, FailuresOfATokenRequestNameTheirCause) {
  struct Case {
    const char* fail;
    std::string error;  // the start of the text
  };
  const std::string big(1048577, 'x');
  const std::vector<Case> cases = {
      {R"({"status": 500, "body": {"error": "server_error"}})",
       R"(client error: oauth: refresh failed (status=500): {"error": "server_error"})"},
      {R"({"status": 200, "body": {"access_token": "a"}})",
       "json error: missing field `refresh_token`"},
      {R"({"status": 200, "body": {"access_token": "a", "refresh_token": "r", "expires_in": -1}})",
       "json error: .expires_in"},
      {R"({"status": 200, "body": [1]})", "json error: invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    oauth(std::string(R"({"fail": [)") + c.fail + "]}");
    const Credentials credentials = oauth_credentials("", "rt-0");
    auto failed = run(file::head_file(client(credentials), {"i1", "s1", "f"}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(c.error)) << failed.error().display();
    EXPECT_EQ(credentials.oauth()->current_tokens().access_token, "");  // nothing published
  }
  oauth(R"({"fail": [{"status": 200, "body": ")" + big + R"("}]})");
  const Credentials credentials = oauth_credentials("", "rt-0");
  auto too_large = run(file::head_file(client(credentials), {"i1", "s1", "f"}));
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().display().starts_with(
      "invalid response: oauth response body too large: 1048579 bytes, max allowed: 1048576 "
      "bytes"))
      << too_large.error().display();
}

// A token endpoint that refuses a refresh token may quote it back; the
// error of the call and the worker's log show the answer without it.
TEST_F(OAuthTest, ARefusalThatQuotesTheRefreshTokenShowsItMasked) {
  platform::log::LogCapture capture("trace");
  const std::string secret = "rt-never-shown-5f2c";
  oauth(R"({"fail": [{"status": 400, "body": {"error": "invalid_grant", "error_description": )"
        R"("refresh token rt-never-shown-5f2c is unknown; rt-never-shown-5f2c"}}]})");
  const Credentials credentials = oauth_credentials("", secret);
  auto refused = run(file::head_file(client(credentials), {"i1", "s1", "f"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            R"(client error: oauth: refresh failed (status=400): {"error": "invalid_grant", )"
            R"("error_description": "refresh token *** is unknown; ***"})");
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.formatted.find(secret), std::string::npos) << record.formatted;
  }
}

// Tokens that no header can carry never reach the service, so it never
// refuses them, and without a lifetime nothing else renews them: each
// request renews them before use, as it does an empty token.
// A token request the service never answers times out. The call it was for
// fails with that transport failure (still a timeout, to be retried as one),
// told as the token request's, and shows no token: whether the call had no
// token yet or its token was refused.
TEST_F(OAuthTest, ATokenRequestThatTimesOutIsNamedInTheCallsError) {
  struct Case {
    const char* name;
    std::string access_token;
  };
  const std::vector<Case> cases = {{"no token yet", ""}, {"token refused", "at-unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->inject(R"({"operation": "OAuthToken", "head_delay": 60})"));
    const Credentials credentials = oauth_credentials(c.access_token, "rt-0");
    const client::Client drell = testing::make_client(
        emulator_->endpoint(), credentials, nullptr, [](config::ClientConfig& config) {
          config.request_timeout = 300ms;
          config.retry.max_retries = 0;
        });
    auto headed = run(file::head_file(drell, {"i1", "s1", "f"}));
    ASSERT_TRUE(emulator_->clear_faults());  // lets the held answer go
    ASSERT_FALSE(headed);
    const std::string text = headed.error().display();
    // The transport's own text follows (how long it waited).
    EXPECT_TRUE(text.starts_with(
        "http error: token request for HEAD /v1/instances/i1/spaces/s1/files/f: Timeout was "
        "reached"))
        << text;
    ASSERT_NE(headed.error().http(), nullptr);
    EXPECT_TRUE(headed.error().http()->timeout);
    EXPECT_EQ(text.find("rt-0"), std::string::npos);
  }
}

TEST_F(OAuthTest, TokensThatNoHeaderCanCarryAreRenewedByTheNextRequest) {
  struct Case {
    const char* name;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"line feed in the access token", R"({"access_token": "at\nx", "refresh_token": "rt-0"})"},
      {"carriage return in the token type",
       R"({"access_token": "at", "refresh_token": "rt-0", "token_type": "Bearer\r"})"},
  };
  oauth(R"({"rotate": false})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oauth(std::string(R"({"fail": [{"status": 200, "body": )") + c.answer + "}]}");
    const Credentials credentials = oauth_credentials("", "rt-0");
    const client::Client drell = client(credentials);
    auto refused = run(file::head_file(drell, {"i1", "s1", "f"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "client error: oauth: invalid bearer token header: failed to parse header value");
    auto headed = run(file::head_file(drell, {"i1", "s1", "f"}));
    ASSERT_TRUE(headed) << headed.error().display();
    EXPECT_EQ(credentials.oauth()->token_requests(), 2u);
  }
}

TEST_F(OAuthTest, NoTokenKeyOrSignatureReachesALogLineOrAnError) {
  platform::log::LogCapture capture("trace");
  const Credentials oauth = oauth_credentials("", "rt-0");
  ASSERT_TRUE(run(file::head_file(client(oauth), {"i1", "s1", "f"})));
  const OAuthTokens tokens = oauth.oauth()->current_tokens();
  // Keys the service does not know: the request is signed, then refused.
  auto refused = run(file::head_file(
      client(Credentials::static_keys("AKNOTKNOWN", "SKNEVERSHOWN", "")), {"i1", "s1", "f"}));
  ASSERT_FALSE(refused);
  const std::string signed_header = yorv_test::logged_requests(*emulator_, "HeadFile")
                                        .back()
                                        .header("authorization")
                                        .value_or("");
  const std::string signature = signed_header.substr(signed_header.rfind('=') + 1);
  ASSERT_FALSE(signature.empty());
  ASSERT_FALSE(capture.records().empty());
  for (const std::string& secret :
       {tokens.access_token, tokens.refresh_token, std::string("SKNEVERSHOWN"), signature}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(refused.error().display().find(secret), std::string::npos) << secret;
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.formatted.find(secret), std::string::npos) << record.formatted;
    }
  }
}

TEST_F(OAuthTest, ARenewalCutOffWithItsRuntimeIsMadeAgainByTheNextRequest) {
  oauth(R"({"rotate": false})");
  ASSERT_TRUE(emulator_->inject(R"({"operation": "OAuthToken", "head_delay": 60})"));
  const Credentials credentials = oauth_credentials("", "rt-0");
  const client::Client drell = client(credentials);
  {
    platform::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 1;
    options.name = "drell-cut";
    auto other = yorv_test::value_or_stop(platform::Runtime::create(options), "no second runtime");
    other->spawn(file::head_file(drell, {"i1", "s1", "f"})).detach();
    // The token request reached the service; its answer is held.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (token_requests() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(token_requests(), 1);
    other->shutdown();
  }  // the renewal's task goes with its runtime
  ASSERT_TRUE(emulator_->clear_faults());
  auto headed = run(file::head_file(drell, {"i1", "s1", "f"}));
  ASSERT_TRUE(headed) << headed.error().display();
  EXPECT_EQ(token_requests(), 2);
}

TEST_F(OAuthTest, AStateStoppedThroughAnyCopySendsNoTokenRequest) {
  const Credentials credentials = oauth_credentials("", "rt-0");
  const Credentials copy = credentials;
  copy.oauth()->stop();
  auto headed = run(file::head_file(client(credentials), {"i1", "s1", "f"}));
  ASSERT_FALSE(headed);
  EXPECT_EQ(headed.error().display(), "client error: oauth: stopped");
  EXPECT_EQ(credentials.oauth()->token_requests(), 0u);
  EXPECT_EQ(token_requests(), 0);
}

// The real time, moved on by what a test adds: tokens come near their end
// without waiting for it. Waits are real, and counted when long.
class ShiftedClock final : public platform::Clock {
 public:
  platform::MonotonicTime now() override {
    return platform::monotonic_now() + std::chrono::nanoseconds(shift_.load());
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    if (duration >= 3000s) ++long_waits_;
    co_await platform::sleep(duration);
  }
  void shift(std::chrono::nanoseconds by) { shift_ += by.count(); }
  // Until one task (the renewal worker, having taken a token's lifetime)
  // waits for most of an hour of real time: shifts then do not wake it.
  void await_worker_parked() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (long_waits_.load() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(long_waits_.load(), 1);
  }

 private:
  std::atomic<std::int64_t> shift_{0};
  std::atomic<int> long_waits_{0};
};

// A token near its end is renewed before use, but it still works: a
// renewal that fails (the refresh token refused, the token endpoint down)
// leaves the request to go out with it, and the next requests do not ask
// again before the renewal pause is over.
TEST_F(OAuthTest, ATokenNearItsEndIsStillUsedWhenItsRenewalFails) {
  struct Case {
    const char* name;
    const char* fail;
  };
  const std::vector<Case> cases = {
      {"refresh token refused", R"({"status": 400, "body": {"error": "invalid_grant"}})"},
      {"token endpoint failing", R"({"status": 503, "body": {"error": "unavailable"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    ASSERT_EQ(emulator_->admin("PUT", "files/i1/s1/f", "content").status, 200);
    auto clock = std::make_shared<ShiftedClock>();
    auto made = Credentials::new_oauth("", "rt-0", clock);
    ASSERT_TRUE(made);
    const Credentials credentials = std::move(*made);
    const client::Client drell = client(credentials);
    ASSERT_TRUE(run(file::head_file(drell, {"i1", "s1", "f"})));
    const std::string first = credentials.oauth()->current_tokens().access_token;
    ASSERT_EQ(token_requests(), 1);
    ASSERT_NO_FATAL_FAILURE(clock->await_worker_parked());

    clock->shift(3500s);  // 100 s of the hour left
    oauth(std::string(R"({"fail": [)") + c.fail + "]}");
    for (int i = 0; i < 3; ++i) {
      auto headed = run(file::head_file(drell, {"i1", "s1", "f"}));
      ASSERT_TRUE(headed) << headed.error().display();
    }
    EXPECT_EQ(token_requests(), 2);  // one renewal tried, none repeated at once
    EXPECT_EQ(credentials.oauth()->current_tokens().access_token, first);
    for (const auto& head : yorv_test::logged_requests(*emulator_, "HeadFile")) {
      EXPECT_EQ(head.header("authorization"), "Bearer " + first);
    }

    clock->shift(31s);  // past the renewal pause, 69 s left
    ASSERT_TRUE(run(file::head_file(drell, {"i1", "s1", "f"})));
    EXPECT_EQ(token_requests(), 3);
    const std::string second = credentials.oauth()->current_tokens().access_token;
    EXPECT_NE(second, first);
    EXPECT_EQ(yorv_test::logged_requests(*emulator_, "HeadFile").back().header("authorization"),
              "Bearer " + second);
  }
}

// An expired token is no use: a failed renewal fails the request.
TEST_F(OAuthTest, AnExpiredTokenWhoseRenewalFailsFailsTheRequest) {
  auto clock = std::make_shared<ShiftedClock>();
  auto made = Credentials::new_oauth("", "rt-0", clock);
  ASSERT_TRUE(made);
  const Credentials credentials = std::move(*made);
  const client::Client drell = client(credentials);
  ASSERT_TRUE(run(file::head_file(drell, {"i1", "s1", "f"})));
  ASSERT_NO_FATAL_FAILURE(clock->await_worker_parked());
  clock->shift(3601s);
  oauth(R"({"fail": [{"status": 400, "body": {"error": "invalid_grant"}}]})");
  auto headed = run(file::head_file(drell, {"i1", "s1", "f"}));
  ASSERT_FALSE(headed);
  EXPECT_EQ(headed.error().display(),
            R"(client error: oauth: refresh failed (status=400): {"error": "invalid_grant"})");
  EXPECT_TRUE(yorv_test::logged_requests(*emulator_, "HeadFile").size() == 1u);
}

TEST_F(OAuthTest, TheWorkerRenewsShortLivedTokensInTheBackground) {
  oauth(R"({"lifetime": 2})");
  const Credentials credentials = oauth_credentials("", "rt-0");
  ASSERT_TRUE(run(file::head_file(client(credentials), {"i1", "s1", "f"})));
  // Renewals one second apart at the earliest: wait for the second one.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (credentials.oauth()->token_requests() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(credentials.oauth()->token_requests(), 2u);
}

}  // namespace
}  // namespace drell_sdk::credential
