#pragma once
// The read handle of one object, with background prefetch.
//
// A ReadStream owns an ObjectFetcher, whose mutable state (FetchContext) sits
// behind one fair asynchronous lock: a read takes it after its closed check
// and holds it until it returns, across every wait. Inside, the fetcher
// decides whether a read continues the current pass or seeks (a short skip
// forward, a read-back from the window of recent bytes, or a reset), keeps a
// readable current task, starts further tasks ahead of a sequential reader
// (its own up to max_prefetch_tasks, then borrowed from the client-wide
// budget), and checks the CRC-64 of a whole sequential pass from offset 0.
//
// The fetch jobs never take the lock; they meet the reader through their
// tasks' queues and size records, and stop on the stream's abort signal,
// which close raises and which dropping the stream raises too.
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/async_mutex.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/shared_prefetch_context.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/read/abort_signal.h"
#include "yorvnativeclient_core/read/chunk.h"
#include "yorvnativeclient_core/read/chunk_queue.h"
#include "yorvnativeclient_core/read/fetch_permit.h"
#include "yorvnativeclient_core/read/fetch_task.h"
#include "yorvnativeclient_core/read/object_info.h"

namespace yorvnativeclient_core::read_stream {

inline constexpr std::int64_t kDefaultReadPartSize = 8388608;
inline constexpr std::int64_t kDefaultMaxPrefetchTasks = 3;
inline constexpr std::int64_t kFirstPartSize = 1048576;
inline constexpr std::int64_t kPartSizeGrowth = 8;
inline constexpr std::int64_t kMaxSeekSkip = 16777216;
inline constexpr std::int64_t kMaxSharedTasks = 20;
inline constexpr std::int64_t kWindowCapacity = 1048576;
inline constexpr std::int64_t kInitialReadLength = 131072;
inline constexpr std::int64_t kMaxReadLength = 1048576;
// The largest offset a fetch may reach. No object comes near the farthest
// read offset: a read beyond it is answered as one there (past the end,
// or the object's error), so that no fetch starts where its range would
// not fit in a signed 64-bit offset.
inline constexpr std::int64_t kLargestOffset = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kFarthestReadOffset = std::int64_t{1} << 62;
// Tasks are started ahead of a reader from its third sequential read on.
inline constexpr std::int64_t kSequentialReadsBeforePrefetch = 3;

// The chunks of one read, in object order.
class BytesResult {
 public:
  BytesResult() = default;
  static BytesResult new_with_chunk(Chunk chunk, std::int64_t size);
  // Appends a chunk that holds data and adds `size`; drops one without.
  bool concat(Chunk chunk, std::int64_t size);
  // One chunk: its bytes, handed over without copying (the chunk released
  // first). Several: one buffer holding them all, copied once. Nothing when
  // there is no chunk, or the only one is released or an error.
  std::optional<platform::Bytes> take();
  // Copies the bytes of every chunk, in order, to the front of `out` (which
  // holds at least total() bytes): a caller with a buffer of its own gets
  // the read's bytes with this one copy. The number of bytes copied.
  std::size_t copy_to(std::span<std::uint8_t> out) const;
  // The bytes as one view, when every chunk views the same storage and
  // each begins where the one before it ends: a caller that knows the
  // storage's owner may hand it on instead of copying. Nothing otherwise.
  std::optional<platform::Bytes> one_run() const;
  // The last chunk's bytes (empty when there is none).
  platform::Bytes last_bytes() const;

  std::int64_t total() const noexcept { return total_; }
  std::size_t count() const noexcept { return chunks_.size(); }

 private:
  // A vector, not a deque: most reads hold one chunk, and a deque makes two
  // allocations before its first element.
  std::vector<Chunk> chunks_;
  std::int64_t total_ = 0;
};

// A folded task of the pass: where it began, and the pass's CRC-64 before it.
struct CrcMark {
  std::int64_t start = 0;
  std::uint64_t crc64_before = 0;
};

// A folded task that a failed read went back into: its caller already holds
// the bytes from `start` up to the read's offset, taken from the first fetch
// of the range [start, end), after which the pass's CRC-64 was
// `crc64_after`. The range fetched again must give the same value.
struct CrcRecheck {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t crc64_after = 0;
};

// The mutable state of one stream; touched only under the fetcher's lock.
struct FetchContext {
  std::optional<FetchTask> current_task;
  std::deque<FetchTask> tasks;
  ChunkList window{kWindowCapacity};
  std::shared_ptr<std::atomic<std::int64_t>> shared_tasks;
  std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context;
  std::shared_ptr<std::atomic<std::int32_t>> request_count;
  std::shared_ptr<std::atomic<std::uint64_t>> request_cost;

