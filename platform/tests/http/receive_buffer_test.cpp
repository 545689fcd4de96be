// Receive buffers: body chunks are slices of pooled buffers that come back
// to the client's pool when the last chunk goes, the pool stays bounded,
// and chunks stay valid after their client and response are gone.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_support.h"

namespace platform::http::testing {
namespace {

constexpr std::size_t kReceiveBufferSize = 64 * 1024;
constexpr std::size_t kReceiveQueueSize = 256 * 1024;

class HttpReceiveBufferTest : public HttpServerTest {
 protected:
  // One multi handle: the pool keeps a body queue and two buffers.
  std::shared_ptr<Client> small_buffer_client() {
    ClientOptions options;
    options.receive_buffer_size = kReceiveBufferSize;
    options.body_queue_bytes = kReceiveQueueSize;
    options.max_multi_handles = 1;
    return make_client(runtime_, options);
  }

  // Reads the body and drops each chunk as soon as it is checked.
  void stream_body(const std::shared_ptr<Client>& client, std::size_t size) {
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(Request("GET", url("/bytes/" + std::to_string(size))));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return;
      std::uint64_t offset = 0;
      for (;;) {
        auto chunk = co_await response->body().next();
        EXPECT_TRUE(chunk.has_value());
        if (!chunk || !*chunk) break;
        EXPECT_EQ(pattern_mismatch((*chunk)->span(), offset), -1);
        offset += (*chunk)->size();
      }
      EXPECT_EQ(offset, size);
    }());
  }

};

TEST_F(HttpReceiveBufferTest, BuffersAreReusedFromBodyToBody) {
  auto client = small_buffer_client();
  const ReceiveBufferStats fresh = client->receive_buffer_stats();
  EXPECT_EQ(fresh.allocated + fresh.reused, 0u);
  EXPECT_EQ(fresh.idle_limit, kReceiveQueueSize / kReceiveBufferSize + 2);

  const std::size_t size = 4 * 1024 * 1024;
  constexpr int kBodies = 3;
  for (int i = 0; i < kBodies; ++i) stream_body(client, size);

  ReceiveBufferStats stats = client->receive_buffer_stats();
  // Every buffer taken was filled at most once: at least size / kReceiveBufferSize
  // per body. Almost all of them came back from the pool.
  EXPECT_GE(stats.allocated + stats.reused, kBodies * (size / kReceiveBufferSize));
  EXPECT_LE(stats.allocated, 2 * stats.idle_limit);
  EXPECT_GT(stats.reused, stats.allocated);
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_LE(client->receive_buffer_stats().idle, stats.idle_limit);
}

TEST_F(HttpReceiveBufferTest, PoolKeepsNoMoreIdleBuffersThanItsLimit) {
  auto client = small_buffer_client();
  const std::size_t size = 3 * 1024 * 1024;
  {
    // A reader that keeps every chunk holds far more buffers than the pool
    // may keep once they come back.
    auto chunks = chunks_of(client, "/bytes/" + std::to_string(size));
    expect_pattern(chunks, size);
    ASSERT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
    EXPECT_GE(client->receive_buffer_stats().allocated, size / kReceiveBufferSize);
    EXPECT_EQ(client->receive_buffer_stats().idle, 0u);
  }
  ReceiveBufferStats returned = client->receive_buffer_stats();
  EXPECT_EQ(returned.idle, returned.idle_limit);

  // The next body starts from the idle buffers.
  stream_body(client, 100000);
  ReceiveBufferStats after = client->receive_buffer_stats();
  EXPECT_EQ(after.allocated, returned.allocated);
  EXPECT_GT(after.reused, returned.reused);
}

TEST_F(HttpReceiveBufferTest, ChunksStayValidAfterTheirClientIsGone) {
  const std::size_t size = 2 * 1024 * 1024 + 77;
  std::vector<Bytes> kept;
  {
    auto client = small_buffer_client();
    // Warm the pool so that chunks of the second body are reused buffers.
    stream_body(client, size);
    kept = chunks_of(client, "/bytes/" + std::to_string(size));
    ASSERT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
    EXPECT_GT(client->receive_buffer_stats().reused, 0u);
  }
  // The pool is gone with the client; another client fills buffers of its
  // own in the meantime.
  auto other = small_buffer_client();
  auto others = chunks_of(other, "/bytes/" + std::to_string(size / 2));
  expect_pattern(kept, size);
  kept.clear();  // frees the buffers now that no pool takes them back
  expect_pattern(others, size / 2);
}

TEST_F(HttpReceiveBufferTest, SmallWholeBodyDoesNotPinAReceiveBuffer) {
  auto client = small_buffer_client();
  const std::size_t size = 1000;
  Bytes body = run([&]() -> asio::awaitable<Bytes> {
    auto response = co_await client->send(Request("GET", url("/bytes/" + std::to_string(size))));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return Bytes();
    auto all = co_await response->read_all(size);
    EXPECT_TRUE(all.has_value());
    co_return all ? *all : Bytes();
  }());
  EXPECT_EQ(body.size(), size);
  EXPECT_EQ(pattern_mismatch(body.span(), 0), -1);
  EXPECT_EQ(body.storage_capacity(), size);
  // While the body is kept, every buffer the response used is back.
  ASSERT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  ReceiveBufferStats stats = client->receive_buffer_stats();
  EXPECT_GE(stats.allocated, 1u);
  EXPECT_EQ(stats.idle, stats.allocated);
}

}  // namespace
}  // namespace platform::http::testing
