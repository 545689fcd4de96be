#pragma once
// Write streams over the in-memory storage service: a client assembled over
// a WriteMemoryBackend, helpers that open, write and close streams, and
// tasks that run a stream's asynchronous operations so that a test can
// abandon them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/codec/crc.h"
#include "support/core_test_support.h"
#include "support/recording_sink.h"
#include "support/write_memory_backend.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/write/object_uploader.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient_core::write_testing {

using testing::eventually;
using testing::run;
using testing::test_runtime;
using write_stream::EtagSize;
using write_stream::WriterInputs;
using write_stream::WriteStream;

inline constexpr std::int64_t kMiB = 1048576;

// Bytes that differ from one offset to the next, so a misplaced range shows.
inline std::string pattern(std::size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

// Writes until done or until a write fails (the stream may learn of a
// background failure at any write); false when one failed.
inline bool write_until_failure(WriteStream& stream, const std::string& data, std::size_t piece) {
  for (std::size_t at = 0; at < data.size(); at += piece) {
    if (!stream.write(std::string_view(data).substr(at, piece))) return false;
  }
  return true;
}

class WriteStreamFixture : public ::testing::Test {
 protected:
  void SetUp() override { client_ = make_client(); }

  // A client over the memory backend; buffer quota 0 means unlimited.
  std::shared_ptr<yorv_client::YorvClient> make_client(std::uint64_t buffer_quota = 0,
                                                       std::int64_t buffer_size = kMiB / 4) {
    buffer_quota_ = QuotaLimiter::create(buffer_quota);
    auto client = std::make_shared<yorv_client::YorvClient>(
        common::BufferPool(buffer_size, buffer_size * 4, buffer_quota_));
    client->uni_client = backend_;
    client->runtime = runtime_;
    client->metrics_client = sink_;
    client->temp_file_quota_limiter = QuotaLimiter::create(0);
    client->write_part_size = kMiB;
    return client;
  }

  WriterInputs inputs(std::int64_t part_size = kMiB) {
    WriterInputs in;
    in.bucket = "b";
    in.key = "k";
    in.client = client_;
    in.runtime = runtime_;
    in.buffer_pool = client_->buffer_pool;
    in.temp_file_quota = client_->temp_file_quota_limiter;
    in.metrics = sink_;
    in.part_size = part_size;
    in.part_task_limit = 3;
    in.enable_crc = true;
    return in;
  }

  std::unique_ptr<WriteStream> open(WriterInputs in) {
    auto made = runtime_->block_on(WriteStream::create(std::move(in)));
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    auto& inner = *made;
    EXPECT_TRUE(inner.has_value()) << (inner ? "" : inner.error().to_string());
    return inner ? std::move(*inner) : nullptr;
  }

  std::unique_ptr<WriteStream> put(std::int64_t part_size = kMiB) { return open(inputs(part_size)); }

  // An uploader of its own for "b"/"k", as a write stream makes one, for
  // tests that drive its steps directly; null after a failed assertion.
  std::unique_ptr<write_stream::ObjectUploader> make_uploader(std::int64_t part_size,
                                                              std::int64_t part_task_limit = 3) {
    auto param = std::make_shared<const write_stream::WriteParam>(
        write_stream::WriteParam{WriteParameters{}, "b", "k", std::nullopt, std::nullopt});
    write_stream::ObjectUploader::Inputs in{std::nullopt,
                                            std::nullopt,
                                            std::nullopt,
                                            client_,
                                            sink_,
                                            runtime_,
                                            param,
                                            nullptr,
                                            client_->buffer_pool,
                                            client_->temp_file_quota_limiter,
                                            std::make_shared<std::atomic<std::int32_t>>(0),
                                            std::make_shared<std::atomic<std::uint64_t>>(0),
                                            std::make_shared<platform::Notify>(),
                                            part_size,
                                            part_task_limit,
                                            std::nullopt,
                                            true};
    auto made = runtime_->block_on(write_stream::ObjectUploader::create(std::move(in)));
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    EXPECT_TRUE(made->has_value()) << (*made ? "" : made->error().to_string());
    return *made ? std::move(**made) : nullptr;
  }

  // Writes `data` in pieces of `piece` bytes.
  static void write_all(WriteStream& stream, const std::string& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto written = stream.write(std::string_view(data).substr(at, piece));
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
  }

  // The object's bytes and CRC-64 as stored.
  void expect_object(const std::string& key, const std::string& data) {
    auto stored = backend_->object(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(stored->data.size(), data.size());
    EXPECT_TRUE(stored->data == data);
    EXPECT_EQ(stored->crc64, platform::crc64(0, data));
  }

  // Starts an operation of the stream as a task that the test can abort.
  template <class T>
  platform::JoinHandle<T> start(asio::awaitable<T> operation) {
    return runtime_->spawn(std::move(operation));
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime(4);
  std::shared_ptr<WriteMemoryBackend> backend_ = std::make_shared<WriteMemoryBackend>();
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<QuotaLimiter> buffer_quota_;
  std::shared_ptr<yorv_client::YorvClient> client_;
};

}  // namespace yorvnativeclient_core::write_testing