  std::int64_t max_read_length = kInitialReadLength;
  std::int64_t read_offset = 0;
  std::int64_t next_part_size = kFirstPartSize;
  std::int64_t next_offset = 0;
  std::int64_t sequential_reads = 0;
  std::uint64_t running_crc64 = 0;
  // Where the bytes folded into running_crc64 end, and the folded tasks of
  // the read under way: a failed read of a verified pass starts again from
  // a task boundary whose CRC-64 is known (crc64_marks or crc64_end).
  std::int64_t crc64_end = 0;
  std::deque<CrcMark> crc64_marks;
  std::optional<CrcRecheck> crc64_recheck;
  // Bytes handed out in this pass differ from the same range fetched again:
  // the pass fails its check at its end, whatever the sum.
  bool crc64_damaged = false;
  // After such a failure: the offset of the failed read. A read there first
  // fetches again, and skips, the bytes from read_offset up to it.
  std::optional<std::int64_t> resume_offset;
  // Where the last read began. A read asked again there, once the stream
  // has moved on, may be one whose bytes never reached its caller (it was
  // cancelled after it took them, or its result was dropped): it goes back
  // as after a failure, so that it stays sequential and its pass verified.
  std::optional<std::int64_t> last_read_offset;
  // The mismatch that ended the pass: every later read fails with it until
  // a read at offset 0 begins a new pass.
  std::optional<yorv_sdk::YorvError> pass_error;
  bool with_sliding_window = false;
  bool enable_crc = true;
  bool check_crc = true;

  void push_task(FetchTask task, bool front);
  std::optional<FetchTask> pop_task();
  bool can_steal_shared_task(std::int64_t limit) const noexcept;
};

// What try_seek made of a read away from read_offset.
struct SeekOutcome {
  bool served = false;  // the stream now stands at the offset
  bool counts_as_sequential = false;
};

// Everything ReadStream's constructor takes, in its order.
struct ReadStreamArgs {
  std::shared_ptr<yorv_client::YorvClient> client;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context;
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  std::int64_t part_size = 0;
  std::int64_t max_prefetch_tasks = 0;
  bool enable_crc = true;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::string> version_id;
  std::shared_ptr<cache::DiskBlockCache> disk_cache;
  common::BufferPool buffer_pool;
  std::optional<SSEType> sse;
  std::shared_ptr<metrics::MClient> metrics_client;
};

class ObjectFetcher {
 public:
  explicit ObjectFetcher(ReadStreamArgs& args, std::shared_ptr<ObjectInfo> object_info);
  ObjectFetcher(const ObjectFetcher&) = delete;
  ObjectFetcher& operator=(const ObjectFetcher&) = delete;

  // One read: up to `length` bytes from `offset` (with read_once, one
  // chunk's worth); nothing at or past the end, for a length of 0 or less,
  // or with no task to read from. With `queued` too, a read_once read also
  // takes the chunks queued behind its first one, up to one chunk's worth
  // of the pipeline (max_read_length): for a caller that copies the chunks
  // out anyway, so that the receive's pieces cost it no read each.
  asio::awaitable<yorv_sdk::Result<std::optional<BytesResult>>> read(std::int64_t offset,
                                                                     std::int64_t length,
                                                                     bool read_once,
                                                                     bool queued = false);
  // read() served on the calling thread without waiting, or nothing when
  // that cannot be done (see ReadStream::try_read_now).
  std::optional<yorv_sdk::Result<std::optional<BytesResult>>> try_read_now(std::int64_t offset,
                                                                           std::int64_t length,
                                                                           bool read_once,
                                                                           bool queued = false);
  // Starts the first task unless one exists or the known size is reached.
  asio::awaitable<void> trigger_first_fetch_task(std::optional<common::FetchPermit> fetch_permit);
  // Raises the abort signal, then resets the pipeline to offset 0 unless a
  // close's reset already ran to its end (one cancelled before is run again).
  asio::awaitable<void> abort();
  // The close's reset, under the lock; the stream then holds no memory.
  asio::awaitable<void> reset_with_lock();
  // Marks the fetcher closed; true for the first caller.
  bool mark_closed() noexcept;
  bool is_closed() const noexcept { return closed_.load(); }
  // The stream's drop: raises the abort signal without any lock.
  void raise_abort() noexcept { aborted_->raise(); }

