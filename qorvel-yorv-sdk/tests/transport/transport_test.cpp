/*
 * Covers the way from a config to the address a request reaches. The first tests call the pure
 * steps directly: HTTP options, URL building, address parsing, the choice of resolver and shuffled
 * name resolution. The fixture then builds real clients that find the emulator's faces through its
 * agent, sends HEAD requests and reads back which ports were hit. Time there is a ManualClock, so
 * refreshes fall due when a test advances it. Cases that drop an address send many requests, since
 * removal takes several failures in a row on the same address.
 */
#include "qorvel_yorv_sdk/transport/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/log/test_capture.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "qorvel_yorv_sdk/transport/dns.h"
#include "qorvel_yorv_sdk/vexo/vexo_task.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::run;

TEST(TransportTest, HttpClientSettings) {
  ConfigHolder config;
  config.verify_tls = false;
  config.user_agent = "ua/1";
  platform::http::ClientOptions options = http_client_options(config);
  EXPECT_EQ(options.pool_idle_timeout, std::chrono::seconds(60)) << "60000 ms, not 60000 s";
  // The limits are compared with the config's own fields, so a changed default does not break the
  // test; only the mapping is checked.
  EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(config.connection_timeout));
  EXPECT_EQ(options.request_timeout, std::chrono::milliseconds(config.request_timeout));
  EXPECT_EQ(options.pool_max_idle_per_host, config.max_connections);
  EXPECT_EQ(options.user_agent, "ua/1");
  // The meaning is inverted on the way: verify_tls false has to arrive as accept_invalid_certs
  // true.
  EXPECT_TRUE(options.accept_invalid_certs);
  EXPECT_EQ(options.resolver, ShuffledDnsResolver::shared());
  // 1500 ms is one and a half seconds and becomes 2, so a short idle time is not cut down to less
  // than was asked for.
  config.idle_connection_time = 1500;
  EXPECT_EQ(http_client_options(config).pool_idle_timeout, std::chrono::seconds(2))
      << "taken up to whole seconds";
}

TEST(TransportTest, UrlForms) {
  struct Case {
    std::string_view host, key, expected;
  };
  // For an IP address the bucket goes into the path, for a domain name it goes in front of the
  // host. An empty key adds no trailing slash. Dot segments are kept as they are, while a question
  // mark, hash or percent sign in a key is escaped so that it cannot end the path.
  const Case cases[] = {
      {"127.0.0.1:9000", "a b/c", "http://127.0.0.1:9000/bkt/a%20b/c"},
      {"127.0.0.1:9000", "", "http://127.0.0.1:9000/bkt"},
      {"127.0.0.1:9000", "../other/x", "http://127.0.0.1:9000/bkt/../other/x"},
      {"127.0.0.1:9000", "a?b#c%41", "http://127.0.0.1:9000/bkt/a%3Fb%23c%2541"},
      {"north-1.yorvstorage.com", "k", "http://bkt.north-1.yorvstorage.com/k"},
      {"north-1.yorvstorage.com", "", "http://bkt.north-1.yorvstorage.com"},
      {"[::1]:80", "k", "http://[::1]:80/bkt/k"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_url_from_endpoint("http", c.host, "bkt", c.key), c.expected);
}

TEST(TransportTest, StaticAddressLists) {
  // Only complete entries survive. The address without a port is dropped, and so is the last one,
  // because entries are not trimmed and it starts with a space.
  const auto addrs = parse_socket_addr_list("10.0.0.1:80;;nonsense;[::1]:8080;10.0.0.2; 10.0.0.3:1");
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(socket_addr_text(addrs[0]), "10.0.0.1:80");
  EXPECT_EQ(socket_addr_text(addrs[1]), "[::1]:8080");
  EXPECT_TRUE(parse_socket_addr_list("nothing;here").empty());
}

TEST(TransportTest, ResolverChoice) {
  ConfigHolder config;
  config.service_name = "svc";
  config.idc = "dc1";
  // An empty cluster has to end up as an absent one, which is checked below.
  config.cluster = "";
  auto lookup = build_resolver(false, config, "bkt", {}, testing::test_runtime());
  ASSERT_TRUE(lookup);
  const auto& discovery = std::get<ServiceResolver::Discovery>(lookup->source);
  // The lookup name is the service name and the idc joined by ".service.".
  EXPECT_EQ(discovery.service_name, "svc.service.dc1");
  EXPECT_EQ(discovery.idc, "dc1");
  EXPECT_FALSE(discovery.cluster);

  auto vexo = build_resolver(true, config, "bkt", {}, testing::test_runtime());
  ASSERT_TRUE(vexo);
  // The naming task keeps the bare service name, without the suffix that plain discovery adds.
  EXPECT_EQ(std::get<ServiceResolver::Vexo>(vexo->source).task->default_service_name(), "svc");
  // A bucket that would change the naming request is refused first.
  auto refused = build_resolver(true, config, "a/../b", {}, testing::test_runtime());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid bucket name, the character set is illegal");
}

TEST(TransportTest, ShuffledResolution) {
  auto literal = resolve_and_shuffle("10.1.2.3");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, (std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("10.1.2.3")}));
  std::vector<boost::asio::ip::address> mixed = {
      boost::asio::ip::make_address("::1"), boost::asio::ip::make_address("10.0.0.1"),
      boost::asio::ip::make_address("::2"), boost::asio::ip::make_address("10.0.0.2")};
  shuffle_by_family(mixed);
  // The families end up grouped, with IPv6 first as in the input. The order inside a family is not
  // checked, because shuffling may change it.
  EXPECT_TRUE(mixed[0].is_v6() && mixed[1].is_v6() && mixed[2].is_v4() && mixed[3].is_v4());
  // The .invalid domain is reserved and must not resolve, so this tests a failed lookup without
  // depending on a real host.
  EXPECT_FALSE(resolve_and_shuffle("no-such-host.invalid"));
}

