#pragma once
// One byte range of an object as a read stream sees it: the reader's handle
// on the range (FetchTask) and the background job that fetches it
// (FetchTaskContext), from storage in one ranged get or block by block
// through the client's disk cache.
//
// The job pushes the range's bytes as chunks into the task's queue, in
// object order; a failure arrives as one error chunk. The reader takes the
// chunks through FetchTask::read and stops a task with FetchTask::drain,
// which closes the queue, releases what it holds, gives back a borrowed
// prefetch slot and waits for the job: the job watches the stream's abort
// and the task's wake-up in every wait that can last (permit, request,
// body), so a drain never waits for a slow transfer to run out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/notify.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/shared_prefetch_context.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/read/abort_signal.h"
#include "yorvnativeclient_core/read/chunk.h"
#include "yorvnativeclient_core/read/chunk_queue.h"
#include "yorvnativeclient_core/read/fetch_permit.h"
#include "yorvnativeclient_core/read/object_info.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client
namespace yorvnativeclient_core::cache {
class DiskBlockCache;
}  // namespace yorvnativeclient_core::cache

namespace yorvnativeclient_core::read_stream {

// The tail of a chunk that a read cut, delivered first by the next read.
class ChunkHolder {
 public:
  // Drops (releasing) the chunk held before, if any.
  void set(Chunk chunk) { chunk_ = std::move(chunk); }
  std::optional<Chunk> take() noexcept {
    std::optional<Chunk> chunk = std::move(chunk_);
    chunk_.reset();
    return chunk;
  }
  bool empty() const noexcept { return !chunk_.has_value(); }
  const Chunk* peek() const noexcept { return chunk_ ? &*chunk_ : nullptr; }

 private:
  std::optional<Chunk> chunk_;
};

// What every fetch job of one stream shares with the stream.
struct FetchShared {
  std::shared_ptr<yorv_client::YorvClient> client;
  std::shared_ptr<metrics::MClient> metrics;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<std::atomic<std::int32_t>> request_count;
  std::shared_ptr<std::atomic<std::uint64_t>> request_cost;  // whole milliseconds
  std::shared_ptr<cache::DiskBlockCache> cache;              // null: fetch from storage
  common::BufferPool buffer_pool;
  std::shared_ptr<AbortSignal> abort;
  std::optional<SSEType> sse;
  // The stream checks CRC-64s: every answer's must agree with the object's.
  bool enable_crc = false;
};

// What the ranged gets of one task have delivered so far. It outlives a
// cut answer: the next request asks for the rest of the range only.
struct RangeProgress {
  std::int64_t received = 0;   // bytes handed on, from the task's start
  std::int64_t expected = -1;  // the task's length, once an answer told it
  std::int64_t cursor = 0;     // object offset of the next byte
  std::optional<platform::Crc64> digest;
};

class FetchTask {
 public:
  FetchTask() = default;
  FetchTask(FetchTask&& other) noexcept;
  FetchTask& operator=(FetchTask&& other) noexcept;
  FetchTask(const FetchTask&) = delete;
  FetchTask& operator=(const FetchTask&) = delete;
  // A task dropped without a drain (a read abandoned while it skipped
  // through the task) stops its job and gives its borrowed slot back: no
  // one reads what the job would fetch on.
  ~FetchTask() { stop_now(); }

  // The next piece of the range, at most `length` bytes (a longer chunk is
  // cut and its tail kept for the next read), or an error chunk whole;
  // nothing once the queue is closed and empty.
  asio::awaitable<std::optional<Chunk>> read(std::int64_t length);
  // read() of a data piece already queued that starts at `at`, without
  // waiting. Nothing when none is queued or the task's size is not known
  // yet; a queued error chunk or a piece at another offset is then held
  // for the next read(), which reports it.
  std::optional<Chunk> try_read(std::int64_t length, std::int64_t at);
  // Bytes a try_read can take now: the held tail and what is queued.
  std::int64_t readable_now() const;
  // Stops the task and waits for its job to end. Safe to repeat: a borrowed
  // slot is given back once.
  asio::awaitable<void> drain();
  // drain() of a task whose job has ended (or never ran): false, with
  // nothing done, while the job still runs.
  bool try_drain();
  // start_offset + total, once the total is known.
  asio::awaitable<std::int64_t> end_offset();
  // start_offset + the bytes the job has queued so far.
  std::int64_t available_offset() const noexcept;
  // The offset of the next byte a read takes; nothing while the task's
  // size is not known.
  std::optional<std::int64_t> read_position() const;
  void mark_current(const common::BufferPool& pool);
  void unmark_current() noexcept;

