// Exchanges with a live server: bodies both ways, heads, statuses,
// redirects, failures and timeouts.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "http/test_support.h"
#include "platform/text/utf8.h"
#include "answer_once_then_refuse.h"
#include "ports.h"
#include "surplus_answers.h"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public HttpServerTest {
 protected:
  // The port of the server's expect peer; 0 when it cannot tell.
  std::int64_t expect_peer_port(const std::shared_ptr<Client>& client) {
    return run([&]() -> asio::awaitable<std::int64_t> {
      auto response = co_await client->send(Request("GET", url("/expect-peer")));
      if (!response) co_return 0;
      auto body = co_await response->read_all(4096);
      if (!body) co_return 0;
      co_return boost::json::parse(body->view()).at("port").as_int64();
    }());
  }

  // Requests that reached the server's /drop/{name} ("drops") or its
  // expect peer ("expects"); -1 when it cannot tell.
  std::int64_t arrivals(const std::shared_ptr<Client>& client, const std::string& counter,
                        const std::string& name) {
    return run([&]() -> asio::awaitable<std::int64_t> {
      auto response = co_await client->send(Request("GET", url("/counters")));
      if (!response) co_return -1;
      auto body = co_await response->read_all(4096);
      if (!body) co_return -1;
      const boost::json::value counters = boost::json::parse(body->view());
      const auto* count = counters.at(counter).as_object().if_contains(name);
      co_return count == nullptr ? 0 : count->as_int64();
    }());
  }
};

struct GetCase {
  std::string name;
  std::size_t size;
  bool chunked;
};

TEST_F(HttpClientTest, GetStreamsTheBodyIntact) {
  const std::vector<GetCase> cases = {
      {"declared length", 9 * 1024 * 1024 + 13, false},
      {"chunked", 6 * 1024 * 1024 + 7, true},
      {"empty", 0, false},
  };
  ClientOptions options;
  options.receive_buffer_size = 256 * 1024;
  auto client = make_client(runtime_, options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/bytes/" + std::to_string(c.size) + (c.chunked ? "?chunked=1" : "");
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(Request("GET", url(path)));
      EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
      if (!response) co_return;
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ(response->http_version(), 11);
      EXPECT_EQ(response->remote_ip(), "127.0.0.1");
      EXPECT_EQ(response->remote_port(), port());
      if (c.chunked) {
        EXPECT_FALSE(response->content_length().has_value());
      } else {
        EXPECT_EQ(response->content_length(), std::optional<std::uint64_t>(c.size));
      }
      std::size_t largest = 0;
      auto body = co_await collect(*response, &largest);
      EXPECT_EQ(body.size(), c.size);
      EXPECT_EQ(pattern_mismatch(body, 0), -1);
      EXPECT_LE(largest, 256u * 1024u);
      // The end is sticky.
      auto after = co_await response->body().next();
      EXPECT_TRUE(after.has_value() && !after->has_value());
    }());
  }
}

TEST_F(HttpClientTest, HeadGivesTheDeclaredLengthAndNoBody) {
  auto client = make_client(runtime_);
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(Request("HEAD", url("/bytes/123456")));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), std::optional<std::uint64_t>(123456));
    auto chunk = co_await response->body().next();
    EXPECT_TRUE(chunk.has_value() && !chunk->has_value());
  }());
}

TEST_F(HttpClientTest, StatusesAreAnswersNotErrors) {
  auto client = make_client(runtime_);
  for (int status : {200, 201, 204, 301, 400, 403, 404, 409, 500, 503}) {
    SCOPED_TRACE(status);
    run([&]() -> asio::awaitable<void> {
      auto response =
          co_await client->send(Request("GET", url("/status/" + std::to_string(status))));
      EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
      if (!response) co_return;
      EXPECT_EQ(response->status(), status);
      auto body = co_await collect(*response);
      EXPECT_EQ(text_of(body), status == 204 ? "" : "status " + std::to_string(status));
    }());
  }
}

