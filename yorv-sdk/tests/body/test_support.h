#pragma once
// Helpers of the body reader tests: a runtime to run coroutines on, a
// scripted chunk source, draining a reader, reading progress records, and a
// clock for rate limiters that moves only when someone waits on it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/sync/channel.h"
#include "stop_test.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/body/transfer_status.h"

namespace yorv_sdk::body_testing {

inline std::shared_ptr<platform::Runtime> body_test_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

template <class T>
T run(asio::awaitable<T> task) {
  return yorv_test::value_or_stop(body_test_runtime()->block_on(std::move(task)), "the task failed");
}

// Byte i of a test file is i % 251, so any misplaced range shows.
inline std::string pattern_at(std::size_t offset, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

inline platform::Bytes bytes_of(std::string_view text) {
  return platform::Bytes::copy_from(text);
}

// When a source answers next_ready(): never, always (a body held in
// memory), or every other time it is asked (a response body whose chunks
// have arrived only in part).
enum class Readiness { awaited, at_hand, at_times };

// A source answering a fixed script of chunks and errors, then the end;
// counts how often it was asked.
class ScriptedSource final : public platform::http::BodySource {
 public:
  using Item = std::variant<std::string, platform::Error>;
  explicit ScriptedSource(std::vector<Item> items, Readiness readiness = Readiness::awaited)
      : items_(std::move(items)), readiness_(readiness) {}

  asio::awaitable<ChunkResult> next() override { co_return take(); }
  std::optional<ChunkResult> next_ready() override {
    if (readiness_ == Readiness::awaited) return std::nullopt;
    if (readiness_ == Readiness::at_times && ready_asks_++ % 2 == 0) return std::nullopt;
    return take();
  }
  int polls() const { return polls_; }

 private:
  ChunkResult take() {
    ++polls_;
    if (index_ >= items_.size()) return std::optional<platform::Bytes>{};
    const Item& item = items_[index_++];
    if (const auto* error = std::get_if<platform::Error>(&item)) return std::unexpected(*error);
    return std::optional<platform::Bytes>(bytes_of(std::get<std::string>(item)));
  }

  std::vector<Item> items_;
  Readiness readiness_;
  std::size_t ready_asks_ = 0;
  std::size_t index_ = 0;
  int polls_ = 0;
};

// What a reader answered, read to its end or first error.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<platform::Error> error;
  std::string joined() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

// `ready_first`: as a consumer of response bodies reads, taking what
// next_ready() has at hand and awaiting next() only when it has nothing.
inline asio::awaitable<Drained> drain_async(platform::http::BodySource& reader,
                                            bool ready_first = false) {
  Drained out;
  for (;;) {
    std::optional<ChunkResult> ready;
    if (ready_first) ready = reader.next_ready();
    ChunkResult item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = co_await reader.next();
    }
    if (!item) {
      out.error = item.error();
      break;
    }
    if (!*item) break;
    out.chunks.emplace_back((*item)->view());
  }
  co_return out;
}

// The same through next_ready(), which must answer every time.
inline Drained drain_ready(platform::http::BodySource& reader) {
  Drained out;
  for (;;) {
    std::optional<ChunkResult> item = reader.next_ready();
    EXPECT_TRUE(item.has_value());
    if (!item) break;
    if (!*item) {
      out.error = item->error();
      break;
    }
    if (!**item) break;
    out.chunks.emplace_back((**item)->view());
  }
  return out;
}

inline Drained drain(platform::http::BodySource& reader) {
  return run(drain_async(reader));
}

inline Drained drain_ready_first(platform::http::BodySource& reader) {
  return run(drain_async(reader, /*ready_first=*/true));
}

inline HttpRequest upload_request() {
  HttpRequest request;
  request.operation = "PutObjectFromBuffer";
  request.bucket = "bkt";
  request.key = "dir/obj";
  request.retry_count = 2;
  return request;
}

// The records delivered so far.
inline std::vector<DataTransferStatus> received(platform::Receiver<DataTransferStatus>& receiver) {
  std::vector<DataTransferStatus> records;
  while (auto record = receiver.try_receive()) records.push_back(std::move(*record));
  return records;
}

inline std::vector<DataTransferKind> kinds(const std::vector<DataTransferStatus>& records) {
  std::vector<DataTransferKind> out;
  for (const auto& record : records) out.push_back(record.kind);
  return out;
}

// Time for a rate limiter that stands still until a caller waits on it.
// Every wait is recorded; every n-th wait moves the clock on by that wait's
// length (n = 1: each wait lasts as long as asked; n = 0: time never
// passes).
class ManualClock final : public RateLimiterClock {
 public:
  explicit ManualClock(int moves_on_every_nth_wait = 1)
      : every_(static_cast<std::size_t>(moves_on_every_nth_wait)) {}

  platform::MonotonicTime now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(duration);
      if (every_ > 0 && waits_.size() % every_ == 0) now_ += duration;
    }
    co_return;
  }
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  // Time passed since the clock was made.
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  const std::size_t every_;
  // Far from the epoch, so that a clock set back stays representable.
  const platform::MonotonicTime start_ = platform::MonotonicTime{} + std::chrono::hours(24 * 365);
  platform::MonotonicTime now_ = start_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace yorv_sdk::body_testing
