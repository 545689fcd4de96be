// The public face of a read stream: construction, the blocking and
// asynchronous operations, close, and the summary line of its drop.
#include "yorvnativeclient_core/read/read_stream.h"

#include <utility>

#include "platform/log/log.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::read_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::read_stream";

// Copies the fields instead of moving them, because the constructor hands the same args to the
// fetcher and afterwards still reads the runtime and the flags from them.
std::shared_ptr<ObjectInfo> object_info_of(ReadStreamArgs& args) {
  return std::make_shared<ObjectInfo>(args.bucket, args.key, args.version_id, args.etag,
                                      args.size, args.crc64);
}

// The braces fill ReadStreamArgs by position, so this order must match the order of its fields.
// Neighbours of one type, such as part_size and max_prefetch_tasks or the three flags, would swap
// without a compile error.
ReadStreamArgs pack(std::shared_ptr<yorv_client::YorvClient> client,
                    std::shared_ptr<platform::Runtime> runtime,
                    std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context,
                    std::string bucket, std::string key, std::optional<std::string> etag,
                    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64,
                    std::int64_t part_size, std::int64_t max_prefetch_tasks, bool enable_crc,
                    bool fixed_part_size, bool with_sliding_window,
                    std::optional<std::string> version_id,
                    std::shared_ptr<cache::DiskBlockCache> disk_cache,
                    common::BufferPool buffer_pool, std::optional<SSEType> sse,
                    std::shared_ptr<metrics::MClient> metrics_client) {
  return ReadStreamArgs{std::move(client),
                        std::move(runtime),
                        std::move(shared_prefetch_context),
                        std::move(bucket),
                        std::move(key),
                        std::move(etag),
                        size,
                        crc64,
                        part_size,
                        max_prefetch_tasks,
                        enable_crc,
                        fixed_part_size,
                        with_sliding_window,
                        std::move(version_id),
                        std::move(disk_cache),
                        std::move(buffer_pool),
                        std::move(sse),
                        std::move(metrics_client)};
}

}  // namespace

// object_info_ is read back from fetcher_, so the class has to declare fetcher_ first: members are
// initialised in declaration order, whatever the order of this list.
ReadStream::ReadStream(ReadStreamArgs args)
    : fetcher_(args, object_info_of(args)),
      runtime_(args.runtime),
      object_info_(fetcher_.object_info()),
      fixed_part_size_(args.fixed_part_size),
      with_sliding_window_(args.with_sliding_window),
      enable_crc_(args.enable_crc) {}

ReadStream::ReadStream(std::shared_ptr<yorv_client::YorvClient> client,
                       std::shared_ptr<platform::Runtime> runtime,
                       std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context,
                       std::string bucket, std::string key, std::optional<std::string> etag,
                       std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64,
                       std::int64_t part_size, std::int64_t max_prefetch_tasks, bool enable_crc,
                       bool fixed_part_size, bool with_sliding_window,
                       std::optional<std::string> version_id,
                       std::shared_ptr<cache::DiskBlockCache> disk_cache,
                       common::BufferPool buffer_pool, std::optional<SSEType> sse,
                       std::shared_ptr<metrics::MClient> metrics_client)
    : ReadStream(pack(std::move(client), std::move(runtime), std::move(shared_prefetch_context),
                      std::move(bucket), std::move(key), std::move(etag), size, crc64, part_size,
                      max_prefetch_tasks, enable_crc, fixed_part_size, with_sliding_window,
                      std::move(version_id), std::move(disk_cache), std::move(buffer_pool),
                      std::move(sse), std::move(metrics_client))) {}

// A destructor cannot await, so it only raises the abort and does not wait for jobs to end. The
// summary can still ask the fetcher for its counts, since members are destroyed after this body.
ReadStream::~ReadStream() {
  fetcher_.raise_abort();
  YORV_INFO(common::get_audit_log(), kModule,
            "[read_stream] read stream dropped, bucket: {}, key: {}, request count: {}, "
            "request_cost: {} ms, id: {}",
            object_info_->bucket(), object_info_->key(), fetcher_.request_count(),
            fetcher_.request_cost(), fetcher_.id());
}

// An empty optional means there was nothing to read, at or past the object's end or for a zero
// length; it is not an error. With a size of 100, a read of 20 at offset 90 gives 10 bytes, and
// the next one at 100 gives the empty optional. A result of several chunks is copied into one
// buffer by take(), while a single chunk is handed over as it is.
asio::awaitable<yorv_sdk::Result<std::optional<platform::Bytes>>> ReadStream::async_read(
    std::int64_t offset, std::int64_t length, bool read_once) {
  auto outcome = co_await fetcher_.read(offset, length, read_once);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return std::optional<platform::Bytes>();
  co_return (*outcome)->take();
}

asio::awaitable<yorv_sdk::Result<std::optional<BytesResult>>> ReadStream::async_read_chunks(
    std::int64_t offset, std::int64_t length, bool read_once) {
  // The last argument matters only with read_once: after the first chunk, the fetcher adds those
  // the current task already has queued, without waiting for more. The chunks are returned
  // unjoined, which saves the copy async_read may make.
  co_return co_await fetcher_.read(offset, length, read_once, true);
}