TEST_F(HttpClientTest, HeadersKeepTheirOrderCaseAndRepeats) {
  auto client = make_client(runtime_);
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(Request("GET", url("/headers")));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    std::vector<std::string> multi;
    bool saw_empty = false;
    for (const auto& header : response->headers()) {
      if (header.name == "X-Multi") multi.push_back(header.value);
      if (header.name == "X-Empty") saw_empty = header.value.empty();
    }
    EXPECT_EQ(multi, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(saw_empty);
    EXPECT_EQ(response->header("X-MIXED-case"), std::optional<std::string_view>("Value"));
    bool name_as_sent = false;
    for (const auto& header : response->headers()) name_as_sent |= header.name == "x-mixed-CASE";
    EXPECT_TRUE(name_as_sent);
    EXPECT_EQ(response->header("x-multi"), std::optional<std::string_view>("one"));
    EXPECT_FALSE(response->header("x-absent").has_value());
  }());
}

struct UploadCase {
  std::string name;
  std::string method;
  std::size_t size;
  enum Kind { bytes, stream_unknown, stream_known, stream_with_header } kind;
  bool slow_source = false;
};

TEST_F(HttpClientTest, UploadsArriveExactlyWithoutExpect) {
  const std::vector<UploadCase> cases = {
      {"bytes", "PUT", 3 * 1024 * 1024 + 5, UploadCase::bytes},
      {"empty bytes", "PUT", 0, UploadCase::bytes},
      {"bytes that fit curl's default upload buffer", "PUT", 65536, UploadCase::bytes},
      {"short stream of known length", "PUT", 40000, UploadCase::stream_known},
      {"post bytes", "POST", 70000, UploadCase::bytes},
      {"stream of unknown length", "PUT", 5 * 1024 * 1024 + 3, UploadCase::stream_unknown},
      {"slow stream of unknown length", "PUT", 300000, UploadCase::stream_unknown, true},
      {"stream of known length", "PUT", 4 * 1024 * 1024 + 1, UploadCase::stream_known},
      {"slow stream of known length", "POST", 200000, UploadCase::stream_known, true},
      {"stream sized by its header", "PUT", 100000, UploadCase::stream_with_header},
  };
  ClientOptions options;
  options.user_agent = "yorv-test/1.0";
  auto client = make_client(runtime_, options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = pattern_bytes(17, c.size);
    Request request(c.method, url("/echo"));
    if (c.kind == UploadCase::bytes) {
      request.body = Body::bytes(Bytes::copy_from(std::span(data.data(), data.size())));
    } else {
      auto source = std::make_shared<ChunkSource>(
          ChunkSource::split(data, {65536, 1, 300000, 4096, 1 << 20}), c.slow_source);
      std::optional<std::uint64_t> length;
      if (c.kind == UploadCase::stream_known) length = c.size;
      if (c.kind == UploadCase::stream_with_header) {
        ASSERT_TRUE(request.add_header("Content-Length", std::to_string(c.size)));
      }
      request.body = Body::stream(source, length);
    }
    bool chunked = c.kind == UploadCase::stream_unknown;
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
      if (!response) co_return;
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ(response->header("x-received-method"), std::optional<std::string_view>(c.method));
      EXPECT_EQ(response->header("x-received-length"),
                std::optional<std::string_view>(std::to_string(c.size)));
      EXPECT_EQ(response->header("x-received-expect"), std::optional<std::string_view>("-"));
      EXPECT_EQ(response->header("x-received-transfer-encoding"),
                std::optional<std::string_view>(chunked ? "chunked" : "-"));
      EXPECT_EQ(response->header("x-received-content-length"),
                std::optional<std::string_view>(chunked ? "-" : std::to_string(c.size)));
      EXPECT_EQ(response->header("x-received-user-agent"),
                std::optional<std::string_view>("yorv-test/1.0"));
      auto echoed = co_await collect(*response);
      EXPECT_TRUE(echoed == data);
    }());
  }
}

// A source that asks to see what is sent, and keeps it.
class WatchingSource : public ChunkSource {
 public:
  WatchingSource(std::vector<std::vector<std::uint8_t>> chunks, bool watches)
      : ChunkSource(std::move(chunks)), watches_(watches) {}
  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    asked_before_first_chunk_ = asked_before_first_chunk_ || watch_asked_;
    ++pulls_;
    return ChunkSource::next();
  }
  bool watch_sent() override {
    watch_asked_ = pulls_ == 0;
    return watches_;
  }
  void sent(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    seen_.insert(seen_.end(), bytes.begin(), bytes.end());
    ++calls_;
  }
  std::vector<std::uint8_t> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool asked_before_first_chunk() const { return asked_before_first_chunk_; }

 private:
  const bool watches_;
  bool watch_asked_ = false;
  bool asked_before_first_chunk_ = false;
  int pulls_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> seen_;
  std::size_t calls_ = 0;
};

