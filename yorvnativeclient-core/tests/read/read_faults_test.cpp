// Read streams against a misbehaving backend: every byte read is right or
// the read fails, never wrong bytes; waits end on close; stops cut slow
// transfers short; and the answers that would place bytes at the wrong
// offset are refused.
#include <gtest/gtest.h>

#include <thread>

#include "support/read_test_support.h"
#include "platform/sync/once_latch.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/read/content_range.h"

namespace yorvnativeclient_core::read_stream::testing {
namespace {

class ReadFaultsTest : public ReadFixture {
 protected:
  ContextView view(ReadStream& stream) { return run(*runtime_, view_of(stream)); }
};

TEST_F(ReadFaultsTest, EveryByteIsRightOrTheReadFails) {
  struct Case {
    const char* label;
    InjectedFault fault;
  };
  const Case cases[] = {
      {"500", {GetFault::Fail, status_error(500, "InternalError"), 0, 0, 2}},
      {"429", {GetFault::Fail, status_error(429, "TooManyRequests"), 0, 0, 1}},
      {"cut before the first byte", {GetFault::CutBody, std::nullopt, 0, 0, 4}},
      {"cut mid-body", {GetFault::CutBody, std::nullopt, 300000, 0, 2}},
      {"short body", {GetFault::ShortBody, std::nullopt, 200000, 0, 2}},
      {"whole object for a range", {GetFault::WholeObject, std::nullopt, 0, 0, 3}},
      {"range from another offset", {GetFault::ShiftedRange, std::nullopt, 0, 4096, 2}},
      {"range from an earlier offset", {GetFault::ShiftedRange, std::nullopt, 0, -4096, 2}},
  };
  for (const Case& c : cases) {
    for (bool known : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (known ? ", known" : ", unknown"));
      const std::string data = put("k", 10 * kMiB + 77, 5);
      auto stream = open("k", known);
      // The first range passes; the faults hit the ranges after it.
      faults_->inject({GetFault::ShortBody, std::nullopt, 1 << 30, 0, 1});
      faults_->inject(c.fault);
      auto read = read_through(*stream, data, 700000);
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->size(), data.size());
      faults_->clear();
    }
  }
}

TEST_F(ReadFaultsTest, WholeObjectAnswerFromOffsetZeroIsCutToTheRange) {
  const std::string data = put("k", 3 * kMiB, 1);
  auto stream = open("k", true);
  faults_->inject({GetFault::WholeObject, std::nullopt});
  // A verified pass: bytes past the first range must not leak into it.
  auto read = read_all(*stream, 65536);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, data);
}

TEST_F(ReadFaultsTest, RangeAnsweredFromTheWrongOffsetIsAnError) {
  const std::string data = put("k", 3 * kMiB, 1);
  for (InjectedFault fault : {InjectedFault{GetFault::WholeObject, std::nullopt},
                              InjectedFault{GetFault::ShiftedRange, std::nullopt, 0, 100}}) {
    auto stream = open("k", true);
    faults_->inject(fault);
    auto read = stream->read(kMiB, 1000, false);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find("unexpected content range for object [k] in bucket [b]"),
              std::string::npos)
        << read.error().message();
    // The stream stands at the offset asked; the same read then succeeds.
    auto again = stream->read(kMiB, 1000, false);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->view(), std::string_view(data).substr(kMiB, 1000));
  }
}

TEST_F(ReadFaultsTest, BodyFailingBeforeItsFirstPieceIsRequestedAgainThreeTimes) {
  const std::string data = put("k", 2 * kMiB);
  for (int cuts : {3, 4}) {
    SCOPED_TRACE(cuts);
    faults_ = std::make_shared<FaultUniClient>(memory_);
    client_->uni_client = faults_;
    auto stream = open("k", true);
    faults_->inject({GetFault::CutBody, std::nullopt, 0, 0, cuts});
    auto read = stream->read(0, 1000, false);
    EXPECT_EQ(faults_->get_log().size(), 4u);
    if (cuts == 3) {
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ((*read)->view(), std::string_view(data).substr(0, 1000));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message().rfind("read object [k] in bucket [b] failed, ", 0), 0u);
    }
  }
}