  // The steps a read runs under the lock; public for the tests of each.
  asio::awaitable<void> do_trigger_fetch_tasks(FetchContext& context,
                                               std::optional<common::FetchPermit> fetch_permit);
  // `near_reader`: the task becomes current at once (see FetchTask::async_fetch).
  asio::awaitable<std::optional<FetchTask>> start_fetch_task(
      FetchContext& context, std::optional<common::FetchPermit> fetch_permit,
      bool near_reader = false);
  // The same once the object's size is known; nothing at its end.
  std::optional<FetchTask> start_fetch_task_now(FetchContext& context,
                                                std::optional<common::FetchPermit> fetch_permit,
                                                std::int64_t size, bool near_reader = false);
  // do_trigger_fetch_tasks without waiting: false, with nothing changed,
  // when it would wait (the size or the current task's not known yet, the
  // exhausted current task's job still running).
  bool try_trigger_fetch_tasks(FetchContext& context);
  std::pair<FetchTask, std::int64_t> new_fetch_task(const FetchContext& context,
                                                    std::optional<std::int64_t> size) const;
  // The next task's part size after one of `length`.
  std::int64_t grown_part_size(std::int64_t length) const noexcept;
  asio::awaitable<FetchTask> new_fetch_task_by_chunks(FetchContext& context,
                                                      std::int64_t start_offset,
                                                      std::vector<Chunk> chunks) const;
  std::optional<FetchTask> start_first_fetch_task(FetchContext& context,
                                                  std::optional<common::FetchPermit> fetch_permit);
  asio::awaitable<yorv_sdk::Result<SeekOutcome>> try_seek(FetchContext& context,
                                                          std::int64_t offset);
  asio::awaitable<void> reset(FetchContext& context, std::int64_t offset);
  // reset() when every task's job has ended, so that nothing is waited
  // for; false, with nothing changed, otherwise.
  bool try_reset_now(FetchContext& context, std::int64_t offset);
  // The close of a stream none of whose jobs still runs, on the calling
  // thread: true when the stream is closed and reset (by this call or
  // before).
  bool try_close_now();
  // The reset after a failed read at `offset`: in a verified pass the
  // pipeline restarts at the last task boundary at or before it whose
  // CRC-64 is known, and the next read at `offset` skips up to it.
  asio::awaitable<void> reset_after_failure(FetchContext& context, std::int64_t offset);
  // Takes and drops the bytes from read_offset up to `offset`.
  asio::awaitable<yorv_sdk::Result<void>> skip_to(FetchContext& context, std::int64_t offset);
  asio::awaitable<yorv_sdk::Result<void>> check_crc64(FetchContext& context, std::int64_t size,
                                                      std::uint64_t expected, std::int64_t offset);
  // Removes from the disk cache the blocks of an object of `size` bytes
  // whose pass failed its CRC-64 check: they may hold the damaged bytes.
  asio::awaitable<void> forget_cached_blocks(std::int64_t size);
  // check_crc64's judgement without waiting: false for a mismatch (which
  // check_crc64 then reports: the judgement leaves the same state for it),
  // nothing while the current task's size is not known.
  std::optional<bool> crc64_matches_now(FetchContext& context, std::int64_t size,
                                        std::uint64_t expected);
  // What a read does first once it knows it returns bytes from `offset`.
  void begin_read(FetchContext& context, std::int64_t offset, std::int64_t remaining) const;
  // Counts a chunk a read returns (and keeps it in the window when the
  // stream has one); its size.
  std::uint64_t take_into_window(FetchContext& context, Chunk& chunk) const;
  // Adds to `result` the chunks the current task has queued at the read
  // offset, up to `limit` bytes in all, without waiting.
  void take_queued(FetchContext& context, BytesResult& result, std::int64_t limit) const;

  // Marks `task` current and puts it in the current slot.
  void make_current(FetchContext& context, FetchTask task) const;