yorv_sdk::Result<std::optional<platform::Bytes>> ReadStream::read(std::int64_t offset,
                                                                  std::int64_t length,
                                                                  bool read_once) {
  // Three layers to unwrap: no value means the read could not be served without waiting and must
  // take the path below; then comes the read's own error; then the empty optional for the end of
  // the object.
  if (auto now = fetcher_.try_read_now(offset, length, read_once)) {
    if (!*now) return std::unexpected(std::move(now->error()));
    if (!**now) return std::optional<platform::Bytes>();
    return (**now)->take();
  }
  auto outcome = runtime_->block_on(async_read(offset, length, read_once));
  // This is the failure of block_on itself, which has another error type and is rewrapped. An
  // error of the read travels inside *outcome and is returned unchanged.
  if (!outcome) return std::unexpected(common::new_yorv_error_with_string(outcome.error().message));
  return std::move(*outcome);
}

// Marked closed before the abort is awaited, so that a read arriving in the meantime is refused
// instead of starting fetches again.
asio::awaitable<void> ReadStream::async_close() {
  fetcher_.mark_closed();
  co_await fetcher_.abort();
}

// Tries first to close without blocking. Otherwise the abort is raised before the reset queues for
// the lock, as a running read holds that lock through all its waits.
void ReadStream::close() {
  if (fetcher_.try_close_now()) return;
  fetcher_.mark_closed();
  // Refused on a runtime thread: the raised abort stops the jobs all the
  // same, and the drop releases what the reset would have.
  fetcher_.raise_abort();
  (void)runtime_->block_on(fetcher_.reset_with_lock());
}

asio::awaitable<EtagSize> ReadStream::latched() {
  if (!object_info_->is_set()) {
    // Nothing else would set the latch of a stream opened without etag and
    // size whose first fetch was never started: start it. When the lock is
    // taken, its holder (a read, a first fetch) starts one, or a close has
    // raised the abort; the latch is never waited for under the lock.
    if (std::optional<platform::AsyncMutex::Guard> guard = fetcher_.try_lock()) {
      // The unlocked accessor is allowed here because guard holds the lock until the end of this
      // block, before the wait below.
      FetchContext& context = fetcher_.context_unlocked();
      // A current or queued task means fetching has already begun, and a second first fetch would
      // duplicate it.
      if (!context.current_task && context.tasks.empty() && !fetcher_.abort_signal()->is_raised()) {
        std::optional<FetchTask> first = fetcher_.start_first_fetch_task(context, std::nullopt);
        if (first) fetcher_.make_current(context, std::move(*first));
      }
    }
    // Tested outside the lock's block, so it also covers a lock held by a close. Setting the latch
    // without an error releases every waiter: a read that sees the negative size with no error
    // reports a closed stream.
    if (fetcher_.abort_signal()->is_raised() && !object_info_->is_set()) {
      // An aborted stream fetches nothing more.
      object_info_->set_unknown(std::nullopt);
    }
  }
  co_return co_await object_info_->wait();
}

// A failed lookup is not reported here, nor by the size and CRC-64 getters; only
// async_fetch_etag_size_err gives the error.
asio::awaitable<std::string> ReadStream::async_etag() {
  EtagSize value = co_await latched();
  co_return std::move(value.etag);
}

// Negative when the lookup failed or was stopped, so callers must check the sign before using it
// as a length.
asio::awaitable<std::int64_t> ReadStream::async_size() {
  EtagSize value = co_await latched();
  co_return value.size;
}

// Zero also stands for no known CRC-64: the check at the end of a pass then only logs a warning
// for a non-empty object.
asio::awaitable<std::uint64_t> ReadStream::async_crc64() {
  EtagSize value = co_await latched();
  co_return value.crc64;
}

asio::awaitable<std::optional<yorv_sdk::YorvError>> ReadStream::async_fetch_etag_size_err() {
  EtagSize value = co_await latched();
  co_return std::move(value.err);
}

// When block_on is refused, as on a runtime thread, this answers from the latch without waiting.
// An empty string may then only mean that the etag is not known yet.
std::string ReadStream::etag() {
  auto value = runtime_->block_on(async_etag());
  if (value) return std::move(*value);
  return object_info_->try_get_etag().value_or(std::string());
}

// Falls back like etag(), with -1 for a size not latched yet.
std::int64_t ReadStream::size() {
  auto value = runtime_->block_on(async_size());
  if (value) return *value;
  return object_info_->try_get_size().value_or(-1);
}

std::uint64_t ReadStream::crc64() {
  auto value = runtime_->block_on(async_crc64());
  if (value) return *value;
  std::optional<EtagSize> latched = object_info_->try_get();
  return latched ? latched->crc64 : 0;
}

// After a refused block_on, no error can also mean that the lookup has not finished.
std::optional<yorv_sdk::YorvError> ReadStream::fetch_etag_size_err() {
  auto value = runtime_->block_on(async_fetch_etag_size_err());
  if (value) return std::move(*value);
  std::optional<EtagSize> latched = object_info_->try_get();
  return latched ? latched->err : std::nullopt;
}

// Lets the opener start the lookup early and under its own permit. Otherwise the first read or
// latched() starts it, without one.
asio::awaitable<void> ReadStream::trigger_first_fetch_task(
    std::optional<common::FetchPermit> fetch_permit) {
  co_await fetcher_.trigger_first_fetch_task(std::move(fetch_permit));
}

}  // namespace yorvnativeclient_core::read_stream