// Chunks of odd sizes, larger and smaller than curl's upload buffer, are
// copied out slice by slice: a watching source sees exactly the bytes the
// server got, once each and in order.
TEST_F(HttpClientTest, WatchingSourceSeesEveryByteSentOnceInOrder) {
  struct Case {
    std::string name;
    std::size_t size;
    bool known_length;
    bool watches;
  };
  const std::vector<Case> cases = {
      {"known length", 3 * 1024 * 1024 + 7, true, true},
      {"unknown length", 2 * 1024 * 1024 + 11, false, true},
      {"one byte", 1, true, true},
      {"declined", 1024 * 1024 + 3, true, false},
  };
  auto client = make_client(runtime_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = pattern_bytes(5, c.size);
    auto source = std::make_shared<WatchingSource>(
        ChunkSource::split(data, {1, 700001, 65537, 1500000, 3}), c.watches);
    Request request("PUT", url("/echo"));
    std::optional<std::uint64_t> length;
    if (c.known_length) length = c.size;
    request.body = Body::stream(source, length);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
      if (!response) co_return;
      EXPECT_EQ(response->status(), 200);
      EXPECT_TRUE(co_await collect(*response) == data);
    }());
    EXPECT_TRUE(source->asked_before_first_chunk());
    if (c.watches) {
      EXPECT_TRUE(source->seen() == data);
    } else {
      EXPECT_EQ(source->calls(), 0u);
    }
  }
}

// A body that runs past its declared length fails the request, and what a
// watching source saw never passes that length.
TEST_F(HttpClientTest, WatchingSourceSeesNothingPastTheDeclaredLength) {
  auto client = make_client(runtime_);
  auto data = pattern_bytes(9, 300000);
  auto source = std::make_shared<WatchingSource>(ChunkSource::split(data, {100000}), true);
  Request request("PUT", url("/echo"));
  request.body = Body::stream(source, 150000);
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(std::move(request));
    EXPECT_FALSE(response.has_value());
  }());
  const auto seen = source->seen();
  EXPECT_LE(seen.size(), 150000u);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), data.begin()));
}

TEST_F(HttpClientTest, CallerHeadersWinOverDefaults) {
  auto client = make_client(runtime_);
  auto data = pattern_bytes(0, 100000);
  Request request("PUT", url("/echo"));
  ASSERT_TRUE(request.add_header("Expect", "100-continue"));
  ASSERT_TRUE(request.add_header("User-Agent", "caller-agent"));
  request.body = Body::bytes(Bytes::copy_from(std::span(data.data(), data.size())));
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(std::move(request));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    EXPECT_EQ(response->header("x-received-expect"),
              std::optional<std::string_view>("100-continue"));
    EXPECT_EQ(response->header("x-received-user-agent"),
              std::optional<std::string_view>("caller-agent"));
    EXPECT_EQ(response->header("x-received-accept"), std::optional<std::string_view>("*/*"));
    EXPECT_TRUE(co_await collect(*response) == data);
  }());
}

// A header given with blanks alone is sent with an empty value, as an empty
// one is: it must neither vanish nor let curl's default take its place.
TEST_F(HttpClientTest, BlankCallerHeadersArriveEmpty) {
  auto client = make_client(runtime_);
  for (const std::string blank : {"", " ", "\t", "  \t "}) {
    SCOPED_TRACE("value \"" + blank + "\"");
    Request request("PUT", url("/echo"));
    ASSERT_TRUE(request.add_header("User-Agent", blank));
    ASSERT_TRUE(request.add_header("Accept", blank));
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return;
      EXPECT_EQ(response->header("x-received-user-agent"), std::optional<std::string_view>(""));
      EXPECT_EQ(response->header("x-received-accept"), std::optional<std::string_view>(""));
      co_await collect(*response);
    }());
  }
}