// A chunk that does not start at the read offset resets the pipeline, so
// the read that follows starts clean instead of failing for good.
TEST_F(ReadFaultsTest, ChunkAtTheWrongOffsetResetsThePipeline) {
  const std::string data = put("k", 2 * kMiB);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, 1000, false).has_value());
  // Put a task whose bytes claim another offset in front of the reader.
  auto misplace = [](ReadStream& s) -> asio::awaitable<void> {
    platform::AsyncMutex::Guard guard = co_await s.fetcher().lock();
    FetchContext& context = s.fetcher().context_unlocked();
    std::vector<Chunk> chunks;
    chunks.push_back(Chunk::unreserved(platform::Bytes::copy_from(std::string(10, 'z')), 5000));
    FetchTask task = co_await s.fetcher().new_fetch_task_by_chunks(context, 5000, std::move(chunks));
    if (context.current_task) {
      co_await context.current_task->drain();
      context.current_task.reset();
    }
    context.current_task = std::move(task);
  };
  run(*runtime_, misplace(*stream));
  auto bad = stream->read(1000, 10, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "[read_stream] mismatch startOffset, expected 1000, actual 5000");
  auto good = stream->read(1000, 10, false);
  ASSERT_TRUE(good.has_value() && good->has_value()) << good.error().to_string();
  EXPECT_EQ((*good)->view(), std::string_view(data).substr(1000, 10));
}

// A reset drains the task whose body stalls: the drain cancels the
// transfer instead of waiting for it to run out.
TEST_F(ReadFaultsTest, SeekAwayFromAStalledBodyDoesNotWaitForIt) {
  const std::string data = put("k", 40 * kMiB);
  auto stream = open("k", true);
  faults_->inject({GetFault::HoldBody, std::nullopt, 100000});
  ASSERT_TRUE(stream->read(0, 1000, false).has_value());
  ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
  auto far = stream->read(30 * kMiB, 1000, false);
  ASSERT_TRUE(far.has_value() && far->has_value());
  EXPECT_EQ((*far)->view(), std::string_view(data).substr(30 * kMiB, 1000));
  EXPECT_EQ(faults_->cancelled_bodies(), 1);
}

// A read abandoned (its caller cancelled) while it skips forward through a
// task whose body stalls stops that task's job: nothing goes on holding a
// connection and fetching for a read that is gone.
TEST_F(ReadFaultsTest, AnAbandonedSkipStopsTheTaskItSkippedThrough) {
  put("k", 40 * kMiB);
  auto stream = open("k", true);
  faults_->inject({GetFault::HoldBody, std::nullopt, 100000});
  ASSERT_TRUE(stream->read(0, 1000, false).has_value());
  ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
  auto queue_of_current = [](ReadStream& of) -> asio::awaitable<std::shared_ptr<ChunkQueue>> {
    platform::AsyncMutex::Guard guard = co_await of.fetcher().lock();
    co_return of.fetcher().context_unlocked().current_task->chunk_queue;
  };
  std::shared_ptr<ChunkQueue> queue = run(*runtime_, queue_of_current(*stream));
  auto skipping = runtime_->spawn(stream->async_read_chunks(500000, 1000, false));
  ASSERT_TRUE(eventually([&] { return queue->waiting_receives() == 1; }));
  skipping.abort();
  (void)skipping.join_blocking();
  EXPECT_TRUE(eventually([&] { return faults_->held_bodies() == 0; }));
  EXPECT_EQ(faults_->cancelled_bodies(), 1);
  stream->close();
}

