#pragma once
// A random-write stream: one object cut into parts of the context's part
// size, each held by a PartWriteStream, all sharing one WriteContext.
//
// Its flush commits the whole object: a one-part object through its one
// part (a put, an empty put, an object copy, or one part completed on its
// own), a larger one as a multipart upload with one task per part on the
// client's runtime (untouched parts copied on the service, the others
// filled from the stored object and uploaded) and a completion in part
// order. Its close commits, invalidates and releases every part's data;
// its abort releases every part's data and aborts the multipart upload. A
// close or an abort dropped before it was done with the upload (a client
// close cut short by its time limit) still has the upload aborted.
//
// Opening streams and writing user bytes into them are not part of this
// library's surface; create() builds a stream over a context.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/random_write/part_write_stream.h"
#include "yorvnativeclient_core/random_write/stream_registry.h"
#include "yorvnativeclient_core/random_write/write_context.h"

namespace yorvnativeclient_core::random_write_stream {

using PartStreams = std::vector<std::shared_ptr<PartWriteStream>>;
// (etag, object length) of a committed object.
using FlushResult = std::pair<std::string, std::int64_t>;
using PartOperation = std::function<asio::awaitable<InternalResult<void>>(
    std::shared_ptr<PartWriteStream>, std::int64_t)>;

// Parts of an object of `length` bytes: (length - 1) / part_size + 1, so an
// empty object has one, empty, part.
std::int64_t part_count(std::int64_t length, std::int64_t part_size) noexcept;

class RandomWriteStream final : public RandomReadWriteStreamInner,
                                public std::enable_shared_from_this<RandomWriteStream> {
 public:
  // A stream with a part for every part of the context's length.
  static std::shared_ptr<RandomWriteStream> create(std::shared_ptr<WriteContext> write_context,
                                                   std::shared_ptr<void> handle = nullptr);
  RandomWriteStream(std::shared_ptr<WriteContext> write_context, std::shared_ptr<void> handle);
  // Writes the stream's summary line; commits, aborts and releases nothing.
  ~RandomWriteStream() override;

  asio::awaitable<yorv_sdk::Result<void>> async_abort() override;
  bool fast_abort(std::string reason) override;
  asio::awaitable<yorv_sdk::Result<void>> async_close_and_invalid() override;
  std::string bucket() const override { return write_context->write_param.bucket; }
  std::string key() const override { return write_context->key(); }

  asio::awaitable<InternalResult<FlushResult>> do_async_flush();
  asio::awaitable<yorv_sdk::Result<void>> do_async_abort(std::string reason, bool in_background);

  struct PartLists {
    PartStreams valid;
    PartStreams invalid;
  };
  // Makes sure parts 1..n of the current length exist (with a target, also
  // parts 1..target) and takes out those beyond n.
  yorv_sdk::Result<PartLists> ensure_valid_part_write_streams(std::optional<std::int64_t> target);
  static asio::awaitable<void> recycle_invalid_part_write_streams(PartStreams invalid);
  asio::awaitable<InternalResult<FlushResult>> do_async_multipart_flush_common(
      PartStreams valid, std::pair<bool, std::string> write_policy, PartOperation operation);

  // Every part of the map, in part order.
  PartStreams part_write_streams() const;
  std::int64_t max_part_number() const;

  const std::shared_ptr<WriteContext> write_context;

 private:
  asio::awaitable<InternalResult<FlushResult>> flush_one_part(
      std::shared_ptr<PartWriteStream> part, const std::pair<bool, std::string>& write_policy);
  std::shared_ptr<PartWriteStream> new_part(std::int64_t part_number);
  // Releases the local data of every listed part, logging each failure
  // (its text after "error" when error_word is set).
  asio::awaitable<void> recycle_all(PartStreams parts, bool error_word) const;

  const std::shared_ptr<void> handle_;
  mutable std::shared_mutex parts_lock_;
  std::unordered_map<std::int64_t, std::shared_ptr<PartWriteStream>> parts_;
  std::int64_t max_part_number_ = 0;
  // A close committed the stream; read and written under the exclusive
  // operation_lock.
  bool committed_at_close_ = false;
};

// Armed over the part of a close or an abort that owes the stream's
// multipart upload a completion or an abort. Destroyed armed, that is when
// the operation was dropped there (a close cut short by its time limit), it
// marks the stream aborted and aborts the upload in a task of its own on
// the client's runtime, unless that runtime is shut down: nothing else
// would, and the upload would hold its parts on the service.
class UploadAbandonGuard {
 public:
  // A null context leaves the guard disarmed.
  UploadAbandonGuard(std::shared_ptr<WriteContext> context, std::string_view operation)
      : context_(std::move(context)), operation_(operation) {}
  UploadAbandonGuard(const UploadAbandonGuard&) = delete;
  UploadAbandonGuard& operator=(const UploadAbandonGuard&) = delete;
  ~UploadAbandonGuard();

  void disarm() noexcept { context_.reset(); }

 private:
  std::shared_ptr<WriteContext> context_;
  std::string_view operation_;
};

// Runs every operation concurrently on the calling task and waits for all.
// A caller cancelled meanwhile passes the cancellation on to them and, once
// they have all ended, unwinds with operation_aborted.
asio::awaitable<void> run_concurrently(std::vector<asio::awaitable<void>> operations);

}  // namespace yorvnativeclient_core::random_write_stream