// A server may refuse "Expect: 100-continue" with 417 before the body is
// sent; curl then sends the request once more on its own, and the caller
// must see one answer whole: the last.
TEST_F(HttpClientTest, RefusedExpectationIsAnsweredByTheRequestSentAgain) {
  auto client = make_client(runtime_);
  const auto peer = expect_peer_port(client);
  ASSERT_NE(peer, 0);
  const auto data = pattern_bytes(0, 100000);
  struct Case {
    std::string name;
    bool always_refused;
    int status;
    std::optional<std::string_view> answer;
    std::string body;
  };
  for (const Case& c : {Case{"once", false, 201, "accepted", "accepted"},
                        Case{"always", true, 417, std::nullopt, "expectation failed"}}) {
    SCOPED_TRACE(c.name);
    Request request("PUT", "http://127.0.0.1:" + std::to_string(peer) + "/" + c.name +
                               (c.always_refused ? "?always=1" : ""));
    ASSERT_TRUE(request.add_header("Expect", "100-continue"));
    request.body = Body::bytes(Bytes::copy_from(std::span(data.data(), data.size())));
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
      if (!response) co_return;
      EXPECT_EQ(response->status(), c.status);
      EXPECT_EQ(response->header("x-answer"), c.answer);
      if (c.answer) {
        EXPECT_EQ(response->header("x-received-length"), std::optional<std::string_view>("100000"));
      }
      EXPECT_EQ(text_of(co_await collect(*response)), c.body);
    }());
    // Refused, sent once more, and no more.
    EXPECT_EQ(arrivals(client, "expects", c.name), 2);
  }
}

struct SourceFailureCase {
  std::string name;
  std::size_t produced;
  std::optional<std::uint64_t> declared;
  std::optional<Error> failure;
  Errc code;
  std::string message_part;
};

TEST_F(HttpClientTest, BodySourceFailuresBecomeTheRequestError) {
  const std::vector<SourceFailureCase> cases = {
      {"source error", 200000, std::nullopt, Error{Errc::io, "disk on fire", 5}, Errc::io,
       "disk on fire"},
      {"source error with a length", 1000, 5000, Error{Errc::parse, "bad chunk"}, Errc::parse,
       "bad chunk"},
      {"ends short of its length", 60, 100, std::nullopt, Errc::io, "after 60 of 100"},
      {"runs past its length", 300, 100, std::nullopt, Errc::io, "longer than its declared"},
  };
  auto client = make_client(runtime_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = pattern_bytes(0, c.produced);
    Request request("PUT", url("/echo"));
    request.body = Body::stream(
        std::make_shared<ChunkSource>(ChunkSource::split(data, {40, 70000}), false, c.failure),
        c.declared);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      EXPECT_FALSE(response.has_value());
      if (response) co_return;
      EXPECT_EQ(response.error().code, c.code);
      EXPECT_NE(response.error().message.find(c.message_part), std::string::npos)
          << response.error().message;
      if (c.failure) {
        EXPECT_EQ(response.error(), *c.failure);
      }
    }());
  }
  // The client goes on working.
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(Request("GET", url("/bytes/10")));
    EXPECT_TRUE(response.has_value());
  }());
}

TEST_F(HttpClientTest, RedirectsFollowTheConfiguredLimit) {
  struct Case {
    std::size_t max_redirects;
    int hops;
    int status;  // 0: the request fails
  };
  for (const Case c : {Case{0, 1, 302}, Case{3, 2, 200}, Case{3, 3, 200}, Case{2, 4, 0}}) {
    SCOPED_TRACE(std::to_string(c.max_redirects) + " allowed, " + std::to_string(c.hops) + " hops");
    ClientOptions options;
    options.max_redirects = c.max_redirects;
    auto client = make_client(runtime_, options);
    run([&]() -> asio::awaitable<void> {
      auto response =
          co_await client->send(Request("GET", url("/redirect/" + std::to_string(c.hops))));
      if (c.status == 0) {
        EXPECT_FALSE(response.has_value());
        if (!response) {
          EXPECT_EQ(response.error().code, Errc::http);
        }
        co_return;
      }
      EXPECT_TRUE(response.has_value());
      if (!response) co_return;
      EXPECT_EQ(response->status(), c.status);
      auto body = text_of(co_await collect(*response));
      if (c.status == 302) {
        EXPECT_EQ(response->header("location"),
                  std::optional<std::string_view>("/redirect/" + std::to_string(c.hops - 1)));
        EXPECT_EQ(body, "moved");
      } else {
        EXPECT_EQ(body, "arrived");
      }
    }());
  }
}