// Clients that discover the emulator's faces through its agent.
class DiscoveredTransportTest : public ::testing::Test {
 protected:
  // One emulator with three faces serves the whole suite. Its state therefore carries over between
  // tests unless SetUp clears it.
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(3); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    // The reset has to come before the bucket and object are created. A failed assertion here also
    // keeps the test body from running.
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->create_bucket("bkt"));
    ASSERT_TRUE(emulator_->process().put_object("bkt", "k", "data"));
    clock_ = std::make_shared<ManualClock>();
  }
  // The same clock goes to the agent context and to the client's discovery options, so one
  // advance() moves time for both.
  testing::TestClient discovered(bool use_vexo) {
    ConfigHolder config;
    config.service_name = "svc";
    config.use_vexo = use_vexo;
    DiscoveryOptions options;
    options.discovery = std::make_shared<qorvel_sd::CachedClient>(testing::emulator_agent(*emulator_, clock_));
    options.clock = clock_;
    return testing::make_client(*emulator_, "bkt", config, options);
  }
  // Blocks until the request and its retries are finished. The recording runtime does not sleep,
  // so retries cost no back-off time.
  Result<HeadObjectOutput> head(const YorvClientImpl& client) {
    HeadObjectInput input;
    input.key = "k";
    return run(head_object(client, input));
  }

  static yorv_test::InhouseEmulator* emulator_;
  std::shared_ptr<ManualClock> clock_;
};

yorv_test::InhouseEmulator* DiscoveredTransportTest::emulator_ = nullptr;

TEST_F(DiscoveredTransportTest, RequestsSpreadByWeight) {
  const auto& faces = emulator_->faces();
  // The third face has weight 0. Forty requests give both weighted faces ample chance to appear,
  // so the test can demand exactly these two.
  ASSERT_TRUE(emulator_->register_service("svc", faces, {"100", "100", "0"}));
  auto made = discovered(false);
  // make_client reports a failed build but still returns, with a null client, so it must be
  // checked before use.
  ASSERT_TRUE(made.client);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(head(*made.client)) << i;
  const auto ports = emulator_->inhouse_ports();
  const std::set<std::uint16_t> used(ports.begin(), ports.end());
  EXPECT_EQ(used, (std::set<std::uint16_t>{faces[0], faces[1]})) << "weight 0 gets nothing";
}

TEST_F(DiscoveredTransportTest, ThroughTheNamingService) {
  // The configured name svc is not registered here. A request arriving at the third face therefore
  // shows that the name came from the naming service.
  ASSERT_TRUE(emulator_->register_service("svc.chosen", {emulator_->faces()[2]}));
  ASSERT_TRUE(emulator_->set_naming("bkt", "svc.chosen"));
  auto made = discovered(true);
  ASSERT_TRUE(made.client);
  ASSERT_TRUE(head(*made.client));
  EXPECT_EQ(emulator_->inhouse_ports(), (std::vector<std::uint16_t>{emulator_->faces()[2]}));
}

TEST_F(DiscoveredTransportTest, AnAddressTakenAwayAndBroughtBack) {
  const auto& faces = emulator_->faces();
  ASSERT_TRUE(emulator_->register_service("svc", {faces[0], faces[1]}));
  auto made = discovered(false);
  ASSERT_TRUE(made.client);
  // The face goes down only after the client is built, so its address is already in the list and
  // has to be removed by failures.
  ASSERT_TRUE(emulator_->set_face(faces[0], false));
  // Refused connections are retried elsewhere; after three in a row the
  // address leaves the list.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(head(*made.client)) << i;
  const auto manager = made.client->transport().addr_manager();
  // The address moves from the allocator to the failed list: of two, one is now in each.
  EXPECT_EQ(manager->failed().size(), 1u);
  EXPECT_EQ(manager->allocator().get_addr_list().size(), 1u);
  // Discovery still reports it: it comes back at the next refresh once the
  // face answers again.
  ASSERT_TRUE(emulator_->set_face(faces[0], true));
  clock_->advance(61s);
  // Dropping the earlier records makes the ports below show only what happened after the refresh.
  ASSERT_TRUE(emulator_->clear_inhouse_requests());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(head(*made.client)) << i;
  const auto ports = emulator_->inhouse_ports();
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()),
            (std::set<std::uint16_t>{faces[0], faces[1]}));
}

