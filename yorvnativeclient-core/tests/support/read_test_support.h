#pragma once
// Read streams over an in-memory backend behind a fault injector: a client
// assembled over them, objects whose bytes tell their offsets apart, and
// helpers that read a stream to its end from the test thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "support/yorv_client_test_support.h"
#include "yorvnativeclient_core/budget/shared_prefetch_context.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"
#include "yorvnativeclient_core/testing/fault_uni_client.h"
#include "yorvnativeclient_core/testing/memory_uni_client.h"

namespace yorvnativeclient_core::read_stream::testing {

using yorvnativeclient_core::testing::eventually;
using yorvnativeclient_core::testing::FaultUniClient;
using yorvnativeclient_core::testing::GetFault;
using yorvnativeclient_core::testing::InjectedFault;
using yorvnativeclient_core::testing::MemoryUniClient;
using yorvnativeclient_core::testing::RecordingSink;
using yorvnativeclient_core::testing::run;
using yorvnativeclient_core::testing::test_runtime;

inline constexpr std::int64_t kMiB = 1048576;

// `size` bytes where byte i is (i * 7 + i / 251 + seed) % 256: a misplaced
// range or a swapped chunk shows.
inline std::string pattern(std::size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 7 + i / 251 + static_cast<std::size_t>(seed)) % 256);
  }
  return out;
}

inline yorv_sdk::YorvError status_error(std::int64_t status, std::string code) {
  yorv_sdk::YorvServerError error;
  error.message = "injected";
  error.code = std::move(code);
  error.status_code = status;
  error.request_id = "fault";
  return yorv_sdk::YorvError(std::move(error));
}

class ReadFixture : public ::testing::Test {
 protected:
  void SetUp() override { build_client(0, 32); }

  // A client over the fault injector with this buffer quota (0: none) and
  // client-wide prefetch budget.
  void build_client(std::uint64_t quota, std::int64_t shared_prefetch_tasks) {
    client_ = std::make_shared<yorv_client::YorvClient>(
        common::BufferPool(4096, 4096, QuotaLimiter::create(quota)));
    client_->uni_client = faults_;
    client_->runtime = runtime_;
    client_->metrics_client = sink_;
    client_->shared_prefetch_context =
        yorv_client::SharedPrefetchContext::create(shared_prefetch_tasks);
    client_->shared_prefetch_tasks = shared_prefetch_tasks;
  }

  std::string put(const std::string& key, std::size_t size, int seed = 0) {
    std::string data = pattern(size, seed);
    memory_->put("b", key, platform::Bytes::copy_from(data));
    return data;
  }

  std::shared_ptr<ReadStream> open(const std::string& key, bool known = false,
                                   bool with_sliding_window = false, bool preload = false,
                                   std::optional<std::int64_t> part_size = std::nullopt) {
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    if (known) {
      auto object = memory_->stat("b", key);
      EXPECT_TRUE(object.has_value());
      etag = object->etag;
      size = object->size;
      crc64 = object->crc64;
    }
    return run(*runtime_, client_->async_get_object("b", key, etag, size, crc64, preload, false,
                                                    with_sliding_window, part_size, std::nullopt,
                                                    std::nullopt));
  }

  // Reads the whole stream with reads of `length` bytes from offset 0, then
  // once more at the end; the bytes read, or the first error.
  static yorv_sdk::Result<std::string> read_all(ReadStream& stream, std::int64_t length,
                                                bool read_once = false) {
    std::string out;
    while (true) {
      auto piece = stream.read(static_cast<std::int64_t>(out.size()), length, read_once);
      if (!piece) return std::unexpected(piece.error());
      if (!*piece) return out;
      out.append((*piece)->view());
    }
  }

  // Reads the whole object from offset 0, asking a failed read again at its
  // offset until `failures` reads failed; every byte handed out must be the
  // object's. The bytes read, or the last error.
  static yorv_sdk::Result<std::string> read_through(ReadStream& stream, const std::string& data,
                                                    std::int64_t length, int failures = 8) {
    std::string out;
    while (true) {
      auto piece = stream.read(static_cast<std::int64_t>(out.size()), length, false);
      if (!piece) {
        if (--failures < 0) return std::unexpected(piece.error());
        continue;
      }
      if (!*piece) return out;
      const std::string_view got = (*piece)->view();
      EXPECT_EQ(got, std::string_view(data).substr(out.size(), got.size()))
          << "wrong bytes at " << out.size();
      out.append(got);
    }
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<MemoryUniClient> memory_ = std::make_shared<MemoryUniClient>(65536);
  std::shared_ptr<FaultUniClient> faults_ = std::make_shared<FaultUniClient>(memory_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<yorv_client::YorvClient> client_;
};

}  // namespace yorvnativeclient_core::read_stream::testing

namespace yorvnativeclient_core::read_stream::testing {

// What a stream's fetch context holds, read under its lock.
struct ContextView {
  std::int64_t read_offset = 0;
  std::int64_t next_offset = 0;
  std::int64_t next_part_size = 0;
  std::int64_t sequential_reads = 0;
  std::int64_t max_read_length = 0;
  std::size_t queued_tasks = 0;
  bool has_current = false;
  std::int64_t window_bytes = 0;
  std::int64_t shared_tasks = 0;
  bool check_crc = false;
  std::uint64_t running_crc64 = 0;
};

inline asio::awaitable<ContextView> view_of(ReadStream& stream) {
  platform::AsyncMutex::Guard guard = co_await stream.fetcher().lock();
  const FetchContext& context = stream.fetcher().context_unlocked();
  ContextView view;
  view.read_offset = context.read_offset;
  view.next_offset = context.next_offset;
  view.next_part_size = context.next_part_size;
  view.sequential_reads = context.sequential_reads;
  view.max_read_length = context.max_read_length;
  view.queued_tasks = context.tasks.size();
  view.has_current = context.current_task.has_value();
  view.window_bytes = context.window.total();
  view.shared_tasks = context.shared_tasks->load();
  view.check_crc = context.check_crc;
  view.running_crc64 = context.running_crc64;
  co_return view;
}

}  // namespace yorvnativeclient_core::read_stream::testing