// With redirects followed, the response's head and body are always those of
// one answer: every 3xx that names a place is followed (its head is not the
// response), and one that names none is the response, head and body.
TEST_F(HttpClientTest, AFollowedRedirectNeverLendsItsHeadToAnotherAnswersBody) {
  ClientOptions options;
  options.max_redirects = 3;
  auto client = make_client(runtime_, options);
  struct Case {
    int code;
    bool names_a_place;
  };
  for (const Case c : {Case{300, true}, Case{301, true}, Case{303, true}, Case{305, true},
                       Case{307, true}, Case{308, true}, Case{301, false}, Case{302, false}}) {
    SCOPED_TRACE(std::to_string(c.code) + (c.names_a_place ? " to a place" : " to nowhere"));
    run([&]() -> asio::awaitable<void> {
      const std::string to = c.names_a_place ? "?to=/redirect/0" : "";
      auto response = co_await client->send(
          Request("GET", url("/redirect-status/" + std::to_string(c.code) + to)));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return;
      auto body = text_of(co_await collect(*response));
      EXPECT_EQ(response->status(), c.names_a_place ? 200 : c.code);
      EXPECT_EQ(body, c.names_a_place ? "arrived" : "moved");
      EXPECT_EQ(response->content_length(), std::optional<std::uint64_t>(body.size()));
    }());
  }
}

// A followed request takes its headers along, and some may be secrets: it
// is followed within its origin (scheme, host and port) only.
TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheirOriginOnly) {
  ClientOptions options;
  options.max_redirects = 3;
  auto client = make_client(runtime_, options);
  struct Case {
    std::vector<std::string> to;  // one Location field each
    bool followed;
  };
  // Curl goes where the first Location points; a later one must not vouch
  // for it.
  const std::string elsewhere = server_->url("/drop/other-origin", "localhost");
  for (const Case& c :
       {Case{{"/redirect/0"}, true}, Case{{url("/redirect/0")}, true},
        Case{{server_->url("/redirect/0", "localhost")}, false},
        Case{{"http://127.0.0.1:1/redirect/0"}, false}, Case{{elsewhere, "/redirect/0"}, false}}) {
    SCOPED_TRACE(c.to.front());
    std::string path = "/redirect-status/302";
    for (std::size_t i = 0; i < c.to.size(); ++i) path += (i == 0 ? "?to=" : "&to=") + c.to[i];
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(Request("GET", url(path)));
      EXPECT_EQ(response.has_value(), c.followed);
      if (!response) {
        EXPECT_EQ(response.error().message,
                  "redirect to another origin not followed: " + c.to.front());
        co_return;
      }
      EXPECT_EQ(text_of(co_await collect(*response)), "arrived");
    }());
  }
  EXPECT_EQ(arrivals(client, "drops", "other-origin"), 0);
}

// A refused redirect's error shows where it pointed, but that text is the
// server's: it reaches the caller as valid UTF-8, and not at any length.
TEST_F(HttpClientTest, ARefusedRedirectShowsItsPlaceAsShortValidText) {
  auto listener = yorv_test::LoopbackPort::listening(1);
  ASSERT_TRUE(listener) << listener.error();
  const std::string place =
      "http://elsewhere.invalid/\xff\xfe" + std::string(64 * 1024, 'a') + "\xc3";
  // One answer to one request, then the connection closes.
  std::thread peer([fd = listener->fd(), &place] {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(connection, buffer, sizeof(buffer));
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer =
        "HTTP/1.1 302 Found\r\nLocation: " + place + "\r\nContent-Length: 0\r\n\r\n";
    (void)::write(connection, answer.data(), answer.size());
    ::close(connection);
  });
  ClientOptions options;
  options.max_redirects = 3;
  auto client = make_client(runtime_, options);
  const std::string target = "http://127.0.0.1:" + std::to_string(listener->port()) + "/";
  auto response = runtime_->block_on(client->send(Request("GET", target)));
  peer.join();
  ASSERT_TRUE(response.has_value());
  ASSERT_FALSE(response->has_value());
  const std::string& message = response->error().message;
  EXPECT_TRUE(message.starts_with("redirect to another origin not followed: "
                                  "http://elsewhere.invalid/\\xff\\xfeaaa"))
      << excerpt(message, 120);
  EXPECT_TRUE(is_valid_utf8(message));
  EXPECT_LT(message.size(), 1024u);
}

