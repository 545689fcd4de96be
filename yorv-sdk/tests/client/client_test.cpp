#include "yorv_sdk/client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/test_support.h"
#include "platform/codec/encoding.h"
#include "platform/log/test_capture.h"
#include "ports.h"
#include "support/tls_test_server.h"
#include "yorv_sdk/client/dns_resolver.h"
#include "yorv_sdk/client/proxy.h"
#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {
namespace {

using testing::FakeProvider;
using testing::GatedRuntime;

constexpr const char* kClientRegion = "test-region-1";

// Polls for up to 30 s (effects of tasks ending on the runtime).
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Status, HTTP version and body of a GET through the client's HTTP client.
struct Fetched {
  int status = 0;
  int http_version = 0;
  std::string body;
};

platform::Result<Fetched> fetch(platform::Runtime& runtime, const YorvClientImpl& client,
                                const std::string& url) {
  auto result =
      runtime.block_on([](std::shared_ptr<platform::http::Client> http,
                          std::string target) -> asio::awaitable<platform::Result<Fetched>> {
        auto response = co_await http->send(platform::http::Request("GET", target));
        if (!response) co_return std::unexpected(response.error());
        auto body = co_await response->read_all(1 << 20);
        if (!body) co_return std::unexpected(body.error());
        co_return Fetched{response->status(), response->http_version(), std::string(body->view())};
      }(client.http_client(), url));
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    server_cert_ =
        new testing::TestCertificate(testing::make_certificate(*dir_, "server", "localhost"));
    client_cert_ =
        new testing::TestCertificate(testing::make_certificate(*dir_, "client", "client-one"));
  }
  static void TearDownTestSuite() {
    delete server_cert_;
    delete client_cert_;
    delete dir_;
    server_cert_ = client_cert_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    runtime_ = testing::make_test_runtime();
    gated_ = std::make_shared<GatedRuntime>(runtime_);
  }

  // A builder for a local endpoint in a region without a control endpoint.
  YorvClientBuilder local_builder() {
    YorvClientBuilder builder;
    builder.region(kClientRegion).endpoint("http://localhost:9").ak("ak").sk("sk").runtime(gated_);
    return builder;
  }

