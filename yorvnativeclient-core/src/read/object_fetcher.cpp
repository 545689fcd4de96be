// The fetcher's pipeline: building tasks from the schedule, spawning their
// jobs, keeping a readable current task and prefetching ahead, the first
// fetch, reset and abort.
#include <algorithm>
#include <utility>

#include "platform/text/ids.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/crc.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::read_stream {

void FetchContext::push_task(FetchTask task, bool front) {
  if (front) {
    tasks.push_front(std::move(task));
  } else {
    tasks.push_back(std::move(task));
  }
}

std::optional<FetchTask> FetchContext::pop_task() {
  if (tasks.empty()) return std::nullopt;
  std::optional<FetchTask> task(std::move(tasks.front()));
  tasks.pop_front();
  return task;
}

bool FetchContext::can_steal_shared_task(std::int64_t limit) const noexcept {
  return shared_tasks->load() < limit;
}

ObjectFetcher::ObjectFetcher(ReadStreamArgs& args, std::shared_ptr<ObjectInfo> object_info)
    : client_(args.client),
      runtime_(args.runtime),
      aborted_(std::make_shared<AbortSignal>()),
      object_info_(std::move(object_info)),
      disk_cache_(args.disk_cache),
      buffer_pool_(args.buffer_pool),
      request_count_(std::make_shared<std::atomic<std::int32_t>>(0)),
      request_cost_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      id_(platform::uuid_v4()),
      sse_(args.sse),
      metrics_client_(args.metrics_client),
      part_size_(args.part_size > 0 ? args.part_size : kDefaultReadPartSize),
      max_prefetch_tasks_(args.max_prefetch_tasks > 0 ? args.max_prefetch_tasks
                                                      : kDefaultMaxPrefetchTasks),
      fixed_part_size_(args.fixed_part_size),
      enable_crc_(args.enable_crc),
      with_sliding_window_(args.with_sliding_window) {
  FetchContext& context = fetch_context_;
  context.shared_tasks = std::make_shared<std::atomic<std::int64_t>>(0);
  context.shared_prefetch_context = args.shared_prefetch_context;
  context.request_count = request_count_;
  context.request_cost = request_cost_;
  context.next_part_size = fixed_part_size_ ? part_size_ : first_part_size_;
  context.with_sliding_window = args.with_sliding_window;
  context.enable_crc = args.enable_crc;
  context.check_crc = args.enable_crc;
}

bool ObjectFetcher::mark_closed() noexcept {
  bool expected = false;
  return closed_.compare_exchange_strong(expected, true);
}

FetchShared ObjectFetcher::fetch_shared() const {
  return FetchShared{client_,     metrics_client_, runtime_, request_count_, request_cost_,
                     disk_cache_, buffer_pool_,    aborted_, sse_,          enable_crc_};
}

void ObjectFetcher::make_current(FetchContext& context, FetchTask task) const {
  task.mark_current(buffer_pool_);
  context.current_task = std::move(task);
}

void ObjectFetcher::fold_crc64(FetchContext& context, FetchTask& task, std::int64_t total) {
  std::shared_ptr<std::atomic<std::uint64_t>> cell = std::move(task.crc64_cell);
  task.crc64_cell.reset();
  if (!cell || total < 0) return;
  if (task.start_offset != context.crc64_end) {
    // Bytes missing from the sum, or counted twice: the pass can no longer
    // be verified, and a sum of the wrong bytes must never be compared.
    context.check_crc = false;
    return;
  }
  context.crc64_marks.push_back(CrcMark{task.start_offset, context.running_crc64});
  context.running_crc64 = common::combine_crc64(context.running_crc64, cell->load(),
                                                static_cast<std::uint64_t>(total));
  context.crc64_end += total;
  if (context.crc64_recheck && context.crc64_end >= context.crc64_recheck->end) {
    const CrcRecheck recheck = *context.crc64_recheck;
    context.crc64_recheck.reset();
    if (context.crc64_end != recheck.end) {
      context.check_crc = false;
      return;
    }
    if (context.running_crc64 != recheck.crc64_after) {
      // The caller holds bytes of the first fetch, which differ from those
      // fetched again: one of them is damaged. The sum goes on with the
      // first fetch's, so that a damaged first fetch shows in the numbers.
      context.crc64_damaged = true;
      context.running_crc64 = recheck.crc64_after;
    }
  }
}

std::int64_t ObjectFetcher::grown_part_size(std::int64_t length) const noexcept {
  // min(length * growth, part size), without the product overflowing.
  return length <= part_size_ / part_size_growth_ ? length * part_size_growth_ : part_size_;
}