// The server carries a request out and drops the connection without an
// answer. Over a pooled connection libcurl then sends the request again by
// itself; a request asking for a fresh connection reaches the server once.
TEST_F(HttpClientTest, FreshConnectionRequestIsNeverResentUnderneath) {
  ClientOptions options;
  options.max_multi_handles = 1;  // one connection pool
  auto client = make_client(runtime_, options);
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh connection" : "pooled connection");
    const std::string name = fresh ? "fresh" : "pooled";
    run([&]() -> asio::awaitable<void> {
      // Leaves a live connection in the pool.
      auto warm = co_await client->send(Request("GET", url("/bytes/10")));
      EXPECT_TRUE(warm.has_value());
      if (warm) (void)co_await warm->read_all(4096);
      Request request("DELETE", url("/drop/" + name));
      request.fresh_connection = fresh;
      auto dropped = co_await client->send(std::move(request));
      EXPECT_FALSE(dropped.has_value());
    }());
    // Twice over the pooled connection: the test sees what it means to see.
    EXPECT_EQ(arrivals(client, "drops", name), fresh ? 1 : 2);
  }
}

// A connection's socket stays watched between the requests that reuse it;
// one closed under a request must not leave its watch to the next socket,
// which usually gets the same number.
TEST_F(HttpClientTest, RequestsGoOnOverReusedAndReplacedConnections) {
  ClientOptions options;
  options.max_multi_handles = 1;  // one connection pool
  auto client = make_client(runtime_, options);
  const auto data = pattern_bytes(5, 70000);
  run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      for (int i = 0; i < 3; ++i) {
        auto got = co_await client->send(Request("GET", url("/bytes/100")));
        EXPECT_TRUE(got.has_value());
        if (got) {
          EXPECT_EQ((co_await collect(*got)).size(), 100u);
        }
        Request put("PUT", url("/echo"));
        put.body = Body::bytes(Bytes::copy_from(std::span(data.data(), data.size())));
        auto echoed = co_await client->send(std::move(put));
        EXPECT_TRUE(echoed.has_value());
        if (echoed) {
          EXPECT_EQ(co_await collect(*echoed), data);
        }
      }
      // The server closes the pooled connection under this request.
      auto dropped = co_await client->send(Request("DELETE", url("/drop/reuse")));
      EXPECT_FALSE(dropped.has_value());
    }
  }());
}

TEST_F(HttpClientTest, ClosedPortIsAConnectFailure) {
  auto client = make_client(runtime_);
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(
        Request("GET", "http://127.0.0.1:" + std::to_string(closed->port()) + "/x"));
    EXPECT_FALSE(response.has_value());
    if (response) co_return;
    EXPECT_EQ(response.error().code, Errc::http);
    EXPECT_EQ(response.error().native_code, 7);  // CURLE_COULDNT_CONNECT
    EXPECT_TRUE(is_connect_failure(response.error()));
    EXPECT_TRUE(is_transport_failure(response.error()));
    EXPECT_FALSE(is_timeout(response.error()));
  }());
}

