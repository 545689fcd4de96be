// Response bodies under pressure: slow readers, cancelled and abandoned
// transfers, many transfers at once, and teardown while transfers run.
#include "platform/http/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "platform/runtime/cancellation.h"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

class HttpStreamTest : public HttpServerTest {
 protected:
  // Stalled answers the server gave up on (their client went away).
  std::int64_t server_disconnects() {
    auto client = make_client(runtime_);
    return run([&]() -> asio::awaitable<std::int64_t> {
      auto response = co_await client->send(Request("GET", url("/counters")));
      if (!response) co_return -1;
      auto body = co_await response->read_all(4096);
      if (!body) co_return -1;
      co_return boost::json::parse(body->view()).at("disconnects").as_int64();
    }());
  }

  // Proves the client still works after whatever the test did to it.
  void expect_client_works(const std::shared_ptr<Client>& client) {
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(Request("GET", url("/bytes/100000")));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return;
      auto body = co_await collect(*response);
      EXPECT_EQ(body.size(), 100000u);
      EXPECT_EQ(pattern_mismatch(body, 0), -1);
    }());
  }

  static constexpr std::size_t kBuffer = 128 * 1024;
  static constexpr std::size_t kQueue = 512 * 1024;

  // A client whose transfers pause once kQueue bytes wait for the reader.
  std::shared_ptr<Client> bounded_queue_client() {
    ClientOptions options;
    options.receive_buffer_size = kBuffer;
    options.body_queue_bytes = kQueue;
    return make_client(runtime_, options);
  }

  // Waits until the queue is full and the transfer has paused since
  // `pauses` (`paused` is then set), or until all `size` bytes are in;
  // false when neither comes.
  static asio::awaitable<bool> queue_filled(BodyStream& body, std::uint64_t read,
                                            std::uint64_t pauses, std::size_t size,
                                            bool& paused) {
    paused = false;
    co_return co_await eventually_in_task([&] {
      const BodyStreamStats now = body.stats();
      paused = now.bytes_received - read >= kQueue && now.receive_pauses > pauses;
      return paused || now.bytes_received == size;
    });
  }
};

TEST_F(HttpStreamTest, SlowReaderKeepsTheQueueBounded) {
  auto client = bounded_queue_client();
  const std::size_t size = 24 * 1024 * 1024;
  auto outcome = run([&]() -> asio::awaitable<std::pair<BodyStreamStats, int>> {
    auto response = co_await client->send(Request("GET", url("/bytes/" + std::to_string(size))));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return std::pair(BodyStreamStats{}, 0);
    // Rounds: the reader waits until the queue is full and the transfer has
    // paused, then takes the queue down to a quarter, well below the half
    // that resumes the transfer. Once the whole body is in, the rounds left
    // wait for nothing.
    std::uint64_t read = 0;
    std::int64_t mismatch = -1;
    int paused_rounds = 0;
    // Pauses before the reader last made room: the first call may fill the
    // queue and pause before this task even runs (on the transfer's own
    // worker it always does).
    std::uint64_t pauses = 0;
    while (read < size) {
      bool paused = false;
      const bool full = co_await queue_filled(response->body(), read, pauses, size, paused);
      EXPECT_TRUE(full) << "the queue stayed below its limit";
      if (!full) break;
      if (paused) ++paused_rounds;
      pauses = response->body().stats().receive_pauses;
      do {
        auto chunk = co_await response->body().next();
        EXPECT_TRUE(chunk.has_value());
        if (!chunk || !*chunk) co_return std::pair(response->body().stats(), paused_rounds);
        if (mismatch < 0) mismatch = pattern_mismatch((*chunk)->span(), read);
        read += (*chunk)->size();
      } while (read < size && response->body().stats().bytes_received - read > kQueue / 4);
    }
    EXPECT_EQ(read, size);
    EXPECT_EQ(mismatch, -1);
    co_return std::pair(response->body().stats(), paused_rounds);
  }());
  const auto& [stats, paused_rounds] = outcome;
  EXPECT_EQ(stats.bytes_received, size);
  // The transfer paused for the reader again and again, and no round saw
  // a pause another had seen.
  EXPECT_GE(paused_rounds, 2);
  EXPECT_GE(stats.receive_pauses, static_cast<std::uint64_t>(paused_rounds));
  // The queue reaches its limit and passes it by less than one piece of
  // curl's: what a receive buffer holds but has not handed over counts.
  EXPECT_GE(stats.max_queued_bytes, kQueue);
  EXPECT_LT(stats.max_queued_bytes, kQueue + CURL_MAX_WRITE_SIZE);
}