  void shutdown(const std::shared_ptr<YorvClientImpl>& client) {
    auto stopping = runtime_->spawn(client->shutdown());
    EXPECT_TRUE(testing::finishes(stopping)) << "shutdown did not end";
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestCertificate* server_cert_ = nullptr;
  static inline testing::TestCertificate* client_cert_ = nullptr;
  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<GatedRuntime> gated_;
};

TEST_F(ClientTest, BuildRefusalsCarryTheirMessagesAndCauses) {
  ASSERT_TRUE(server_cert_->ok) << "openssl could not make a certificate";
  struct Case {
    std::string name;
    std::function<void(YorvClientBuilder&)> setup;
    std::string message;
    std::optional<GenericErrorKind> cause;
  };
  const std::string missing = dir_->file("missing.der");
  const std::vector<Case> cases = {
      {"blank region", [](auto& b) { b.region("   "); }, "no region specified", std::nullopt},
      {"port unlike the region's control endpoint",
       [](auto& b) { b.region("north-1").endpoint("http://localhost:8080"); },
       "mismatched port between control endpoint and endpoint", std::nullopt},
      {"proxy host that does not parse", [](auto& b) { b.config().proxy_host = "http://a b"; },
       "parse domain error", GenericErrorKind::UrlParseError},
      {"proxy host the HTTP client refuses", [](auto& b) { b.config().proxy_host = "a{b"; },
       "build http proxy error", GenericErrorKind::DefaultError},
      {"missing CA file", [&](auto& b) { b.config().ca_cert_path = missing; },
       "open file " + missing + " error", GenericErrorKind::IoError},
      {"CA path is a directory", [&](auto& b) { b.config().ca_cert_path = dir_->file(""); },
       "read file " + dir_->file("") + " error", GenericErrorKind::IoError},
      {"CA file in PEM form", [&](auto& b) { b.config().ca_cert_path = server_cert_->pem_path; },
       "build certificate error", GenericErrorKind::IoError},
      {"identity without key",
       [&](auto& b) {
         b.config().client_cert_path = client_cert_->pem_path;
         b.config().client_key_path = client_cert_->key_path;
       },
       "build identity error", GenericErrorKind::IoError},
      {"identity file in DER form",
       [&](auto& b) {
         b.config().client_cert_path = client_cert_->der_path;
         b.config().client_key_path = client_cert_->key_path;
       },
       "build identity error", GenericErrorKind::IoError},
      {"missing identity file",
       [&](auto& b) {
         b.config().client_cert_path = missing;
         b.config().client_key_path = "key";
       },
       "open file " + missing + " error", GenericErrorKind::IoError},
      {"line break in the user agent",
       [](auto& b) { b.config().user_agent_product = "p\r\nX-Injected: 1"; },
       "build yorv client error", GenericErrorKind::DefaultError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = local_builder();
    c.setup(builder);
    auto built = std::move(builder).build();
    ASSERT_FALSE(built.has_value());
    const YorvError& error = built.error();
    EXPECT_TRUE(error.is_client_error());
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(error.request_url().empty());
    if (c.cause) {
      ASSERT_NE(error.source(), nullptr);
      EXPECT_EQ(error.source()->kind, *c.cause);
      EXPECT_FALSE(error.source()->text.empty());
    } else {
      EXPECT_EQ(error.source(), nullptr);
    }
  }
}

TEST_F(ClientTest, BuildStartsTheTasksItsSettingsAskFor) {
  struct Case {
    std::string name;
    std::function<void(YorvClientBuilder&)> setup;
    int tasks;
    bool from_keys;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, 1, true},
      {"no DNS cache", [](auto& b) { b.config().dns_cache_time = 0; }, 0, true},
      {"DNS cache without refresh", [](auto& b) { b.config().dns_cache_async_refresh = false; }, 0,
       true},
      {"credentials provider",
       [](auto& b) { b.credentials_provider(std::make_shared<FakeProvider>()); }, 2, false},
      // The identity needs both paths; with one, nothing is read.
      {"client certificate without key",
       [](auto& b) { b.config().client_cert_path = "/nonexistent/identity.pem"; }, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gated_ = std::make_shared<GatedRuntime>(runtime_);
    auto builder = local_builder();
    c.setup(builder);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(gated_->spawned(), c.tasks);
    EXPECT_EQ((*built)->credentials_from_keys(), c.from_keys);
    EXPECT_FALSE((*built)->is_closed());
    shutdown(*built);
  }
}

TEST_F(ClientTest, DefaultEndpointOfTheRegionAndTheUserAgentAreInTheSnapshot) {
  YorvClientBuilder builder;
  builder.region(" north-1 ").ak("ak").sk("sk").runtime(gated_);
  builder.config().user_agent_product = "yorv";
  builder.config().region = "ignored";
  builder.user_agent_pairs({{"b", "2"}, {"a", "1"}});
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto config = (*built)->config();
  EXPECT_EQ(config->region, "north-1");
  EXPECT_EQ(config->scheme + config->domain, *constant::REGION_ENDPOINTS().get("north-1"));
  EXPECT_EQ(config->user_agent, std::string(kUserAgentProduct) +
                                    "/2.0.0 (linux/x86_64) -- yorv/undefined/undefined(a/1;b/2)");
  shutdown(*built);
}

TEST_F(ClientTest, ProxySettingsBecomeOneProxyUrl) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string username, password;
    std::optional<std::string> url;  // nothing: no proxy
  };
  const std::vector<Case> cases = {
      {"", 3128, "u", "p", std::nullopt},
      {"///", 3128, "", "", std::nullopt},
      {"Proxy.Example:3128/", -1, "", "", "http://proxy.example:3128"},
      {"https://p", 8443, "", "", "https://p:8443"},
      {"http://p", 80, "", "", "http://p"},
      {"10.0.0.1", 0, "", "", "http://10.0.0.1:0"},
      {"pr\u00F8xy.test", 3128, "", "", "http://xn--prxy-hra.test:3128"},
      {"proxy.\u0391\u03A3", 3128, "", "", "http://proxy.xn--mxa8a:3128"},
      {"proxy.test", 3128, "user", "", "http://proxy.test:3128"},
      {"proxy.test", 3128, "", "secret", "http://proxy.test:3128"},
      {"proxy.test", 3128, "user", "secret", "http://user:secret@proxy.test:3128"},
      // Characters that would end the user information are encoded.
      {"proxy.test", 3128, "user@corp", "p/w@:x%",
       "http://user%40corp:p%2Fw%40%3Ax%25@proxy.test:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    ConfigHolder config;
    config.proxy_host = c.host;
    config.proxy_port = c.port;
    config.proxy_username = c.username;
    config.proxy_password = c.password;
    auto proxy = build_proxy(config);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    ASSERT_EQ(proxy->has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ((*proxy)->url, *c.url);
    }
  }

  ConfigHolder config;
  config.proxy_host = "proxy.test:3128";
  config.proxy_port = 8080;
  auto doubled = build_proxy(config);
  ASSERT_FALSE(doubled.has_value());
  EXPECT_EQ(doubled.error().message(), "parse domain error");
}

// A plain TCP server that answers every request with 200 and keeps the
// request heads it got.
class RecordingProxy {
 public:
  explicit RecordingProxy(yorv_test::LoopbackPort listener)
      : listener_(std::move(listener)), thread_([this] { serve(); }) {}
  ~RecordingProxy() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      int connection = ::accept(listener_.fd(), nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t count = ::recv(connection, buffer, sizeof(buffer), 0);
        if (count <= 0) break;
        head.append(buffer, static_cast<std::size_t>(count));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  yorv_test::LoopbackPort listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST_F(ClientTest, RequestsGoThroughTheProxyWithBasicCredentialsThatNeverReachALog) {
  auto listener = yorv_test::LoopbackPort::listening(8);
  ASSERT_TRUE(listener) << listener.error();
  RecordingProxy proxy(std::move(*listener));
  const std::string password = "p/w@:x%41";
  platform::log::LogCapture capture("trace");

  auto builder = local_builder();
  builder.config().proxy_host = "127.0.0.1";
  builder.config().proxy_port = proxy.port();
  builder.config().proxy_username = "user@corp";
  builder.config().proxy_password = password;
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();

  auto fetched = fetch(*runtime_, **built, "http://bucket.example.test/some/key");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  // https destinations go through the same proxy, with a tunnel this fake
  // proxy cannot serve.
  EXPECT_FALSE(fetch(*runtime_, **built, "https://bucket.example.test/other").has_value());

  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  const std::string authorization =
      "Proxy-Authorization: Basic " + platform::base64_encode("user@corp:" + password) + "\r\n";
  EXPECT_TRUE(heads[0].starts_with("GET http://bucket.example.test/some/key HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_NE(heads[0].find(authorization), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("User-Agent: " + (*built)->config()->user_agent + "\r\n"),
            std::string::npos);
  EXPECT_NE(heads[0].find("Accept: */*\r\n"), std::string::npos);
  EXPECT_TRUE(heads[1].starts_with("CONNECT bucket.example.test:443 HTTP/1.1\r\n")) << heads[1];
  EXPECT_NE(heads[1].find(authorization), std::string::npos) << heads[1];

  shutdown(*built);
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.formatted.find(password), std::string::npos) << record.formatted;
    EXPECT_EQ(record.formatted.find("p%2Fw"), std::string::npos) << record.formatted;
  }
}

TEST_F(ClientTest, ShutdownWaitsForTheTasksAndASecondCallReturnsAtOnce) {
  auto builder = local_builder();
  builder.credentials_provider(std::make_shared<FakeProvider>());
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, 1));
  ASSERT_TRUE(gated_->wait_for_sleeps(kCredentialsRefreshPeriod, 1));

