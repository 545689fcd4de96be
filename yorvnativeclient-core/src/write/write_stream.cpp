/*
 * Offers one ObjectWriter through two sets of calls: the blocking ones run the writer's coroutine
 * to its end on the runtime, and the async_ ones hand the same coroutine to the caller. The stream
 * itself holds just the names for its log line, the runtime and the writer, so state and ordering
 * of writes are the writer's. Creation clamps the part size before the writer sees it.
 */
#include "yorvnativeclient_core/write/write_stream.h"

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::write_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::write_stream";

}  // namespace

// Zero and negative sizes select the default, and larger ones are cut to kMaxPartSize. A size of 1
// is kept as 1.
std::int64_t clamp_part_size(std::int64_t part_size) noexcept {
  if (part_size < 1) return kDefaultWritePartSize;
  return std::min(part_size, kMaxPartSize);
}

asio::awaitable<yorv_sdk::Result<std::unique_ptr<WriteStream>>> WriteStream::create(
    WriterInputs inputs) {
  // Copied out first, because inputs is moved into the writer below and the stream still needs
  // these three afterwards.
  std::string bucket = inputs.bucket;
  std::string key = inputs.key;
  auto runtime = inputs.runtime;
  inputs.part_size = clamp_part_size(inputs.part_size);
  auto writer = co_await ObjectWriter::create(std::move(inputs));
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  co_return std::make_unique<WriteStream>(std::move(*writer), std::move(bucket), std::move(key),
                                          std::move(runtime));
}

WriteStream::WriteStream(std::unique_ptr<ObjectWriter> writer, std::string bucket, std::string key,
                         std::shared_ptr<platform::Runtime> runtime)
    : writer_(std::move(writer)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      runtime_(std::move(runtime)) {}

// The log line reads the writer's counters and id, so the writer is let go after it.
WriteStream::~WriteStream() {
  YORV_INFO(common::get_audit_log(), kModule,
            "[write_stream] write stream dropped, bucket: {}, key: {}, request count: {}, "
            "request_cost: {} ms, id: {}",
            bucket_, key_, writer_->request_count(), writer_->request_cost(),
            writer_->stream_id());
  writer_.reset();
}

// Two layers can fail: the runtime may refuse to block, which becomes a client error here, or the
// operation itself fails and its result passes through unchanged.
template <class T>
yorv_sdk::Result<T> WriteStream::block(asio::awaitable<yorv_sdk::Result<T>> operation) {
  auto outcome = runtime_->block_on(std::move(operation));
  if (!outcome) return std::unexpected(yorv_client::blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

yorv_sdk::Result<std::int64_t> WriteStream::write(std::span<const std::uint8_t> data) {
  return block(writer_->write(data));
}

yorv_sdk::Result<std::int64_t> WriteStream::write(std::string_view data) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

yorv_sdk::Result<void> WriteStream::flush(bool flush_to_remote) {
  return block(writer_->flush(flush_to_remote));
}

yorv_sdk::Result<void> WriteStream::close() { return block(writer_->release()); }

yorv_sdk::Result<void> WriteStream::abort() { return block(writer_->abort()); }

// Asked of the writer at once, so that the write takes its turn now.
asio::awaitable<yorv_sdk::Result<std::int64_t>> WriteStream::async_write(
    std::span<const std::uint8_t> data) {
  return writer_->write(data);
}

// Like async_write this is no coroutine, so the writer is called before the caller awaits.
asio::awaitable<yorv_sdk::Result<std::int64_t>> WriteStream::async_write_kept(
    platform::Bytes data) {
  return writer_->write_kept(std::move(data));
}

// A coroutine, unlike the writes: the writer is first called when the result is awaited.
asio::awaitable<yorv_sdk::Result<void>> WriteStream::async_flush(bool flush_to_remote) {
  co_return co_await writer_->flush(flush_to_remote);
}

asio::awaitable<yorv_sdk::Result<void>> WriteStream::async_close() {
  co_return co_await writer_->release();
}

asio::awaitable<yorv_sdk::Result<void>> WriteStream::async_abort() {
  co_return co_await writer_->abort();
}

}  // namespace yorvnativeclient_core::write_stream