// A reader that takes the body only through next_ready() resumes a
// transfer paused on a full queue as next() does (else the body stalls),
// and sees the end there too.
TEST_F(HttpStreamTest, AQueueDrainedThroughNextReadyResumesThePausedTransfer) {
  auto client = bounded_queue_client();
  const std::size_t size = 8 * 1024 * 1024;
  auto outcome = run([&]() -> asio::awaitable<std::pair<BodyStreamStats, int>> {
    auto response = co_await client->send(Request("GET", url("/bytes/" + std::to_string(size))));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return std::pair(BodyStreamStats{}, 0);
    BodyStream& body = response->body();
    std::uint64_t read = 0;
    std::int64_t mismatch = -1;
    int paused_rounds = 0;
    std::uint64_t pauses = 0;
    bool ended = false;
    // Rounds: wait until the queue is full and the transfer has paused (or
    // the whole body is in), then take everything at hand.
    while (!ended) {
      bool paused = false;
      const bool full = co_await queue_filled(body, read, pauses, size, paused);
      EXPECT_TRUE(full) << "the transfer stalled after " << read << " bytes";
      if (!full) break;
      if (paused) ++paused_rounds;
      pauses = body.stats().receive_pauses;
      while (auto chunk = body.next_ready()) {
        EXPECT_TRUE(chunk->has_value()) << chunk->error().message;
        if (!chunk->has_value()) co_return std::pair(body.stats(), paused_rounds);
        if (!**chunk) {
          ended = true;
          break;
        }
        if (mismatch < 0) mismatch = pattern_mismatch((**chunk)->span(), read);
        read += (**chunk)->size();
      }
      if (read == size && !ended) {
        // The whole body is in; its end follows once curl is done.
        std::optional<Result<std::optional<Bytes>>> end;
        EXPECT_TRUE(co_await eventually_in_task([&] {
          end = body.next_ready();
          return end.has_value();
        }));
        EXPECT_TRUE(end && *end && !**end);
        ended = true;
      }
    }
    EXPECT_EQ(read, size);
    EXPECT_EQ(mismatch, -1);
    co_return std::pair(body.stats(), paused_rounds);
  }());
  const auto& [stats, paused_rounds] = outcome;
  EXPECT_EQ(stats.bytes_received, size);
  // Paused more than once: a queue drained through next_ready() let the
  // transfer go on.
  EXPECT_GE(paused_rounds, 2);
}

TEST_F(HttpStreamTest, CancelledReadTearsTheTransferDown) {
  auto client = make_client(runtime_);
  std::int64_t disconnects_before = server_disconnects();
  CancellationToken token;
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client->send(Request("GET", url("/stall/1000000")));
    if (!response) co_return "no response";
    std::uint64_t received = 0;
    while (received < 1000000) {
      auto chunk = co_await response->body().next();
      if (!chunk || !*chunk) co_return "body ended early";
      received += (*chunk)->size();
    }
    // The server now stalls: the next read waits until the token fires.
    auto runtime = runtime_;
    runtime
        ->spawn([](CancellationToken t) -> asio::awaitable<void> {
          co_await sleep(50ms);
          t.cancel();
        }(token))
        .detach();
    auto raced = co_await race(token, response->body().next());
    if (raced.has_value()) co_return "read was not cancelled";
    auto after = co_await response->body().next();
    if (after.has_value()) co_return "read after cancel succeeded";
    co_return errc_name(after.error().code);
  }());
  EXPECT_EQ(outcome, std::string(errc_name(Errc::cancelled)));
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return server_disconnects() > disconnects_before; }));
  expect_client_works(client);
}

TEST_F(HttpStreamTest, CancelWhileWaitingForTheHeadStopsTheRequest) {
  auto client = make_client(runtime_);
  CancellationToken token;
  auto won = run([&]() -> asio::awaitable<bool> {
    auto runtime = runtime_;
    runtime
        ->spawn([](CancellationToken t) -> asio::awaitable<void> {
          co_await sleep(50ms);
          t.cancel();
        }(token))
        .detach();
    auto raced = co_await race(token, client->send(Request("GET", url("/delay/5000"))));
    co_return raced.has_value();
  }());
  EXPECT_FALSE(won);
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  expect_client_works(client);
}

