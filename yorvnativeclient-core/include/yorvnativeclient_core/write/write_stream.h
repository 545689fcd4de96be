#pragma once
// The core's handle for writing one object from its first byte to its
// last, shared by the Python object and every call in progress.
//
// Blocking forms (write, flush, close, abort) run the writer's operation on
// the client's runtime from a thread outside every runtime; the async_
// forms are the same operations for callers already on a runtime. A stream
// dropped without close or abort abandons its upload: nothing is
// committed, its multipart upload is aborted.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/write/object_writer.h"

namespace yorvnativeclient_core::write_stream {

// Part sizes below 1 become this; above kMaxPartSize, kMaxPartSize.
inline constexpr std::int64_t kDefaultWritePartSize = 8388608;
inline constexpr std::int64_t kMaxPartSize = 5368709120;

std::int64_t clamp_part_size(std::int64_t part_size) noexcept;

class WriteStream {
 public:
  // Clamps the part size and builds the writer.
  static asio::awaitable<yorv_sdk::Result<std::unique_ptr<WriteStream>>> create(
      WriterInputs inputs);

  WriteStream(std::unique_ptr<ObjectWriter> writer, std::string bucket, std::string key,
              std::shared_ptr<platform::Runtime> runtime);
  // Records "dropped by user" unless a reason was recorded, and writes the
  // stream's summary line to the audit log.
  ~WriteStream();
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // Blocking: the bytes are copied into the stream before it returns.
  yorv_sdk::Result<std::int64_t> write(std::span<const std::uint8_t> data);
  yorv_sdk::Result<std::int64_t> write(std::string_view data);
  yorv_sdk::Result<void> flush(bool flush_to_remote);
  yorv_sdk::Result<void> close();
  yorv_sdk::Result<void> abort();
  bool is_closed() const noexcept { return writer_->is_closed(); }
  std::int64_t offset() const noexcept { return writer_->offset(); }

  asio::awaitable<yorv_sdk::Result<std::int64_t>> async_write(std::span<const std::uint8_t> data);
  // The write of an immutable buffer, kept instead of copied where that
  // pays (ObjectWriter::write_kept): the stream holds it until the parts it
  // fills are sent, and drops it on whichever thread that happens.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> async_write_kept(platform::Bytes data);
  asio::awaitable<yorv_sdk::Result<void>> async_flush(bool flush_to_remote);
  asio::awaitable<yorv_sdk::Result<void>> async_close();
  asio::awaitable<yorv_sdk::Result<void>> async_abort();

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& key() const noexcept { return key_; }
  ObjectWriter& writer() noexcept { return *writer_; }

 private:
  template <class T>
  yorv_sdk::Result<T> block(asio::awaitable<yorv_sdk::Result<T>> operation);

  std::unique_ptr<ObjectWriter> writer_;
  std::string bucket_;
  std::string key_;
  std::shared_ptr<platform::Runtime> runtime_;
};

}  // namespace yorvnativeclient_core::write_stream