// A reused connection closes under a request it has read whole, and the
// port then refuses connections: libcurl sends the request again on a new
// connection, whose connect fails. That request did reach the server, so
// its failure is no connect failure, whose request never left.
TEST_F(HttpClientTest, AConnectThatFailsAfterTheRequestWentOutIsNoConnectFailure) {
  auto listener = yorv_test::LoopbackPort::listening(4);
  ASSERT_TRUE(listener) << listener.error();
  std::thread peer([fd = listener->fd()] {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return;
    auto read_head = [connection] {
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n")) {
        if (::read(connection, &byte, 1) != 1) return false;
        head += byte;
      }
      return true;
    };
    if (read_head()) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)::write(connection, answer.data(), answer.size());
    }
    // The second request arrived: stop listening, then close unanswered.
    if (read_head()) ::shutdown(fd, SHUT_RDWR);
    ::close(connection);
  });
  ClientOptions options;
  options.max_multi_handles = 1;  // one connection pool
  auto client = make_client(runtime_, options);
  const std::string target = "http://127.0.0.1:" + std::to_string(listener->port());
  run([&]() -> asio::awaitable<void> {
    auto first = co_await client->send(Request("GET", target + "/first"));
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().message);
    if (first) {
      EXPECT_EQ(text_of(co_await collect(*first)), "ok");
    }
    auto second = co_await client->send(Request("GET", target + "/second"));
    EXPECT_FALSE(second.has_value());
    if (second) co_return;
    // Refused on the new connection: curl did send the request again.
    EXPECT_EQ(second.error().native_code, 7) << second.error().message;  // CURLE_COULDNT_CONNECT
    EXPECT_TRUE(is_transport_failure(second.error()));
    EXPECT_FALSE(is_connect_failure(second.error())) << second.error().message;
  }());
  peer.join();
}

// An answer whose body runs past its Content-Length, the surplus arriving
// after curl read the declared end, leaves the surplus on the pooled
// connection: the next request there reads it where a status line belongs.
// That failure says so, and curl does not pool the connection again. A
// new connection's reply without a status line is no such failure: nothing
// came before it.
TEST_F(HttpClientTest, AnEarlierAnswersSurplusOnAPooledConnectionFailsAsAStaleReply) {
  yorv_test::SurplusAnswers server("data", "-and-bytes-it-never-declared");
  ASSERT_TRUE(server.port()) << server.port().error();
  ClientOptions options;
  options.max_multi_handles = 1;  // one connection pool
  auto client = make_client(runtime_, options);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await client->send(Request("GET", server.url() + "/first"));
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().message);
    if (first) {
      EXPECT_EQ(text_of(co_await collect(*first)), "data");
    }
    auto second = co_await client->send(Request("GET", server.url() + "/second"));
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_TRUE(is_stale_connection_reply(second.error())) << second.error().message;
      EXPECT_TRUE(is_transport_failure(second.error()));
      EXPECT_FALSE(is_connect_failure(second.error())) << "the request went out";
    }
    auto third = co_await client->send(Request("GET", server.url() + "/third"));
    EXPECT_TRUE(third.has_value()) << (third ? "" : third.error().message);
    if (third) {
      EXPECT_EQ(text_of(co_await collect(*third)), "data");
    }
  }());
  EXPECT_EQ(server.requests(), (std::vector<std::pair<std::string, int>>{
                                   {"GET /first", 0}, {"GET /second", 0}, {"GET /third", 1}}));

  yorv_test::AnswerOnceThenRefuse garbage("not an answer\r\n");
  ASSERT_TRUE(garbage.port()) << garbage.port().error();
  run([&]() -> asio::awaitable<void> {
    auto reply = co_await client->send(
        Request("GET", "http://127.0.0.1:" + std::to_string(garbage.port()->port()) + "/x"));
    EXPECT_FALSE(reply.has_value());
    if (!reply) {
      EXPECT_FALSE(is_stale_connection_reply(reply.error())) << reply.error().message;
    }
  }());
}

