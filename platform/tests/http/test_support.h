/*
 * Gives HTTP client tests a runtime, a client, a shared Python server and ways to check bodies. A
 * download goes through collect, which joins the chunks, or through chunks_of, which keeps them
 * apart for expect_pattern; both stop at an empty optional. ChunkSource works the other way and
 * feeds an upload from memory. HttpServerTest keeps one server for the suite in a static pointer
 * and makes a new runtime for each test.
 */
#pragma once
// Pieces shared by the HTTP client tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/test_server.h"
#include "platform/runtime/async.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "support/sync_test_support.h"

namespace platform::http::testing {

inline std::shared_ptr<Runtime> make_test_runtime(std::size_t workers = 4) {
  return platform::testing::test_runtime(workers);
}

inline std::shared_ptr<Client> make_client(const std::shared_ptr<Runtime>& runtime,
                                           ClientOptions options = {}) {
  auto client = Client::create(runtime, std::move(options));
  // The dereference below is valid only when a client was made, so stop_test must not return.
  if (!client) yorv_test::stop_test("no http client: " + client.error().message);
  return *client;
}

// The whole body, chunk by chunk; fails the test on a stream error.
inline asio::awaitable<std::vector<std::uint8_t>> collect(Response& response,
                                                          std::size_t* largest_chunk = nullptr) {
  // The coroutine holds `response` by reference, so the caller keeps it alive until the task has
  // ended.
  std::vector<std::uint8_t> data;
  for (;;) {
    auto chunk = co_await response.body().next();
    EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().message);
    // An error and an empty optional, the normal end, both leave the loop. After an error the
    // caller still gets the bytes read so far.
    if (!chunk || !*chunk) break;
    EXPECT_FALSE((*chunk)->empty());
    // Only ever raised, so the caller sets the starting value.
    if (largest_chunk) *largest_chunk = std::max(*largest_chunk, (*chunk)->size());
    data.insert(data.end(), (*chunk)->data(), (*chunk)->data() + (*chunk)->size());
  }
  co_return data;
}

// Checks that `chunks`, in order, are the test server's pattern from offset
// 0 and `size` bytes in all.
inline void expect_pattern(const std::vector<Bytes>& chunks, std::size_t size) {
  std::uint64_t offset = 0;
  for (const auto& chunk : chunks) {
    // The pattern depends on the position in the whole body: after a first chunk of 100 bytes the
    // second is checked from offset 100. A failed ASSERT leaves only this function, not the
    // calling test.
    ASSERT_EQ(pattern_mismatch(chunk.span(), offset), -1) << "at offset " << offset;
    offset += chunk.size();
  }
  EXPECT_EQ(offset, size);
}

inline std::string text_of(const std::vector<std::uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

using platform::testing::eventually;
using platform::testing::eventually_in_task;

// A body source over fixed chunks; can pause before chunks and fail at the
// end instead of finishing.
class ChunkSource : public BodySource {
 public:
  ChunkSource(std::vector<std::vector<std::uint8_t>> chunks, bool pause_between = false,
              std::optional<Error> failure = std::nullopt)
      : chunks_(std::move(chunks)), pause_between_(pause_between), failure_(std::move(failure)) {}

  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    if (pause_between_) co_await sleep(std::chrono::milliseconds(2));
    if (index_ < chunks_.size()) {
      // The index stops at the end of the list, so further calls repeat the end or the same
      // failure.
      const auto& chunk = chunks_[index_++];
      co_return std::optional<Bytes>(Bytes::copy_from(std::span(chunk.data(), chunk.size())));
    }
    if (failure_) co_return std::unexpected(*failure_);
    co_return std::optional<Bytes>();
  }

  // Splits `data` into chunks of the given sizes, repeated.
  static std::vector<std::vector<std::uint8_t>> split(const std::vector<std::uint8_t>& data,
                                                      const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < data.size(); ++i) {
      // Ten bytes with sizes {4, 3} give chunks of 4, 3 and 3. `sizes` must not be empty and needs
      // a size above zero, or the loop could not advance.
      std::size_t size = std::min(sizes[i % sizes.size()], data.size() - offset);
      chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(offset),
                          data.begin() + static_cast<std::ptrdiff_t>(offset + size));
      offset += size;
    }
    return chunks;
  }

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t index_ = 0;
  bool pause_between_;
  std::optional<Error> failure_;
};

// A runtime and one Python test server for a whole test suite.
class HttpServerTest : public ::testing::Test {
 protected:
  // The static pointer owns the server from here on; it is null when the start failed, which SetUp
  // reports.
  static void SetUpTestSuite() { server_ = start_test_server().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the test server did not start";
    runtime_ = make_test_runtime();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::testing::run(*runtime_, std::move(task));
  }

  // Every chunk of the body of a GET of `path`, kept.
  std::vector<Bytes> chunks_of(const std::shared_ptr<Client>& client, const std::string& path) {
    // The coroutine reads its captures through the lambda object, a temporary that lasts until the
    // end of this statement. That is long enough because run() returns the finished result.
    return run([&]() -> asio::awaitable<std::vector<Bytes>> {
      std::vector<Bytes> chunks;
      auto response = co_await client->send(Request("GET", url(path)));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return chunks;
      for (;;) {
        auto chunk = co_await response->body().next();
        EXPECT_TRUE(chunk.has_value());
        if (!chunk || !*chunk) break;
        chunks.push_back(std::move(**chunk));
      }
      co_return chunks;
    }());
  }

  static std::string url(const std::string& path) { return server_->url(path); }
  static std::uint16_t port() { return server_->port(); }

  static inline ChildServer* server_ = nullptr;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace platform::http::testing