TEST_F(DiscoveredTransportTest, ServerErrorsCountAgainstTheAddress) {
  const auto& faces = emulator_->faces();
  ASSERT_TRUE(emulator_->register_service("svc", {faces[0], faces[1]}));
  auto made = discovered(false);
  ASSERT_TRUE(made.client);
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"status": 503, "times": null})", faces[0]));
  // The calls still succeed, because a 503 leads to another attempt that can go to the healthy
  // face.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(head(*made.client)) << i;
  // A 503 is an answer, not a broken connection, and yet it removes the address in the same way.
  EXPECT_EQ(made.client->transport().addr_manager()->failed(),
            (std::vector<SocketAddr>{*parse_socket_addr(emulator_->face_address(0))}));
}

TEST_F(DiscoveredTransportTest, AnAddressNothingCanBeSentToLeavesTheList) {
  // The agent lists port 0 beside a good address: attempts on it fail
  // before anything is sent, go on to the other address, and after three
  // in a row it is out of the list.
  const auto& faces = emulator_->faces();
  ASSERT_TRUE(emulator_->register_service("svc", {faces[0], 0}));
  auto made = discovered(false);
  ASSERT_TRUE(made.client);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(head(*made.client)) << i;
  const auto manager = made.client->transport().addr_manager();
  EXPECT_EQ(manager->failed(), (std::vector<SocketAddr>{*parse_socket_addr("127.0.0.1:0")}));
  const auto listed = manager->allocator().get_addr_list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].addr.port(), faces[0]);
}

TEST_F(DiscoveredTransportTest, AFailedRefreshKeepsTheListAndTriesAgain) {
  // Created before the client, so it is in place when the request below logs the warning. The
  // filter lets through this one target from warn upwards.
  platform::log::LogCapture capture("qorvel_yorv_sdk::address::manager=warn");
  const auto& faces = emulator_->faces();
  ASSERT_TRUE(emulator_->register_service("svc", {faces[0]}));
  auto made = discovered(false);
  ASSERT_TRUE(made.client);
  const auto manager = made.client->transport().addr_manager();
  // Discovery now answers nothing: the refresh fails, the request goes to
  // the address it had, and the next one tries to refresh again.
  ASSERT_TRUE(emulator_->register_service("svc", {}));
  clock_->advance(16s);
  ASSERT_TRUE(head(*made.client));
  EXPECT_TRUE(capture.contains("Failed to refresh addresses: message: No addresses available after refresh"));
  // A failed refresh must not count as done, or the old list would stay in use for another full
  // interval.
  EXPECT_TRUE(manager->should_refresh());
  EXPECT_EQ(emulator_->inhouse_ports(), (std::vector<std::uint16_t>{faces[0]}));
  // Once discovery answers again, the next request takes the new list.
  ASSERT_TRUE(emulator_->register_service("svc", {faces[1]}));
  // The refresh is already due; the step also moves time for the agent context, which shares this
  // clock.
  clock_->advance(16s);
  ASSERT_TRUE(emulator_->clear_inhouse_requests());
  ASSERT_TRUE(head(*made.client));
  EXPECT_FALSE(manager->should_refresh());
  EXPECT_EQ(emulator_->inhouse_ports(), (std::vector<std::uint16_t>{faces[1]}));
}

TEST_F(DiscoveredTransportTest, StaticAddressesFromTheEnvironment) {
  ::setenv("TEST_YORVAPI_ADDR", (emulator_->face_address(1) + ";junk").c_str(), 1);
  // The variable has to be set only while the client is built. It is removed before the first
  // assertion, so a failing test cannot leave it behind for later ones.
  auto made = discovered(false);
  ::unsetenv("TEST_YORVAPI_ADDR");
  ASSERT_TRUE(made.client);
  ASSERT_TRUE(head(*made.client));
  EXPECT_EQ(emulator_->inhouse_ports(), (std::vector<std::uint16_t>{emulator_->faces()[1]}));
  // With a static list the agent is not asked at all, although a service name is configured. The
  // junk entry is dropped without failing the build.
  EXPECT_EQ(emulator_->agent_request_count(), 0);
}

TEST_F(DiscoveredTransportTest, NoAddressesNoClient) {
  // The builder is used directly because make_client would record the expected build failure as a
  // test failure.
  YorvClientBuilder builder;
  ConfigHolder config;
  config.service_name = "unknown";
  DiscoveryOptions options;
  options.discovery = std::make_shared<qorvel_sd::CachedClient>(testing::emulator_agent(*emulator_, clock_));
  builder.bucket("bkt").config(config).discovery(options).runtime(std::make_shared<testing::RecordingRuntime>());
  auto built = run(builder.build());
  ASSERT_FALSE(built);
  // The text of the inner error is appended to the outer message, so both wordings are fixed here.
  EXPECT_EQ(built.error().message(), "Failed to create address manager: message: No addresses available");
}

}  // namespace
}  // namespace qorvel_yorv_sdk