TEST_F(ReadFaultsTest, CloseEndsEveryWait) {
  const std::string data = put("k", 40 * kMiB);
  struct Case {
    const char* label;
    std::function<void(FaultUniClient&)> arrange;
    std::function<bool(FaultUniClient&)> waiting;
  };
  const Case cases[] = {
      {"request in flight",
       [](FaultUniClient& f) { f.set_latency(std::chrono::hours(1), {}); },
       [](FaultUniClient& f) { return f.gets() == 1; }},
      {"stalled body",
       [](FaultUniClient& f) { f.inject({GetFault::HoldBody, std::nullopt, 0}); },
       [](FaultUniClient& f) { return f.held_bodies() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    faults_ = std::make_shared<FaultUniClient>(memory_);
    client_->uni_client = faults_;
    c.arrange(*faults_);
    auto stream = open("k");  // the read waits for the latch, then for data
    std::thread reader([&] {
      auto read = stream->read(0, 1000, false);
      (void)read;  // nothing, or an error: what matters is that it returns
    });
    ASSERT_TRUE(eventually([&] { return c.waiting(*faults_); }));
    stream->close();
    reader.join();
    EXPECT_TRUE(stream->is_closed());
    EXPECT_FALSE(view(*stream).has_current);
    EXPECT_EQ(faults_->cancelled_bodies() + faults_->cancelled_gets(), 1);
    // A lookup stopped by the close found nothing wrong with the object.
    EXPECT_FALSE(stream->fetch_etag_size_err().has_value());
  }
}

TEST_F(ReadFaultsTest, CloseOfAStreamWaitingForItsBatchPermitLatchesTheSizeAsUnknown) {
  put("a", 100);
  put("c", 100);
  // The first fetch to take the permit holds it (the two first fetches run
  // on different workers: either may be first).
  faults_->inject({GetFault::HoldBody, std::nullopt, 0, 0, 1});
  auto streams = client_->batch_get_objects({{"b", "a"}, {"b", "c"}}, 1, false, false, false,
                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(streams.has_value());
  ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
  ASSERT_EQ(faults_->gets(), 1u);  // the other waits for the permit
  const std::size_t holder = faults_->get_log().front().starts_with("a ") ? 0 : 1;
  auto& waiting = (*streams)[1 - holder];
  waiting->close();
  // The aborted fetch latched the size as unknown: nobody waits for it.
  auto latched = waiting->object_info()->try_get();
  ASSERT_TRUE(latched.has_value());
  EXPECT_EQ(latched->size, -1);
  EXPECT_EQ(waiting->size(), -1);
  EXPECT_EQ(waiting->etag(), "");
  EXPECT_FALSE(waiting->fetch_etag_size_err().has_value());
  faults_->release_held();
  auto read = (*streams)[holder]->read(0, 100, false);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(faults_->gets(), 1u);
}

TEST_F(ReadFaultsTest, CloseEndsAPrefetchWaitingForMemory) {
  build_client(4 * kMiB, 32);
  const std::string data = put("k", 40 * kMiB);
  auto stream = open("k", true);
  for (int read = 0; read < 4; ++read) {
    ASSERT_TRUE(stream->read(read * 65536, 65536, false).has_value());
  }
  // The prefetching task fills half the quota, then waits for room.
  ASSERT_TRUE(eventually([&] { return client_->buffer_pool.quota()->wait_count() >= 1; }));
  stream->close();
  EXPECT_EQ(client_->buffer_pool.quota()->wait_count(), 0);
  EXPECT_EQ(client_->buffer_pool.quota()->used(), 0u);
}

// A close cancelled while it waits for the lock leaves the tasks' chunks
// queued: the next close still returns their memory.
TEST_F(ReadFaultsTest, ACloseAfterACancelledOneReturnsTheMemory) {
  build_client(64 * kMiB, 32);
  put("k", 4 * kMiB);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, 1000, false).has_value());
  ASSERT_TRUE(eventually([&] { return client_->buffer_pool.quota()->used() > 0; }));
  std::optional<platform::AsyncMutex::Guard> guard = stream->fetcher().try_lock();
  ASSERT_TRUE(guard.has_value());
  auto closing = runtime_->spawn(stream->async_close());
  ASSERT_TRUE(eventually([&] { return stream->fetcher().lock_waiters() == 1; }));
  closing.abort();
  (void)closing.join_blocking();
  guard.reset();
  ASSERT_TRUE(stream->is_closed());
  stream->close();
  EXPECT_EQ(client_->buffer_pool.quota()->used(), 0u);
}

TEST_F(ReadFaultsTest, DroppedStreamStopsItsJobsAndReturnsItsMemory) {
  build_client(64 * kMiB, 32);
  put("k", 40 * kMiB);
  auto stream = open("k", true);
  for (int read = 0; read < 6; ++read) {
    ASSERT_TRUE(stream->read(read * 65536, 65536, false).has_value());
  }
  stream.reset();
  ASSERT_TRUE(eventually([&] { return client_->buffer_pool.quota()->used() == 0; }));
}

TEST(ContentRangeTest, AcceptsOnlyWellFormedRanges) {
  EXPECT_EQ(parse_content_range("bytes 0-99/100"), (ContentRange{0, 99, 100}));
  EXPECT_EQ(parse_content_range("bytes */5000000"), (ContentRange{std::nullopt, std::nullopt,
                                                                  5000000}));
  for (const char* bad : {"", "bytes 0-99", "bytes 0-99/100/7", "bytes 0-99/*", "bytes 0-99/",
                          "bytes 0-99/1 0", "bytes 0-100/100", "bytes 5-4/100", "bytes -1-4/100",
                          "bytes 0-99/+100", "items 0-99/100", "bytes 0-99/99999999999999999999"}) {
    EXPECT_FALSE(parse_content_range(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing

namespace yorvnativeclient_core::read_stream::testing {
namespace {

// Replaces the current task with one whose drain never ends, then seeks
// back into the window: the seek stops in that drain, after the window gave
// its bytes back.
asio::awaitable<void> wait_forever(std::shared_ptr<platform::OnceLatch> latch) {
  co_await latch->wait();
}

// Drains the current task and puts in its place one of `size` bytes that
// reads from `stuck_queue` and whose job waits until `never` is set. With
// the fetcher's lock held.
asio::awaitable<void> make_stuck_task_current(FetchContext& context,
                                              platform::Runtime& runtime,
                                              std::shared_ptr<ChunkQueue> stuck_queue,
                                              std::shared_ptr<platform::OnceLatch> never,
                                              std::int64_t size) {
  if (context.current_task) {
    co_await context.current_task->drain();
    context.current_task.reset();
  }
  FetchTask stuck;
  stuck.task_size = std::make_shared<FetchTaskSize>(size);
  stuck.chunk_queue = std::move(stuck_queue);
  stuck.task_wakeup = std::make_shared<platform::Notify>();
  stuck.current = std::make_shared<std::atomic<bool>>(true);
  stuck.join_handle = runtime.spawn(wait_forever(std::move(never)));
  context.current_task = std::move(stuck);
}

asio::awaitable<void> seek_back_into_a_stuck_drain(ReadStream& stream,
                                                   std::shared_ptr<platform::Runtime> runtime,
                                                   std::shared_ptr<ChunkQueue> stuck_queue,
                                                   std::shared_ptr<platform::OnceLatch> never) {
  platform::AsyncMutex::Guard guard = co_await stream.fetcher().lock();
  FetchContext& context = stream.fetcher().context_unlocked();
  co_await make_stuck_task_current(context, *runtime, std::move(stuck_queue), std::move(never),
                                   0);
  auto seek = co_await stream.fetcher().try_seek(context, 100000);
  (void)seek;
}

// A backward seek abandoned after the window gave its bytes back leaves an
// empty window, never one that ends before the read offset.
TEST_F(ReadFaultsTest, AbandonedBackwardSeekEmptiesTheWindow) {
  const std::string data = put("k", 2 * kMiB);
  auto stream = open("k", true, /*with_sliding_window=*/true);
  ASSERT_TRUE(stream->read(0, 262144, false).has_value());
  ASSERT_TRUE(stream->read(262144, 262144, false).has_value());
  auto queue = ChunkQueue::with_byte_limit(std::make_shared<AbortSignal>());
  auto never = std::make_shared<platform::OnceLatch>();
  auto seeking = runtime_->spawn(seek_back_into_a_stuck_drain(*stream, runtime_, queue, never));
  // The drain closes the queue before it waits for the job.
  ASSERT_TRUE(eventually([&] { return queue->is_closed(); }));
  seeking.abort();
  (void)seeking.join_blocking();
  const ContextView after = run(*runtime_, view_of(*stream));
  EXPECT_EQ(after.window_bytes, 0);
  EXPECT_EQ(after.read_offset, 524288);
  never->set();
  auto back = stream->read(100000, 1000, false);
  ASSERT_TRUE(back.has_value() && back->has_value()) << back.error().to_string();
  EXPECT_EQ((*back)->view(), std::string_view(data).substr(100000, 1000));
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing

namespace yorvnativeclient_core::read_stream::testing {
namespace {

// Puts in front of the reader a task whose drain never ends (its next
// chunk an error, when `failing`), then reads at `offset`: the read stops
// in the drain of the reset it makes (after the error, or going back as a
// read asked again), after the reset took the pipeline's tasks away.
asio::awaitable<void> read_into_a_stuck_drain(ReadStream& stream,
                                              std::shared_ptr<platform::Runtime> runtime,
                                              std::shared_ptr<ChunkQueue> stuck_queue,
                                              std::shared_ptr<platform::OnceLatch> never,
                                              std::int64_t offset, bool failing) {
  {
    platform::AsyncMutex::Guard guard = co_await stream.fetcher().lock();
    FetchContext& context = stream.fetcher().context_unlocked();
    if (failing) {
      auto pushed =
          co_await stuck_queue->push(Chunk::err(common::new_yorv_error("object changed")));
      (void)pushed;
    }
    co_await make_stuck_task_current(context, *runtime, std::move(stuck_queue), std::move(never),
                                     1000);
  }
  auto read = co_await stream.async_read_chunks(offset, 1000, false);
  (void)read;
}

// A read cancelled while it resets after a failure must not leave the
// stream reading as if the object ended there: the read asked again at the
// same offset gets its bytes.
TEST_F(ReadFaultsTest, ReadCancelledInItsResetDoesNotEndTheObjectEarly) {
  const std::string data = put("k", 2 * kMiB + 12345);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, kMiB, false).has_value());
  // The last task of the object is current: nothing is left to start.
  ASSERT_TRUE(stream->read(kMiB, 1000, false).has_value());
  auto queue = ChunkQueue::with_byte_limit(std::make_shared<AbortSignal>());
  auto never = std::make_shared<platform::OnceLatch>();
  auto reading = runtime_->spawn(
      read_into_a_stuck_drain(*stream, runtime_, queue, never, kMiB + 1000, /*failing=*/true));
  // The reset's drain closes the queue before it waits for the job.
  ASSERT_TRUE(eventually([&] { return queue->is_closed(); }));
  reading.abort();
  (void)reading.join_blocking();
  never->set();
  auto again = stream->read(kMiB + 1000, 1000, false);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(again->has_value()) << "the read ended the object early";
  EXPECT_EQ((*again)->view(), std::string_view(data).substr(kMiB + 1000, 1000));
  auto rest = stream->read(kMiB + 2000, 2 * kMiB, false);
  ASSERT_TRUE(rest.has_value() && rest->has_value());
  EXPECT_EQ((*rest)->view(), std::string_view(data).substr(kMiB + 2000));
}

// A read cancelled while its reset drains the current task leaves the
// tasks prefetched ahead queued, without a current task before them: the
// next read at the read offset must not take their bytes for its own.
TEST_F(ReadFaultsTest, ReadCancelledInItsResetWithTasksAheadReadsOnFromItsOffset) {
  const std::string data = put("k", 6 * kMiB);
  auto stream = open("k", true);
  std::int64_t offset = 0;
  while (view(*stream).queued_tasks == 0) {
    ASSERT_LT(offset, 64000) << "no task was prefetched";
    ASSERT_TRUE(stream->read(offset, 4000, false).has_value());
    offset += 4000;
  }
  auto queue = ChunkQueue::with_byte_limit(std::make_shared<AbortSignal>());
  auto never = std::make_shared<platform::OnceLatch>();
  auto reading = runtime_->spawn(
      read_into_a_stuck_drain(*stream, runtime_, queue, never, offset, /*failing=*/true));
  ASSERT_TRUE(eventually([&] { return queue->is_closed(); }));
  reading.abort();
  (void)reading.join_blocking();
  never->set();
  auto again = stream->read(offset, 1000, false);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->view(), std::string_view(data).substr(offset, 1000));
  auto rest = stream->read(offset + 1000, 6 * kMiB, false);
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  ASSERT_TRUE(rest->has_value());
  EXPECT_EQ((*rest)->view(), std::string_view(data).substr(offset + 1000));
}

// A read asked again where the last one began goes back to the last
// verified task boundary (the last read's bytes may never have reached its
// caller). Cancelled in that going back, it is still the last read: the
// read asked a third time goes back too, and the pass stays verified,
// instead of a seek that would stop checking it.
TEST_F(ReadFaultsTest, AReadCancelledWhileGoingBackIsAskedAgainTheSameWay) {
  const std::string data = put("k", 3 * kMiB);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, kMiB, false).has_value());
  ASSERT_TRUE(stream->read(kMiB, 1000, false).has_value());
  ASSERT_TRUE(run(*runtime_, view_of(*stream)).check_crc);
  auto queue = ChunkQueue::with_byte_limit(std::make_shared<AbortSignal>());
  auto never = std::make_shared<platform::OnceLatch>();
  auto asking = runtime_->spawn(
      read_into_a_stuck_drain(*stream, runtime_, queue, never, kMiB, /*failing=*/false));
  ASSERT_TRUE(eventually([&] { return queue->is_closed(); }));
  asking.abort();
  (void)asking.join_blocking();
  never->set();
  auto third = stream->read(kMiB, 2 * kMiB, false);
  ASSERT_TRUE(third.has_value() && third->has_value()) << third.error().to_string();
  EXPECT_EQ((*third)->view(), std::string_view(data).substr(kMiB));
  EXPECT_TRUE(run(*runtime_, view_of(*stream)).check_crc) << "the pass went unverified";
  auto end = stream->read(3 * kMiB, 1, false);
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing
