// Where requests go: the resolver hook, proxies, the environment's proxy
// settings (ignored) and connect timeouts.
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "ports.h"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

// Answers from a table and remembers what it was asked.
class TableResolver : public Resolver {
 public:
  void set(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    table_[host] = std::move(addresses);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::chrono::milliseconds delay{0};

  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host) override {
    if (delay.count() > 0) co_await sleep(delay);
    std::vector<std::string> texts;
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(host);
      auto it = table_.find(host);
      if (it != table_.end()) {
        known = true;
        texts = it->second;
      }
    }
    if (!known) co_return make_error(Errc::io, "no such test host");
    std::vector<asio::ip::address> addresses;
    for (const auto& text : texts) addresses.push_back(asio::ip::make_address(text));
    co_return addresses;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> table_;
  std::vector<std::string> asked_;
};

class HttpRoutingTest : public HttpServerTest {
 protected:
  std::string at(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }

  // One multi handle (one DNS cache) and no connection kept: each request
  // connects to the resolver's latest answer.
  std::shared_ptr<Client> one_cache_client(std::shared_ptr<Resolver> resolver) {
    ClientOptions options;
    options.resolver = std::move(resolver);
    options.max_multi_handles = 1;
    options.pool_max_idle_per_host = 0;
    return make_client(runtime_, options);
  }

  // Status and body text of a GET, or the error.
  Result<std::pair<int, std::string>> get(const std::shared_ptr<Client>& client,
                                          const std::string& target) {
    return run([&]() -> asio::awaitable<Result<std::pair<int, std::string>>> {
      auto response = co_await client->send(Request("GET", target));
      if (!response) co_return std::unexpected(response.error());
      auto body = co_await response->read_all(1 << 20);
      if (!body) co_return std::unexpected(body.error());
      co_return std::pair<int, std::string>(response->status(), std::string(body->view()));
    }());
  }
};

TEST_F(HttpRoutingTest, ResolverHookDecidesWhereNamesGo) {
  auto resolver = std::make_shared<TableResolver>();
  resolver->set("named.test", {"127.0.0.1"});
  // Nothing listens on 127.0.0.2 at the server's port: the next address is
  // tried.
  resolver->set("fallback.test", {"127.0.0.2", "127.0.0.1"});
  resolver->set("empty.test", {});
  struct Case {
    std::string host;
    bool reaches_server;
    bool asks_resolver;
  };
  const std::vector<Case> cases = {
      {"named.test", true, true},    {"fallback.test", true, true}, {"127.0.0.1", true, false},
      {"unknown.test", false, true}, {"empty.test", false, true},
  };
  ClientOptions options;
  options.resolver = resolver;
  auto client = make_client(runtime_, options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::size_t asked_before = resolver->asked().size();
    auto answer = get(client, at(c.host, "/bytes/10"));
    EXPECT_EQ(answer.has_value(), c.reaches_server);
    if (!answer) {
      EXPECT_EQ(answer.error().code, Errc::http);
      EXPECT_EQ(answer.error().native_code, 6);  // CURLE_COULDNT_RESOLVE_HOST
      EXPECT_TRUE(is_connect_failure(answer.error()));
      EXPECT_NE(answer.error().message.find(c.host), std::string::npos);
    }
    if (c.host == "unknown.test" && !answer) {
      EXPECT_NE(answer.error().message.find("no such test host"), std::string::npos);
    }
    auto asked = resolver->asked();
    EXPECT_EQ(asked.size() - asked_before, c.asks_resolver ? 1u : 0u);
    if (c.asks_resolver && asked.size() > asked_before) {
      EXPECT_EQ(asked.back(), c.host);
    }
  }
}