  // The lock and the state behind it.
  asio::awaitable<platform::AsyncMutex::Guard> lock() { return fetch_context_lock_.lock(); }
  std::optional<platform::AsyncMutex::Guard> try_lock() { return fetch_context_lock_.try_lock(); }
  FetchContext& context_unlocked() noexcept { return fetch_context_; }
  // Calls waiting for the lock now; for diagnostics and tests.
  std::size_t lock_waiters() const { return fetch_context_lock_.waiter_count(); }

  const std::shared_ptr<ObjectInfo>& object_info() const noexcept { return object_info_; }
  const std::string& id() const noexcept { return id_; }
  std::int32_t request_count() const noexcept { return request_count_->load(); }
  std::uint64_t request_cost() const noexcept { return request_cost_->load(); }
  const std::shared_ptr<AbortSignal>& abort_signal() const noexcept { return aborted_; }

  std::int64_t first_part_size() const noexcept { return first_part_size_; }
  std::int64_t part_size() const noexcept { return part_size_; }
  std::int64_t max_prefetch_tasks() const noexcept { return max_prefetch_tasks_; }
  bool fixed_part_size() const noexcept { return fixed_part_size_; }
  const std::optional<SSEType>& sse() const noexcept { return sse_; }
  const std::shared_ptr<yorv_client::YorvClient>& client() const noexcept { return client_; }
  const std::shared_ptr<cache::DiskBlockCache>& disk_cache() const noexcept { return disk_cache_; }

 private:
  FetchShared fetch_shared() const;
  // The pipeline's offsets and schedule of a stream that starts again at
  // `offset`, its tasks gone.
  void restart_at(FetchContext& context, std::int64_t offset) const;
  // Makes the next task current: the first queued one, or a new one at
  // next_offset (none at the end of the object: the current one stays).
  void advance(FetchContext& context, std::optional<common::FetchPermit> fetch_permit,
               std::int64_t size);
  // One more task ahead of a sequential reader, within the stream's own
  // limit, then within the client's budget.
  void prefetch(FetchContext& context, std::optional<common::FetchPermit> fetch_permit,
                std::int64_t size);
  // Folds an exhausted task's CRC-64 into the pass, once.
  static void fold_crc64(FetchContext& context, FetchTask& task, std::int64_t total);

  // Members in their release order.
  std::shared_ptr<yorv_client::YorvClient> client_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::atomic<bool> closed_{false};
  // A close's reset ran to its end: its tasks and their chunks are gone.
  std::atomic<bool> released_{false};
  std::shared_ptr<AbortSignal> aborted_;
  platform::AsyncMutex fetch_context_lock_;
  FetchContext fetch_context_;
  std::shared_ptr<ObjectInfo> object_info_;
  std::shared_ptr<cache::DiskBlockCache> disk_cache_;
  common::BufferPool buffer_pool_;
  std::shared_ptr<std::atomic<std::int32_t>> request_count_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_cost_;
  std::string id_;
  std::optional<SSEType> sse_;
  std::shared_ptr<metrics::MClient> metrics_client_;