std::pair<FetchTask, std::int64_t> ObjectFetcher::new_fetch_task(
    const FetchContext& context, std::optional<std::int64_t> size) const {
  const std::int64_t start = context.next_offset;
  // The range's end and the next task's start stay within a signed 64-bit
  // offset, whatever part size or object size the caller gave.
  std::int64_t length = std::min(context.next_part_size, kLargestOffset - start);
  if (size && length > *size - start) length = *size - start;
  FetchTask task;
  task.task_size =
      size ? std::make_shared<FetchTaskSize>(length) : std::make_shared<FetchTaskSize>();
  task.stream_borrowed = context.shared_tasks;
  task.shared_prefetch = context.shared_prefetch_context;
  task.object_info = object_info_;
  task.delivered = std::make_shared<std::atomic<std::int64_t>>(0);
  task.chunk_queue = ChunkQueue::with_byte_limit(aborted_);
  task.task_wakeup = std::make_shared<platform::Notify>();
  if (context.check_crc) {
    task.crc64_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    task.crc64_partial = std::make_shared<std::atomic<std::int64_t>>(-1);
  }
  task.client = client_;
  task.current = std::make_shared<std::atomic<bool>>(false);
  task.start_offset = start;
  task.chunk_size = context.max_read_length;
  return {std::move(task), length};
}

asio::awaitable<FetchTask> ObjectFetcher::new_fetch_task_by_chunks(FetchContext& context,
                                                                   std::int64_t start_offset,
                                                                   std::vector<Chunk> chunks) const {
  auto queue = ChunkQueue::with_capacity(chunks.size(), aborted_);
  std::int64_t sum = 0;
  for (Chunk& chunk : chunks) {
    sum += static_cast<std::int64_t>(chunk.size());
    auto outcome = co_await queue->push(std::move(chunk));
    (void)outcome;  // room for every chunk: never waits, never refused
  }
  queue->close();
  FetchTask task;
  task.task_size = std::make_shared<FetchTaskSize>(sum);
  task.stream_borrowed = context.shared_tasks;
  task.shared_prefetch = context.shared_prefetch_context;
  task.object_info = object_info_;
  task.delivered = std::make_shared<std::atomic<std::int64_t>>(sum);
  task.chunk_queue = std::move(queue);
  task.task_wakeup = std::make_shared<platform::Notify>();
  task.client = client_;
  task.current = std::make_shared<std::atomic<bool>>(false);
  task.start_offset = start_offset;
  task.chunk_size = context.max_read_length;
  co_return task;
}

asio::awaitable<std::optional<FetchTask>> ObjectFetcher::start_fetch_task(
    FetchContext& context, std::optional<common::FetchPermit> fetch_permit, bool near_reader) {
  const std::int64_t size = co_await object_info_->size();
  co_return start_fetch_task_now(context, std::move(fetch_permit), size, near_reader);
}

std::optional<FetchTask> ObjectFetcher::start_fetch_task_now(
    FetchContext& context, std::optional<common::FetchPermit> fetch_permit, std::int64_t size,
    bool near_reader) {
  if (context.next_offset >= size) return std::nullopt;
  auto [task, length] = new_fetch_task(context, size);
  context.next_offset += length;
  context.next_part_size = grown_part_size(length);
  task.join_handle =
      task.async_fetch(fetch_shared(), std::move(fetch_permit), length, nullptr, near_reader);
  return std::optional<FetchTask>(std::move(task));
}

void ObjectFetcher::advance(FetchContext& context, std::optional<common::FetchPermit> fetch_permit,
                            std::int64_t size) {
  if (std::optional<FetchTask> next = context.pop_task()) {
    make_current(context, std::move(*next));
    return;
  }
  std::optional<FetchTask> started =
      start_fetch_task_now(context, std::move(fetch_permit), size, true);
  // At the end of the object a drained task stays current.
  if (started) make_current(context, std::move(*started));
}

void ObjectFetcher::prefetch(FetchContext& context, std::optional<common::FetchPermit> fetch_permit,
                             std::int64_t size) {
  if (context.sequential_reads < kSequentialReadsBeforePrefetch) return;
  if (buffer_pool_.is_full()) return;
  if (context.tasks.size() < static_cast<std::uint64_t>(max_prefetch_tasks_)) {
    std::optional<FetchTask> started = start_fetch_task_now(context, std::move(fetch_permit), size);
    if (started) context.push_task(std::move(*started), false);
    return;
  }
  if (!context.can_steal_shared_task(max_shared_tasks_)) return;
  if (!context.shared_prefetch_context->try_steal_shared_prefetch_task()) return;
  std::optional<FetchTask> started = start_fetch_task_now(context, std::move(fetch_permit), size);
  if (!started) {
    context.shared_prefetch_context->release_shared_prefetch_task();
    return;
  }
  started->mark_borrowed();
  context.push_task(std::move(*started), false);
}