TEST_F(HttpRoutingTest, NewAnswersReplaceEarlierOnes) {
  auto resolver = std::make_shared<TableResolver>();
  auto client = one_cache_client(resolver);
  resolver->set("moving.test", {"127.0.0.2"});
  auto refused = get(client, at("moving.test", "/bytes/10"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().native_code, 7);  // CURLE_COULDNT_CONNECT
  resolver->set("moving.test", {"127.0.0.1"});
  EXPECT_TRUE(get(client, at("moving.test", "/bytes/10")).has_value());
  resolver->set("moving.test", {"127.0.0.2"});
  EXPECT_FALSE(get(client, at("moving.test", "/bytes/10")).has_value());
}

// The client hands a name's addresses to curl only when curl's cache lacks
// them: curl must still never look a name up itself. "ours-only.test" is a
// name the system cannot resolve; with no connection kept, every request
// connects anew, so curl needs the address from its cache each time, also
// while the answer changes under requests in flight.
TEST_F(HttpRoutingTest, NamesOnlyTheResolverKnowsStayReachable) {
  auto resolver = std::make_shared<TableResolver>();
  auto client = one_cache_client(resolver);
  const std::string target = at("ours-only.test", "/bytes/10");

  // Codes of `count` GETs sent `in_flight` at a time: 0 for an answer,
  // curl's error code otherwise.
  auto codes = [&](int count, int in_flight) {
    std::vector<int> out;
    for (int sent = 0; sent < count; sent += in_flight) {
      std::vector<JoinHandle<int>> handles;
      for (int i = 0; i < in_flight && sent + i < count; ++i) {
        handles.push_back(runtime_->spawn(
            [](std::shared_ptr<Client> c, std::string url) -> asio::awaitable<int> {
              auto response = co_await c->send(Request("GET", url));
              if (!response) co_return response.error().native_code;
              auto body = co_await response->read_all(1 << 20);
              co_return body && body->size() == 10 ? 0 : -1;
            }(client, target)));
      }
      for (auto& handle : handles) {
        auto code = handle.join_blocking();
        out.push_back(code ? *code : -2);
      }
    }
    return out;
  };
  auto all = [](int count, int code) {
    return std::vector<int>(static_cast<std::size_t>(count), code);
  };

  struct Step {
    const char* address;
    int in_flight;
    int expected;  // 0, or CURLE_COULDNT_CONNECT (7) where nothing listens
  };
  const std::vector<Step> steps = {
      {"127.0.0.1", 1, 0}, {"127.0.0.1", 8, 0}, {"127.0.0.2", 1, 7}, {"127.0.0.1", 8, 0},
      {"127.0.0.2", 8, 7}, {"127.0.0.1", 1, 0}, {"127.0.0.1", 8, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.address) + " x" + std::to_string(step.in_flight));
    resolver->set("ours-only.test", {step.address});
    const std::size_t asked_before = resolver->asked().size();
    EXPECT_EQ(codes(24, step.in_flight), all(24, step.expected));
    // Every request still asks the client's resolver.
    EXPECT_EQ(resolver->asked().size() - asked_before, 24u);
  }
}

TEST_F(HttpRoutingTest, DefaultResolverReachesLocalhostNames) {
  auto client = make_client(runtime_);
  for (std::string host : {"localhost", "bucket.localhost", "Deep.Bucket.LocalHost"}) {
    SCOPED_TRACE(host);
    auto answer = get(client, at(host, "/status/200"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->second, "status 200");
  }
}

TEST_F(HttpRoutingTest, SlowResolutionCountsAgainstTheConnectTimeout) {
  auto resolver = std::make_shared<TableResolver>();
  resolver->set("slow.test", {"127.0.0.1"});
  resolver->delay = 3000ms;
  ClientOptions options;
  options.resolver = resolver;
  options.connect_timeout = 150ms;
  auto client = make_client(runtime_, options);
  auto answer = get(client, at("slow.test", "/bytes/1"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, Errc::timed_out);
  EXPECT_TRUE(is_timeout(answer.error()));
  EXPECT_TRUE(is_connect_failure(answer.error()));
}

TEST_F(HttpRoutingTest, UnansweredConnectTimesOut) {
  // A listener whose backlog is full drops further connection attempts.
  auto listener = yorv_test::LoopbackPort::listening(0);
  ASSERT_TRUE(listener) << listener.error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  ClientOptions options;
  options.connect_timeout = 300ms;
  auto client = make_client(runtime_, options);
  auto answer = get(client, "http://127.0.0.1:" + std::to_string(listener->port()) + "/");
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, Errc::timed_out) << answer.error().message;
  EXPECT_TRUE(is_connect_failure(answer.error())) << answer.error().message;
}

TEST_F(HttpRoutingTest, ProxyCarriesRequestsAndCredentials) {
  struct Case {
    std::string name;
    std::string proxy_url;
    std::string username;
    std::string password;
    std::string authorization;
  };
  std::string proxy_port = std::to_string(port());
  const std::vector<Case> cases = {
      {"credentials in the options", "http://proxy.localhost:" + proxy_port, "alice", "s3cr:et",
       "Basic YWxpY2U6czNjcjpldA=="},
      {"credentials in the url", "http://bob:pw@proxy.localhost:" + proxy_port, "", "",
       "Basic Ym9iOnB3"},
      {"no credentials", "http://proxy.localhost:" + proxy_port, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<TableResolver>();
    resolver->set("proxy.localhost", {"127.0.0.1"});
    ClientOptions options;
    options.resolver = resolver;
    options.http_proxy = ProxyOptions{c.proxy_url, c.username, c.password};
    auto client = make_client(runtime_, options);
    auto answer = get(client, "http://unresolvable.invalid/some/path?q=1");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    auto json = boost::json::parse(answer->second).as_object();
    EXPECT_EQ(json.at("target").as_string(), "http://unresolvable.invalid/some/path?q=1");
    EXPECT_EQ(json.at("proxy_authorization").as_string(), c.authorization);
    // The proxy's name is ours to resolve; the server's is the proxy's.
    EXPECT_EQ(resolver->asked(), std::vector<std::string>{"proxy.localhost"});
  }
}

// The request target is sent as the caller wrote it: object names may
// hold "." and ".." segments and encoded characters. One multi handle, so
// its pooled easy handles carry one request after another.
TEST_F(HttpRoutingTest, RequestTargetsGoAsGiven) {
  ClientOptions options;
  options.http_proxy = ProxyOptions{"http://127.0.0.1:" + std::to_string(port()), "", ""};
  options.max_multi_handles = 1;
  auto client = make_client(runtime_, options);
  for (std::string target : {
           "http://bucket.invalid/a/./b/../c",
           "http://bucket.invalid/..",
           "http://bucket.invalid/key/.",
           "http://bucket.invalid/k%2Fey%20x%25?list-type=2&prefix=a%2Fb",
           "http://bucket.invalid/plain",
       }) {
    SCOPED_TRACE(target);
    auto answer = get(client, target);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    auto json = boost::json::parse(answer->second);
    EXPECT_EQ(std::string_view(json.at("target").as_string()), target);
  }
}

TEST_F(HttpRoutingTest, ProxyIsChosenByTheDestinationScheme) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  ClientOptions options;
  options.https_proxy =
      ProxyOptions{"http://127.0.0.1:" + std::to_string(closed->port()), "", ""};
  auto client = make_client(runtime_, options);
  // An http destination does not use the https proxy (which would refuse).
  auto answer = get(client, url("/status/200"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->second, "status 200");
}

TEST_F(HttpRoutingTest, EnvironmentProxySettingsAreIgnored) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  std::string dead = "http://127.0.0.1:" + std::to_string(closed->port());
  const std::vector<std::string> names = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  for (const auto& name : names) ::setenv(name.c_str(), dead.c_str(), 1);
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);

  auto direct = make_client(runtime_);
  auto direct_answer = get(direct, url("/status/200"));
  ClientOptions options;
  options.http_proxy = ProxyOptions{"http://127.0.0.1:" + std::to_string(port()), "", ""};
  auto proxied = make_client(runtime_, options);
  auto proxied_answer = get(proxied, "http://unresolvable.invalid/x");

  for (const auto& name : names) ::unsetenv(name.c_str());
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(direct_answer.has_value()) << direct_answer.error().message;
  EXPECT_EQ(direct_answer->second, "status 200");
  ASSERT_TRUE(proxied_answer.has_value()) << proxied_answer.error().message;
  EXPECT_NE(proxied_answer->second.find("unresolvable.invalid"), std::string::npos);
}

}  // namespace
}  // namespace platform::http::testing