  // Takes one slot of the client-wide budget; given back by drain or drop.
  void mark_borrowed();
  // What drain does before it waits for the job.
  void stop_now();

  // Spawns the job on the stream's runtime and returns at once. `size_to_learn`
  // is this task's own size record when the object's size was not known when
  // the task was made: the job then learns and latches etag and size.
  // `near_reader`: the reader waits for this task now, so the job runs on
  // the calling worker (when called on one), where its request's callbacks
  // hand chunks to the reader without waking another thread; jobs started
  // ahead go to the least loaded worker.
  platform::JoinHandle<void> async_fetch(const FetchShared& shared,
                                         std::optional<common::FetchPermit> prefetch_token,
                                         std::int64_t length,
                                         std::shared_ptr<FetchTaskSize> size_to_learn,
                                         bool near_reader = false);

  std::shared_ptr<FetchTaskSize> task_size;
  std::shared_ptr<std::atomic<std::int64_t>> stream_borrowed;
  std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch;
  std::shared_ptr<ObjectInfo> object_info;
  std::shared_ptr<std::atomic<std::int64_t>> delivered;
  std::shared_ptr<ChunkQueue> chunk_queue;
  std::shared_ptr<platform::Notify> task_wakeup;
  ChunkHolder leftover;
  // Present when the stream's CRC-64 check was armed when the task was made.
  std::shared_ptr<std::atomic<std::uint64_t>> crc64_cell;
  // With crc64_cell: how many bytes from the start it covers when the job
  // gave up before the range's end (-1 while it has not).
  std::shared_ptr<std::atomic<std::int64_t>> crc64_partial;
  std::optional<platform::JoinHandle<void>> join_handle;
  std::shared_ptr<yorv_client::YorvClient> client;
  PrimaryFlag current;
  std::int64_t start_offset = 0;
  std::int64_t chunk_size = 0;
  bool borrowed = false;

 private:
  void give_back_slot() noexcept;
  // Whether a borrowed slot is still held (borrowed stays set once given back).
  bool slot_held_ = false;
};

// The record of one running fetch job.
struct FetchTaskContext {
  explicit FetchTaskContext(FetchShared shared_handles) : shared(std::move(shared_handles)) {}

  FetchShared shared;
  std::shared_ptr<ObjectInfo> object_info;
  std::shared_ptr<FetchTaskSize> task_size;
  std::shared_ptr<std::atomic<std::int64_t>> delivered;
  std::shared_ptr<ChunkQueue> chunk_queue;
  std::shared_ptr<platform::Notify> task_wakeup;
  PrimaryFlag current;
  std::int64_t start_offset = 0;
  std::int64_t length = 0;
  std::int64_t chunk_size = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> crc64_cell;
  std::shared_ptr<std::atomic<std::int64_t>> crc64_partial;

  // The job: permit, then storage or the cache, then the queue's close.
  static asio::awaitable<void> run_fetch_task(std::shared_ptr<FetchTaskContext> context,
                                              std::optional<common::FetchPermit> prefetch_token,
                                              std::shared_ptr<FetchTaskSize> size_to_learn);

  // Cuts `data` into chunks of at most chunk_size at `cursor` and queues
  // them; false once they can no longer all be delivered.
  asio::awaitable<bool> consume_data(platform::Bytes data, std::int64_t& cursor);

  asio::awaitable<void> fetch_from_server(const std::shared_ptr<FetchTaskSize>& size_to_learn);
  // One request of what `progress` still lacks of the range, and its body;
  // true to send another (a body cut or ended short, with retries left).
  asio::awaitable<bool> server_attempt(const std::shared_ptr<FetchTaskSize>& size_to_learn,
                                       RangeProgress& progress, std::int64_t& retries_left,
                                       bool& answered);
  asio::awaitable<void> fetch_from_cache(cache::DiskBlockCache& cache);

  // The queue was closed by a drain, or the stream aborted.
  bool stopped() const { return chunk_queue->is_closed() || shared.abort->is_raised(); }
  // Pushes one error chunk (dropped when the queue is closed).
  asio::awaitable<void> push_error(yorv_sdk::YorvError error);
  void add_request(std::chrono::steady_clock::time_point since);
  void add_cost(std::chrono::steady_clock::time_point since);
};

}  // namespace yorvnativeclient_core::read_stream