  const std::int64_t first_part_size_ = kFirstPartSize;
  std::int64_t part_size_;
  const std::int64_t part_size_growth_ = kPartSizeGrowth;
  const std::int64_t max_seek_skip_ = kMaxSeekSkip;
  std::int64_t max_prefetch_tasks_;
  const std::int64_t max_shared_tasks_ = kMaxSharedTasks;
  bool fixed_part_size_;
  bool enable_crc_;
  bool with_sliding_window_;
};

class ReadStream {
 public:
  // Sends nothing, starts nothing and cannot fail. A part size below 1
  // means 8 MiB, a prefetch limit below 1 means 3; etag, size and CRC-64
  // count only when etag and size are both given.
  explicit ReadStream(ReadStreamArgs args);
  ReadStream(std::shared_ptr<yorv_client::YorvClient> client,
             std::shared_ptr<platform::Runtime> runtime,
             std::shared_ptr<yorv_client::SharedPrefetchContext> shared_prefetch_context,
             std::string bucket, std::string key, std::optional<std::string> etag,
             std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64,
             std::int64_t part_size, std::int64_t max_prefetch_tasks, bool enable_crc,
             bool fixed_part_size, bool with_sliding_window,
             std::optional<std::string> version_id,
             std::shared_ptr<cache::DiskBlockCache> disk_cache, common::BufferPool buffer_pool,
             std::optional<SSEType> sse, std::shared_ptr<metrics::MClient> metrics_client);
  // Raises the abort signal (the fetch jobs stop by themselves) and logs the
  // summary line; takes no lock and waits for nothing.
  ~ReadStream();
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  // Blocking forms run their asynchronous twin on the client's runtime, from
  // a thread outside every runtime, unless they can be served at once
  // (try_read_now, try_close_now). On a runtime thread read fails with a
  // client error when it would wait; the latch forms answer without
  // waiting; close only raises the flags.
  yorv_sdk::Result<std::optional<platform::Bytes>> read(std::int64_t offset, std::int64_t length,
                                                        bool read_once);
  asio::awaitable<yorv_sdk::Result<std::optional<platform::Bytes>>> async_read(
      std::int64_t offset, std::int64_t length, bool read_once);
  // The same read, its chunks not yet joined: for a caller that copies them
  // into a buffer of its own (BytesResult::copy_to) instead. Its read_once
  // reads take the chunks queued behind the first too (see
  // ObjectFetcher::read).
  asio::awaitable<yorv_sdk::Result<std::optional<BytesResult>>> async_read_chunks(
      std::int64_t offset, std::int64_t length, bool read_once);
  // The read of async_read_chunks served on the calling thread, with no
  // task spawned and no wait, when its bytes have arrived: the stream is
  // free (no other call holds it), stands at `offset` and its current task
  // has queued them; or `offset` is at or past the end of an object of
  // known size. Nothing when it cannot be served so: the caller then runs
  // async_read_chunks, which waits. Any thread may call it, a runtime
  // thread too.
  std::optional<yorv_sdk::Result<std::optional<BytesResult>>> try_read_now(std::int64_t offset,
                                                                           std::int64_t length,
                                                                           bool read_once) {
    return fetcher_.try_read_now(offset, length, read_once, true);
  }
  void close();
  asio::awaitable<void> async_close();
  // close() on the calling thread when none of the stream's fetch jobs
  // still runs (so that it waits for nothing): true when the stream is
  // closed, by this call or before; false, with nothing changed, when a
  // close must wait (also while another close has not ended, or after one
  // was cancelled).
  bool try_close_now() { return fetcher_.try_close_now(); }
  std::string etag();
  asio::awaitable<std::string> async_etag();
  std::int64_t size();
  asio::awaitable<std::int64_t> async_size();
  std::uint64_t crc64();
  asio::awaitable<std::uint64_t> async_crc64();
  std::optional<yorv_sdk::YorvError> fetch_etag_size_err();
  asio::awaitable<std::optional<yorv_sdk::YorvError>> async_fetch_etag_size_err();
  bool is_closed() const noexcept { return fetcher_.is_closed(); }

  asio::awaitable<void> trigger_first_fetch_task(std::optional<common::FetchPermit> fetch_permit);

  ObjectFetcher& fetcher() noexcept { return fetcher_; }
  const std::shared_ptr<ObjectInfo>& object_info() const noexcept { return object_info_; }
  const std::string& bucket() const noexcept { return object_info_->bucket(); }
  const std::string& key() const noexcept { return object_info_->key(); }
  std::int64_t part_size() const noexcept { return fetcher_.part_size(); }
  std::int64_t max_prefetch_tasks() const noexcept { return fetcher_.max_prefetch_tasks(); }
  bool fixed_part_size() const noexcept { return fixed_part_size_; }
  bool with_sliding_window() const noexcept { return with_sliding_window_; }
  bool enable_crc() const noexcept { return enable_crc_; }
  const std::optional<SSEType>& sse() const noexcept { return fetcher_.sse(); }
  const std::shared_ptr<yorv_client::YorvClient>& client() const noexcept {
    return fetcher_.client();
  }

 private:
  // The latch, after starting the first fetch when nothing else would set it.
  asio::awaitable<EtagSize> latched();

  ObjectFetcher fetcher_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<ObjectInfo> object_info_;
  bool fixed_part_size_;
  bool with_sliding_window_;
  bool enable_crc_;
};

}  // namespace yorvnativeclient_core::read_stream