TEST_F(HttpStreamTest, AbortedTaskStopsItsTransfer) {
  auto client = make_client(runtime_);
  std::int64_t disconnects_before = server_disconnects();
  std::atomic<bool> reading{false};
  auto handle = runtime_->spawn([](std::shared_ptr<Client> c, std::string target,
                                   std::atomic<bool>* flag) -> asio::awaitable<void> {
    auto response = co_await c->send(Request("GET", target));
    if (!response) co_return;
    for (;;) {
      auto chunk = co_await response->body().next();
      if (!chunk || !*chunk) co_return;
      flag->store(true);
    }
  }(client, url("/stall/200000"), &reading));
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  handle.abort();
  auto joined = handle.join_blocking();
  EXPECT_FALSE(joined.has_value());
  if (!joined) {
    EXPECT_EQ(joined.error().code, Errc::cancelled);
  }
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return server_disconnects() > disconnects_before; }));
  expect_client_works(client);
}

TEST_F(HttpStreamTest, DroppedResponsesEndTheirTransfers) {
  auto client = make_client(runtime_);
  for (std::string path : {"/bytes/67108864", "/stall/100", "/bytes/67108864?chunked=1"}) {
    SCOPED_TRACE(path);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(Request("GET", url(path)));
      EXPECT_TRUE(response.has_value());
      // Dropped here, unread.
    }());
    EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  }
  expect_client_works(client);
}

TEST_F(HttpStreamTest, ManyConcurrentTransfersAllArriveIntact) {
  auto client = make_client(runtime_);
  EXPECT_EQ(client->multi_handle_count(), 4u);
  constexpr int kTasks = 64;
  std::vector<JoinHandle<std::string>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(runtime_->spawn([](std::shared_ptr<Client> c, std::string base,
                                         int index) -> asio::awaitable<std::string> {
      std::size_t size = static_cast<std::size_t>(index) * 37 * 1024 + index;
      if (index % 2 == 0) {
        auto response = co_await c->send(Request("GET", base + "/bytes/" + std::to_string(size)));
        if (!response) co_return response.error().message;
        auto body = co_await response->read_all(size);
        if (!body) co_return body.error().message;
        if (body->size() != size || pattern_mismatch(body->span(), 0) != -1) co_return "bad body";
        co_return "";
      }
      auto data = pattern_bytes(static_cast<std::uint64_t>(index), size);
      Request request("PUT", base + "/echo");
      request.body = Body::stream(
          std::make_shared<ChunkSource>(ChunkSource::split(data, {9000, 70000}), index % 4 == 1));
      auto response = co_await c->send(std::move(request));
      if (!response) co_return response.error().message;
      auto body = co_await response->read_all(size);
      if (!body) co_return body.error().message;
      if (std::vector<std::uint8_t>(body->data(), body->data() + body->size()) != data) {
        co_return "bad echo";
      }
      co_return "";
    }(client, url(""), i)));
  }
  for (int i = 0; i < kTasks; ++i) {
    auto result = handles[i].join_blocking();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "") << "task " << i;
  }
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

TEST_F(HttpStreamTest, ResponsesOutliveTheirClient) {
  auto client = make_client(runtime_);
  const std::size_t size = 8 * 1024 * 1024;
  std::vector<Response> responses = run([&]() -> asio::awaitable<std::vector<Response>> {
    std::vector<Response> started;
    for (int i = 0; i < 6; ++i) {
      auto response = co_await client->send(Request("GET", url("/bytes/" + std::to_string(size))));
      EXPECT_TRUE(response.has_value());
      if (response) started.push_back(std::move(*response));
    }
    co_return started;
  }());
  client.reset();
  for (auto& response : responses) {
    auto body = run(collect(response));
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(pattern_mismatch(body, 0), -1);
  }
}

TEST_F(HttpStreamTest, ClientDestroyedWhileRequestsWaitForTheirHeads) {
  auto client = make_client(runtime_);
  // The tasks hold no reference: the client goes away under their sends.
  Client* raw = client.get();
  std::vector<JoinHandle<std::string>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(
        runtime_->spawn([](Client* c, std::string target) -> asio::awaitable<std::string> {
          auto response = co_await c->send(Request("GET", target));
          if (!response) co_return response.error().message;
          auto body = co_await response->read_all(1024);
          if (!body) co_return body.error().message;
          co_return std::string(body->view());
        }(raw, url("/delay/300"))));
  }
  ASSERT_TRUE(eventually([&] { return client->active_transfers() == 8; }));
  client.reset();
  for (auto& handle : handles) {
    auto result = handle.join_blocking();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "late");
  }
}

}  // namespace
}  // namespace platform::http::testing