asio::awaitable<void> ObjectFetcher::do_trigger_fetch_tasks(
    FetchContext& context, std::optional<common::FetchPermit> fetch_permit) {
  // What is known already is read without a wait (each wait is a coroutine
  // frame of its own).
  std::optional<std::int64_t> known = object_info_->try_get_size();
  if (!known) known = co_await object_info_->size();
  const std::int64_t size = *known;
  if (!context.current_task) {
    advance(context, std::move(fetch_permit), size);
    co_return;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> counts =
      context.current_task->task_size->try_get();
  if (!counts) counts = co_await context.current_task->task_size->remaining_and_total();
  const auto [remaining, total] = *counts;
  if (remaining <= 0) {
    co_await context.current_task->drain();
    fold_crc64(context, *context.current_task, total);
    advance(context, std::move(fetch_permit), size);
    co_return;
  }
  prefetch(context, std::move(fetch_permit), size);
}

bool ObjectFetcher::try_trigger_fetch_tasks(FetchContext& context) {
  const std::optional<std::int64_t> size = object_info_->try_get_size();
  if (!size) return false;
  if (!context.current_task) {
    advance(context, std::nullopt, *size);
    return true;
  }
  const auto counts = context.current_task->task_size->try_get();
  if (!counts) return false;
  if (counts->first <= 0) {
    if (!context.current_task->try_drain()) return false;
    fold_crc64(context, *context.current_task, counts->second);
    advance(context, std::nullopt, *size);
    return true;
  }
  prefetch(context, std::nullopt, *size);
  return true;
}

std::optional<FetchTask> ObjectFetcher::start_first_fetch_task(
    FetchContext& context, std::optional<common::FetchPermit> fetch_permit) {
  const std::optional<std::int64_t> size = object_info_->try_get_size();
  if (size && context.next_offset >= *size) return std::nullopt;
  auto [task, length] = new_fetch_task(context, size);
  context.next_offset += length;
  context.next_part_size = grown_part_size(length);
  task.join_handle = task.async_fetch(fetch_shared(), std::move(fetch_permit), length,
                                      size ? nullptr : task.task_size, true);
  return std::optional<FetchTask>(std::move(task));
}

asio::awaitable<void> ObjectFetcher::trigger_first_fetch_task(
    std::optional<common::FetchPermit> fetch_permit) {
  platform::AsyncMutex::Guard guard = co_await fetch_context_lock_.lock();
  FetchContext& context = fetch_context_;
  if (context.current_task || !context.tasks.empty()) co_return;
  std::optional<FetchTask> task = start_first_fetch_task(context, std::move(fetch_permit));
  if (task) make_current(context, std::move(*task));
}

asio::awaitable<void> ObjectFetcher::reset(FetchContext& context, std::int64_t offset) {
  if (context.current_task) {
    FetchTask task = std::move(*context.current_task);
    context.current_task.reset();
    co_await task.drain();
  }
  context.window.drain();
  while (std::optional<FetchTask> task = context.pop_task()) co_await task->drain();
  restart_at(context, offset);
}

bool ObjectFetcher::try_reset_now(FetchContext& context, std::int64_t offset) {
  const auto ended = [](const FetchTask& task) {
    return !task.join_handle || task.join_handle->is_finished();
  };
  if (context.current_task && !ended(*context.current_task)) return false;
  if (!std::all_of(context.tasks.begin(), context.tasks.end(), ended)) return false;
  if (context.current_task) {
    context.current_task->try_drain();
    context.current_task.reset();
  }
  context.window.drain();
  while (std::optional<FetchTask> task = context.pop_task()) task->try_drain();
  restart_at(context, offset);
  return true;
}

void ObjectFetcher::restart_at(FetchContext& context, std::int64_t offset) const {
  context.read_offset = offset;
  context.next_offset = offset;
  context.next_part_size = fixed_part_size_ ? part_size_ : first_part_size_;
  context.sequential_reads = 0;
}

bool ObjectFetcher::try_close_now() {
  if (released_.load()) return true;
  std::optional<platform::AsyncMutex::Guard> guard = try_lock();
  if (!guard) return false;
  // Only a stream whose jobs have all ended closes here; the abort is
  // raised first, as close raises it, so that none starts meanwhile.
  if (!try_reset_now(fetch_context_, 0)) return false;
  mark_closed();
  aborted_->raise();
  // No job runs to latch what is known of the object, and a size asked
  // while this held the lock may be waiting for it already.
  if (!object_info_->is_set()) object_info_->set_unknown(std::nullopt);
  released_.store(true);
  return true;
}

asio::awaitable<void> ObjectFetcher::reset_after_failure(FetchContext& context,
                                                        std::int64_t offset) {
  context.resume_offset.reset();
  std::int64_t boundary = offset;
  if (context.check_crc && offset > 0) {
    boundary = context.crc64_end;
    if (boundary > offset) {
      // The read took whole tasks before it failed: go back to the start of
      // the one that holds the offset, with the CRC-64 before it.
      std::int64_t end = context.crc64_end;
      std::uint64_t after = context.running_crc64;
      while (!context.crc64_marks.empty() && context.crc64_marks.back().start > offset) {
        end = context.crc64_marks.back().start;
        after = context.crc64_marks.back().crc64_before;
        context.crc64_marks.pop_back();
      }
      if (context.crc64_marks.empty()) {
        context.check_crc = false;
        boundary = offset;
      } else {
        const CrcMark mark = context.crc64_marks.back();
        context.crc64_marks.pop_back();
        context.running_crc64 = mark.crc64_before;
        context.crc64_end = mark.start;
        boundary = mark.start;
        // Bytes of this task before the offset already reached the caller:
        // the fetch again is checked against the first one.
        if (mark.start < offset) context.crc64_recheck = CrcRecheck{mark.start, end, after};
      }
    } else if (boundary < offset && context.current_task &&
               context.current_task->start_offset == boundary &&
               context.current_task->crc64_cell && context.current_task->crc64_partial) {
      // The read failed inside the task whose start the caller holds: its
      // job gave up with the CRC-64 of what it had received, which the bytes
      // fetched again must match.
      const std::int64_t held = context.current_task->crc64_partial->load();
      if (held >= offset - boundary) {
        const std::uint64_t after =
            common::combine_crc64(context.running_crc64, context.current_task->crc64_cell->load(),
                                  static_cast<std::uint64_t>(held));
        context.crc64_recheck = CrcRecheck{boundary, boundary + held, after};
      }
    }
  }
  co_await reset(context, boundary);
  if (boundary < offset) context.resume_offset = offset;
  // The range checked again is fetched again whole, as one task.
  if (context.check_crc && context.crc64_recheck && context.crc64_recheck->start == boundary) {
    context.next_part_size = context.crc64_recheck->end - boundary;
  }
}

asio::awaitable<void> ObjectFetcher::reset_with_lock() {
  platform::AsyncMutex::Guard guard = co_await fetch_context_lock_.lock();
  co_await reset(fetch_context_, 0);
  released_.store(true);
}

asio::awaitable<void> ObjectFetcher::abort() {
  aborted_->raise();
  // Not only for the first close: one cancelled before its reset ended
  // left queued chunks holding the client's memory.
  if (released_.load()) co_return;
  co_await reset_with_lock();
}

platform::JoinHandle<void> FetchTask::async_fetch(const FetchShared& shared,
                                                  std::optional<common::FetchPermit> prefetch_token,
                                                  std::int64_t length,
                                                  std::shared_ptr<FetchTaskSize> size_to_learn,
                                                  bool near_reader) {
  auto context = std::make_shared<FetchTaskContext>(shared);
  context->object_info = object_info;
  context->task_size = task_size;
  context->delivered = delivered;
  context->chunk_queue = chunk_queue;
  context->task_wakeup = task_wakeup;
  context->current = current;
  context->start_offset = start_offset;
  context->length = length;
  context->chunk_size = chunk_size;
  context->crc64_cell = crc64_cell;
  context->crc64_partial = crc64_partial;
  // The job does not keep its runtime alive: a runtime that goes reclaims
  // the jobs parked on it.
  std::shared_ptr<platform::Runtime> runtime = std::move(context->shared.runtime);
  auto job = FetchTaskContext::run_fetch_task(std::move(context), std::move(prefetch_token),
                                              std::move(size_to_learn));
  if (near_reader) {
    if (const std::optional<std::size_t> worker = runtime->current_worker()) {
      return runtime->spawn_on(*worker, std::move(job));
    }
  }
  return runtime->spawn(std::move(job));
}

}  // namespace yorvnativeclient_core::read_stream