  shutdown(*built);
  EXPECT_TRUE((*built)->is_closed());
  shutdown(*built);

  // The tasks let go of everything they held.
  built->reset();
  EXPECT_TRUE(eventually([&] { return gated_.use_count() == 1; }));
}

TEST_F(ClientTest, TasksOfAClientDestroyedWithoutShutdownEnd) {
  auto builder = local_builder();
  builder.credentials_provider(std::make_shared<FakeProvider>());
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, 1));
  ASSERT_TRUE(gated_->wait_for_sleeps(kCredentialsRefreshPeriod, 1));

  built->reset();
  EXPECT_TRUE(eventually([&] { return gated_.use_count() == 1; }));
  EXPECT_EQ(gated_->sleeps(kDnsRefreshPeriod), 1);
  EXPECT_EQ(gated_->sleeps(kCredentialsRefreshPeriod), 1);
}

TEST_F(ClientTest, AFailedBuildEndsTheRefreshTaskItStarted) {
  auto builder = local_builder();
  // Refused by the HTTP client, after the DNS refresh task started.
  builder.config().user_agent_product = "p\nq";
  auto built = std::move(builder).build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(gated_->spawned(), 1);
  EXPECT_TRUE(eventually([&] { return gated_.use_count() == 1; }));
}

TEST(PlatformAsyncRuntimeTest, UsesTheHeldRuntimeElseTheCallers) {
  auto held = testing::make_test_runtime();
  auto other = testing::make_test_runtime();
  auto holding = std::make_shared<PlatformAsyncRuntime>(held);
  auto floating = std::make_shared<PlatformAsyncRuntime>();

  // Which runtime a task spawned from `caller` lands on.
  auto landed = [](std::shared_ptr<AsyncRuntime> runtime,
                   platform::Runtime& caller) -> platform::Runtime* {
    auto outer = caller.block_on(
        [](std::shared_ptr<AsyncRuntime> runtime) -> asio::awaitable<platform::Runtime*> {
          auto inner = runtime->spawn([]() -> asio::awaitable<void> { co_return; }());
          (void)co_await inner.join();
          auto probe = runtime->platform_runtime();
          co_return probe.get();
        }(std::move(runtime)));
    return outer ? *outer : nullptr;
  };
  EXPECT_EQ(landed(holding, *other), held.get());
  EXPECT_EQ(landed(floating, *other), other.get());

  // A spawned task runs on the runtime that platform_runtime names.
  platform::Runtime* ran_on = nullptr;
  auto task = holding->spawn([](platform::Runtime** out) -> asio::awaitable<void> {
    *out = platform::Runtime::current_shared().get();
    co_return;
  }(&ran_on));
  ASSERT_TRUE(task.join_blocking().has_value());
  EXPECT_EQ(ran_on, held.get());
}

class ClientTlsTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    ClientTest::SetUpTestSuite();
    if (!server_cert_->ok || !client_cert_->ok) return;
    std::filesystem::create_directories(dir_->file("www"));
    testing::write_file(dir_->file("www/hello.txt"), "hello over tls");
    server_ = testing::NginxTlsServer::start(*dir_, *server_cert_, *client_cert_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    ClientTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (!server_cert_->ok) GTEST_SKIP() << "the openssl tool could not make certificates";
    if (server_ == nullptr) GTEST_SKIP() << "nginx is not available";
    ClientTest::SetUp();
  }

  std::string url(std::uint16_t port, const std::string& path) {
    return "https://localhost:" + std::to_string(port) + path;
  }

  static inline testing::NginxTlsServer* server_ = nullptr;
};

TEST_F(ClientTlsTest, TheExtraRootIsTrustedAndHttp2IsNegotiated) {
  struct Case {
    std::string name;
    std::string ca_cert_path;
    bool verify;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"system roots only", "", true, false},
      {"the server's certificate as extra root", server_cert_->der_path, true, true},
      {"another certificate as extra root", client_cert_->der_path, true, false},
      {"verification off", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = local_builder();
    builder.endpoint(url(server_->port(), ""));
    builder.config().ca_cert_path = c.ca_cert_path;
    builder.config().verify_certificates = c.verify;
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto fetched = fetch(*runtime_, **built, url(server_->port(), "/hello.txt"));
    EXPECT_EQ(fetched.has_value(), c.succeeds) << (fetched ? "" : fetched.error().message);
    if (fetched) {
      EXPECT_EQ(fetched->status, 200);
      EXPECT_EQ(fetched->http_version, 20);
      EXPECT_EQ(fetched->body, "hello over tls");
    }
    shutdown(*built);
  }
}

TEST_F(ClientTlsTest, TheClientIdentityIsPresentedWhenBothPathsAreSet) {
  struct Case {
    std::string name;
    std::string key_path;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"certificate and key", client_cert_->key_path, 200, "CN=client-one"},
      // nginx answers 400 to a client that presents no certificate.
      {"no key path", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = local_builder();
    builder.endpoint(url(server_->mutual_port(), ""));
    builder.config().ca_cert_path = server_cert_->der_path;
    builder.config().client_cert_path = client_cert_->cert_and_key_path;
    builder.config().client_key_path = c.key_path;
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto fetched = fetch(*runtime_, **built, url(server_->mutual_port(), "/whoami"));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(fetched->status, c.status);
    EXPECT_NE(fetched->body.find(c.body_part), std::string::npos) << fetched->body;
    shutdown(*built);
  }
}

}  // namespace
}  // namespace yorv_sdk