// A process out of descriptors cannot open the connection's socket: curl
// only says it could not connect, and the error names the cause.
TEST_F(HttpClientTest, AConnectWithoutADescriptorLeftSaysSo) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  ClientOptions options;
  options.max_multi_handles = 1;
  auto client = make_client(runtime_, options);
  const std::string target = "http://127.0.0.1:" + std::to_string(closed->port()) + "/x";
  // The multi handle opens with its first request: before descriptors run out.
  auto opened = runtime_->block_on(client->send(Request("GET", target)));
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  ASSERT_EQ(opened->error().message.find(std::strerror(EMFILE)), std::string::npos);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(STDERR_FILENO);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  const auto take_every_descriptor = [&taken] {
    const std::size_t before = taken.size();
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) taken.push_back(fd);
    return std::pair{errno, taken.size() > before};
  };
  const auto says_out_of_descriptors = [](const auto& outcome) {
    return outcome.has_value() && !outcome->has_value() &&
           outcome->error().message.find(std::strerror(EMFILE)) != std::string::npos;
  };
  auto [exhausted, took] = take_every_descriptor();
  auto refused = runtime_->block_on(client->send(Request("GET", target)));
  // A runtime thread may close a descriptor after the loop above took the
  // rest (the first request's socket, say), and the connect then finds one:
  // take it too and ask again, until no descriptor is left to find.
  while (!says_out_of_descriptors(refused)) {
    std::tie(exhausted, took) = take_every_descriptor();
    if (!took) break;
    refused = runtime_->block_on(client->send(Request("GET", target)));
  }
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(exhausted, EMFILE);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  const Error& error = refused->error();
  EXPECT_EQ(error.native_code, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_TRUE(error.message.ends_with(std::string(": ") + std::strerror(EMFILE))) << error.message;
  EXPECT_TRUE(is_connect_failure(error));
}

TEST_F(HttpClientTest, SlowAnswersTimeOut) {
  struct Case {
    std::string name;
    std::chrono::milliseconds client_timeout;
    std::optional<std::chrono::milliseconds> request_timeout;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"client timeout", 300ms, std::nullopt, true},
      {"request override", 60000ms, 300ms, true},
      {"override lifts the client timeout", 300ms, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.request_timeout = c.client_timeout;
    auto client = make_client(runtime_, options);
    Request request("GET", url("/delay/1200"));
    request.timeout = c.request_timeout;
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      if (!c.times_out) {
        EXPECT_TRUE(response.has_value());
        co_return;
      }
      EXPECT_FALSE(response.has_value());
      if (response) co_return;
      EXPECT_EQ(response.error().code, Errc::timed_out);
      EXPECT_EQ(response.error().native_code, 28);  // CURLE_OPERATION_TIMEDOUT
      EXPECT_TRUE(is_timeout(response.error()));
      EXPECT_TRUE(is_transport_failure(response.error()));
      EXPECT_FALSE(is_connect_failure(response.error()));
    }());
  }
}

TEST_F(HttpClientTest, ALaterTimeoutStillFiresAfterAnEarlierOneWentAway) {
  // Two requests on one multi handle share curl's timer. The first one's
  // deadline comes first, but it is answered before it: the timer then
  // fires for nothing and must wait again for the second one's deadline,
  // which curl announced once, while the first was still in flight. The
  // second answer never comes in the test's time: a lost deadline hangs.
  ClientOptions options;
  options.max_multi_handles = 1;
  auto client = make_client(runtime_, options);
  Request answered("GET", url("/delay/50"));
  answered.timeout = 400ms;
  Request stalled("GET", url("/delay/3600000"));
  stalled.timeout = 1200ms;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [first, second] =
        co_await (client->send(std::move(answered)) && client->send(std::move(stalled)));
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(second.has_value());
    if (second) co_return;
    EXPECT_EQ(second.error().code, Errc::timed_out);
    EXPECT_TRUE(is_timeout(second.error()));
  }());
}

TEST_F(HttpClientTest, ReadAllHonoursItsLimit) {
  auto client = make_client(runtime_);
  struct Case {
    std::string path;
    std::size_t limit;
    bool fits;
  };
  for (const Case& c :
       {Case{"/bytes/3000000", 3000000, true}, Case{"/bytes/3000001", 3000000, false},
        Case{"/bytes/3000001?chunked=1", 3000000, false},
        Case{"/bytes/2999999?chunked=1", 3000000, true}}) {
    SCOPED_TRACE(c.path);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(Request("GET", url(c.path)));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return;
      auto body = co_await response->read_all(c.limit);
      EXPECT_EQ(body.has_value(), c.fits);
      if (body) {
        EXPECT_EQ(pattern_mismatch(body->span(), 0), -1);
      } else {
        EXPECT_EQ(body.error().code, Errc::io);
        EXPECT_NE(body.error().message.find("limit of 3000000 bytes"), std::string::npos);
      }
    }());
  }
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

}  // namespace
}  // namespace platform::http::testing
