// What the client refuses before anything goes out, and the pieces that
// need no server: header checks, client options, localhost names.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_support.h"

namespace platform::http::testing {
namespace {

using namespace std::string_literals;

struct HeaderCase {
  std::string name;
  std::string value;
  bool valid;
};

TEST(HttpHeader, OnlyTokensAndSafeValuesPass) {
  const std::vector<HeaderCase> cases = {
      {"X-Plain", "value", true},
      {"x-meta-!#$%&'*+.^_`|~", "v", true},
      {"X-Empty", "", true},
      {"X-Tab", "a\tb with spaces and \xc3\xa9", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"X:Colon", "v", false},
      {"X-Bad\r\nInjected", "v", false},
      {"X-Quote\"", "v", false},
      {"X-Value", "a\r\nInjected: yes", false},
      {"X-Value", "line\nbreak", false},
      {"X-Value", "carriage\rreturn", false},
      {"X-Value", "nul\0byte"s, false},
      {"X-Value", "start\x01", false},
      {"X-Value", "escape\x1b[31m", false},
      {"X-Value", "unit\x1fseparator", false},
      {"X-Value", "delete\x7f", false},
      {"X-Value", "vertical\vtab", false},
      {"X-Value", "visible ~ and \x80\xff bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_header(c.name, c.value);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().code, Errc::invalid_argument);
      // The message never carries the raw bytes of the refused text.
      EXPECT_EQ(checked.error().message.find_first_of("\r\n\x01\x1b\x1f\x7f\v"),
                std::string::npos);
    }
    Request request("GET", "http://127.0.0.1:1/");
    EXPECT_EQ(request.add_header(c.name, c.value).has_value(), c.valid);
    EXPECT_EQ(request.headers.size(), c.valid ? 1u : 0u);
  }
}

struct RefusedCase {
  std::string name;
  std::string method;
  std::string url;
  std::vector<Header> headers;
  Body body;
};

TEST(HttpRequestChecks, UnsendableRequestsFailBeforeSending) {
  auto bytes = [](std::size_t n) { return Body::bytes(Bytes::copy_from(std::string(n, 'x'))); };
  const std::vector<RefusedCase> cases = {
      {"header name with a line break", "GET", "http://h.test/", {{"X-A\r\nB", "1"}}, {}},
      {"header value with a line break", "GET", "http://h.test/", {{"X-A", "1\r\nX-B: 2"}}, {}},
      {"header value with NUL", "GET", "http://h.test/", {{"X-A", "1\0"s}}, {}},
      {"empty header name", "GET", "http://h.test/", {{"", "1"}}, {}},
      {"not a url", "GET", "not a url", {}, {}},
      {"empty url", "GET", "", {}, {}},
      {"unsupported scheme", "GET", "ftp://h.test/file", {}, {}},
      {"space in host", "GET", "http://exa mple.test/", {}, {}},
      {"line break in url", "GET", "http://h.test/a\r\nX-Injected: 1", {}, {}},
      // What stands before a NUL is a valid address of its own.
      {"NUL in the host", "GET", "http://h.test\0.example/"s, {}, {}},
      {"NUL after the port", "GET", "http://h.test:8080\0.example/"s, {}, {}},
      {"NUL in the path", "GET", "http://h.test/a\0/b"s, {}, {}},
      {"no host", "GET", "http://:8080/path", {}, {}},
      {"port out of range", "GET", "http://h.test:70000/", {}, {}},
      {"method with a space", "GE T", "http://h.test/", {}, {}},
      {"empty method", "", "http://h.test/", {}, {}},
      {"length header against the body",
       "PUT",
       "http://h.test/",
       {{"Content-Length", "5"}},
       bytes(6)},
      {"length header that is no number",
       "PUT",
       "http://h.test/",
       {{"content-length", "12a"}},
       bytes(12)},
      {"length header without a body", "GET", "http://h.test/", {{"Content-Length", "3"}}, {}},
      {"HEAD with a body", "HEAD", "http://h.test/", {}, bytes(1)},
      {"stream without a source", "PUT", "http://h.test/", {}, Body::stream(nullptr)},
  };
  auto runtime = make_test_runtime(2);
  // A resolver that fails the test when reached: nothing may be sent.
  class Unreachable : public Resolver {
   public:
    asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string) override {
      ADD_FAILURE() << "resolver reached";
      co_return std::vector<asio::ip::address>{};
    }
  };
  ClientOptions options;
  options.resolver = std::make_shared<Unreachable>();
  auto client = make_client(runtime, options);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request(c.method, c.url);
    request.headers = c.headers;
    request.body = std::move(c.body);
    auto result = runtime->block_on(client->send(std::move(request)));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, Errc::invalid_argument) << result->error().message;
  }
  EXPECT_EQ(client->active_transfers(), 0u);
}

TEST(HttpClientOptions, UnusableOptionsAreRefused) {
  struct Case {
    std::string name;
    ClientOptions options;
  };
  std::vector<Case> cases(9);
  cases[0].name = "user agent with a line break";
  cases[0].options.user_agent = "agent\r\nX-Injected: 1";
  cases[7].name = "user agent with a control character";
  cases[7].options.user_agent = "agent\x01/1.0";
  cases[8].name = "user agent with a delete";
  cases[8].options.user_agent = "agent/1.0\x7f";
  cases[1].name = "proxy url that does not parse";
  cases[1].options.http_proxy = ProxyOptions{"not a url", "", ""};
  cases[2].name = "proxy of another scheme";
  cases[2].options.https_proxy = ProxyOptions{"socks5://127.0.0.1:1080", "", ""};
  cases[3].name = "root certificate that is not DER";
  cases[3].options.extra_root_der = {0x30, 0x03, 0x01, 0x02};
  cases[4].name = "identity that is not PEM";
  cases[4].options.client_identity_pem = "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
  cases[5].name = "proxy url with a password stays out of the message";
  cases[5].options.http_proxy = ProxyOptions{"http://user:s3cret@exa mple:1", "", ""};
  cases[6].name = "proxy url with a NUL";
  cases[6].options.http_proxy = ProxyOptions{"http://127.0.0.1:3128\0.example"s, "", ""};
  auto runtime = make_test_runtime(2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::create(runtime, c.options);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().code, Errc::invalid_argument);
    EXPECT_EQ(client.error().message.find("s3cret"), std::string::npos);
  }
  EXPECT_FALSE(Client::create(nullptr, {}).has_value());
}

TEST(HttpClientOptions, MultiHandlesFollowWorkersAndTheLimit) {
  struct Case {
    std::size_t workers;
    std::size_t limit;
    std::size_t expected;
  };
  // By default, one multi handle per worker.
  const std::size_t by_default = ClientOptions{}.max_multi_handles;
  for (const Case c : {Case{2, 4, 2}, Case{6, 4, 4}, Case{3, 0, 1}, Case{1, 8, 1},
                       Case{5, by_default, 5}}) {
    auto runtime = make_test_runtime(c.workers);
    ClientOptions options;
    options.max_multi_handles = c.limit;
    auto client = make_client(runtime, options);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->multi_handle_count(), c.expected)
        << c.workers << " workers, limit " << c.limit;
  }
}

TEST(HttpResolver, LocalhostNamesNeverReachTheSystem) {
  struct Case {
    std::string host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"localhost", true},          {"LocalHost", true},    {"bucket.localhost", true},
      {"a.b.LOCALHOST", true},      {"localhost.", true},   {"notlocalhost", false},
      {"localhost.example", false}, {"localhost-x", false}, {"", false},
  };
  auto runtime = make_test_runtime(2);
  auto resolver = system_resolver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_localhost_name(c.host), c.local);
    if (!c.local) continue;
    auto answer = runtime->block_on(resolver->resolve(c.host));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    std::vector<std::string> texts;
    for (const auto& address : **answer) texts.push_back(address.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "::1"}));
  }
  auto literal = runtime->block_on(resolver->resolve("192.0.2.7"));
  ASSERT_TRUE(literal && literal->has_value());
  ASSERT_EQ((*literal)->size(), 1u);
  EXPECT_EQ((**literal)[0].to_string(), "192.0.2.7");
  // Both answers are at hand, without a wait; a name to look up is not.
  auto local_now = resolver->resolve_now("api.localhost");
  ASSERT_TRUE(local_now && local_now->has_value());
  EXPECT_EQ((*local_now)->size(), 2u);
  auto literal_now = resolver->resolve_now("192.0.2.7");
  ASSERT_TRUE(literal_now && literal_now->has_value());
  EXPECT_EQ((**literal_now)[0].to_string(), "192.0.2.7");
  EXPECT_FALSE(resolver->resolve_now("service.example").has_value());
}

}  // namespace
}  // namespace platform::http::testing
