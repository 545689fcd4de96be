// Chunks and their reservations, the chunk queue between a job and its
// reader, the window list, the two once-set latches, and a read's result
// seen as one run of storage.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/read/chunk.h"
#include "yorvnativeclient_core/read/chunk_queue.h"
#include "yorvnativeclient_core/read/object_info.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::read_stream {
namespace {

using yorvnativeclient_core::testing::eventually;
using yorvnativeclient_core::testing::run;
using yorvnativeclient_core::testing::test_runtime;

// Copies a fresh string, so two calls give two separate storages even when size and fill match.
platform::Bytes bytes(std::size_t size, char fill = 'x') {
  return platform::Bytes::copy_from(std::string(size, fill));
}

// Passed to Chunk::create as the mark of the current task: true takes the path that does not wait,
// false the one that waits for room within half the quota.
PrimaryFlag flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// The quota is 10 bytes, so a prefetching chunk or a clone is held to 5, and the counts in these
// tests are worked out from those two numbers. Each test gets its own fixture, so no reservation
// carries over.
class ChunkTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Runtime> runtime_ = test_runtime(2);
  std::shared_ptr<QuotaLimiter> quota_ = QuotaLimiter::create(10);
  // Members are initialised in declaration order, so quota_ has to stay above the pool that is
  // built from it.
  common::BufferPool pool_{4096, 4096, quota_};

  // Runs the creation to its end on the test's thread with no wake-ups to end a wait. A
  // non-current chunk without room would hang here, which is why the tests that need a wait spawn
  // Chunk::create instead.
  std::optional<Chunk> create(std::size_t size, bool current, std::int64_t offset = 0) {
    return run(*runtime_, Chunk::create(bytes(size), offset, quota_, flag(current), nullptr));
  }
};

TEST_F(ChunkTest, ReservesItsLengthAndGivesItBackOnce) {
  std::optional<Chunk> chunk = create(4, true, 100);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(quota_->used(), 4u);
  EXPECT_EQ(chunk->size(), 4u);
  EXPECT_EQ(chunk->offset(), 100);
  chunk->release();
  // The second release must return nothing: giving 4 bytes back twice would free quota that other
  // chunks still hold. The same goes for the destructor run by the reset below.
  chunk->release();
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(chunk->size(), 0u);
  chunk.reset();
  EXPECT_EQ(quota_->used(), 0u);
}

TEST_F(ChunkTest, CurrentTaskNeverWaitsAndGoesUncountedWhenFull) {
  // 9 of 10 bytes are taken, so the 2 asked for next would make 11.
  ASSERT_TRUE(quota_->try_reserve_with_primary(9, nullptr));
  std::optional<Chunk> chunk = create(2, true);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->holds_reservation());
  EXPECT_EQ(quota_->used(), 9u);
  // A chunk without a reservation must not give back on destruction the 2 bytes it did not take.
  chunk.reset();
  EXPECT_EQ(quota_->used(), 9u);
}

TEST_F(ChunkTest, PrefetchingChunkWaitsWithinHalfTheQuotaUntilARelease) {
  // 4 used plus the 2 wanted is 6, over the 5 a prefetching chunk may reach, so the creation has
  // to wait.
  ASSERT_TRUE(quota_->try_reserve_with_primary(4, nullptr));
  auto handle = runtime_->spawn(Chunk::create(bytes(2), 0, quota_, flag(false), nullptr));
  // Releasing before the creation is counted as waiting could let it succeed at once, and the
  // wake-up would go untested.
  ASSERT_TRUE(eventually([&] { return quota_->wait_count() == 1; }));
  quota_->release(2);  // 2 used, below half of 10: wakes the waiter
  auto chunk = handle.join_blocking();
  ASSERT_TRUE(chunk.has_value() && chunk->has_value());
  EXPECT_TRUE((*chunk)->holds_reservation());
  EXPECT_EQ(quota_->used(), 4u);
}

TEST_F(ChunkTest, PrefetchingChunkGivesUpOnItsWakeups) {
  // 6 used is already over half, and nothing is released here, so only the extra wake-up can end
  // the wait.
  ASSERT_TRUE(quota_->try_reserve_with_primary(6, nullptr));
  auto stop = std::make_shared<platform::Notify>();
  // Handed to the spawned job by pointer, so it has to live until the join below.
  ExtraNotifications wakeups{{stop}, [] { return false; }};
  auto handle = runtime_->spawn(Chunk::create(bytes(2), 0, quota_, flag(false), &wakeups));
  ASSERT_TRUE(eventually([&] { return quota_->wait_count() == 1; }));
  stop->notify_waiters();
  auto chunk = handle.join_blocking();
  // The outer optional is the join's and the inner one is the creation's: the job finished, but
  // without a chunk.
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());
  EXPECT_EQ(quota_->wait_count(), 0);
  EXPECT_EQ(quota_->used(), 6u);
}

TEST_F(ChunkTest, SplitSharesBytesAndReservation) {
  std::optional<Chunk> chunk =
      run(*runtime_, Chunk::create(platform::Bytes::copy_from(std::string("0123456789")), 100,
                                   quota_, flag(true), nullptr));
  ASSERT_TRUE(chunk.has_value());
  // split hands out the front and leaves the rest in place, so the original's offset moves on from
  // 100 to 103.
  std::optional<Chunk> head = chunk->split(3);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->bytes().view(), "012");
  EXPECT_EQ(head->offset(), 100);
  EXPECT_EQ(chunk->bytes().view(), "3456789");
  EXPECT_EQ(chunk->offset(), 103);
  // The reservation is divided along with the bytes: the head gives back its 3 of 10, and the
  // other 7 stay counted until the rest is released.
  head->release();
  EXPECT_EQ(quota_->used(), 7u);
  chunk->release();
  EXPECT_EQ(quota_->used(), 0u);

  // Taking all: the split chunk keeps its offset and returns nothing.
  std::optional<Chunk> whole = create(10, true, 7);
  // A length beyond the end is cut down to the 10 bytes held, and the whole reservation moves to
  // the new chunk.
  std::optional<Chunk> all = whole->split(25);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);
  EXPECT_EQ(whole->size(), 0u);
  EXPECT_EQ(whole->offset(), 7);
  whole.reset();
  EXPECT_EQ(quota_->used(), 10u);
  all.reset();
  EXPECT_EQ(quota_->used(), 0u);

  // An error chunk carries no bytes, so there is nothing to split off and its offset reads -1.
  Chunk error = Chunk::err(yorv_sdk::YorvError::client_error("e"));
  EXPECT_FALSE(error.split(1).has_value());
  EXPECT_EQ(error.offset(), -1);
  EXPECT_EQ(error.size(), 0u);
  EXPECT_FALSE(create(4, true)->split(0).has_value());
}

TEST_F(ChunkTest, CloneReservesWithinHalfTheQuota) {
  std::optional<Chunk> chunk = create(2, true);
  // Although the bytes are shared, the copy takes a reservation of its own: 2 + 2 = 4, still
  // within 5.
  std::optional<Chunk> copy = chunk->try_clone();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->bytes().data(), chunk->bytes().data());  // shared, not copied
  EXPECT_EQ(quota_->used(), 4u);
  // 4 + 2 exceeds half of 10: no copy, nothing counted.
  EXPECT_FALSE(chunk->try_clone().has_value());
  EXPECT_EQ(quota_->used(), 4u);
  copy.reset();
  EXPECT_EQ(quota_->used(), 2u);
  chunk->release();
  // The quota is empty again at this point, so the refusal comes from the released chunk having
  // nothing left to copy, not from lack of room.
  EXPECT_FALSE(chunk->try_clone().has_value());
}

TEST_F(ChunkTest, QueueAdmitsUpToItsByteLimitAndAnyChunkWhenEmpty) {
  auto abort = std::make_shared<AbortSignal>();
  auto queue = ChunkQueue::with_byte_limit(abort, 100);
  // Unreserved chunks leave the quota out of it, so the queue's own limit alone decides whether a
  // push goes through.
  auto push = [&](std::size_t size) {
    return run(*runtime_, queue->push(Chunk::unreserved(bytes(size), 0))).pushed;
  };
  EXPECT_TRUE(push(150));  // an empty queue admits any chunk
  EXPECT_EQ(queue->queued_bytes(), 150);
  ASSERT_TRUE(run(*runtime_, queue->receive()).has_value());
  EXPECT_TRUE(push(60));
  EXPECT_TRUE(push(40));  // exactly the limit
  // 60 + 40 + 1 would be 101, one over the limit. The push is spawned because it does not finish
  // until something is received.
  auto blocked = runtime_->spawn(queue->push(Chunk::unreserved(bytes(1), 0)));
  ASSERT_TRUE(eventually([&] { return queue->waiting_pushes() == 1; }));
  EXPECT_FALSE(blocked.is_finished());
  ASSERT_TRUE(run(*runtime_, queue->receive()).has_value());  // frees 60
  auto outcome = blocked.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->pushed);
  // Taking the 60 leaves 40, and the waiting byte then makes 41.
  EXPECT_EQ(queue->queued_bytes(), 41);
}

// The push registers for the abort before it looks for room: an abort
// raised before the push ever waits still ends it.
TEST_F(ChunkTest, PushIntoFullQueueEndsOnAnAbortRaisedBeforeItWaits) {
  auto abort = std::make_shared<AbortSignal>();
  auto queue = ChunkQueue::with_byte_limit(abort, 10);
  ASSERT_TRUE(run(*runtime_, queue->push(Chunk::unreserved(bytes(10), 0))).pushed);
  // Raised while no push is running: the first has finished and the second has not started, so an
  // abort noticed only by pushes already waiting would leave the next one stuck.
  abort->raise();
  auto outcome = run(*runtime_, queue->push(Chunk::unreserved(bytes(5), 0)));
  EXPECT_FALSE(outcome.pushed);
  // A push that fails returns its chunk, so the caller still owns the bytes, and the queue's count
  // stays as it was.
  ASSERT_TRUE(outcome.handed_back.has_value());
  EXPECT_EQ(outcome.handed_back->size(), 5u);
  EXPECT_EQ(queue->queued_bytes(), 10);
}

TEST_F(ChunkTest, PushWaitingForRoomEndsOnAbortAndOnClose) {
  for (bool by_abort : {true, false}) {
    SCOPED_TRACE(by_abort ? "abort" : "close");
    auto abort = std::make_shared<AbortSignal>();
    auto queue = ChunkQueue::with_byte_limit(abort, 10);
    ASSERT_TRUE(run(*runtime_, queue->push(Chunk::unreserved(bytes(10), 0))).pushed);
    auto blocked = runtime_->spawn(queue->push(Chunk::unreserved(bytes(5), 0)));
    // Makes sure the push is really waiting, so that the abort or close has to wake it rather than
    // being found on entry.
    ASSERT_TRUE(eventually([&] { return queue->waiting_pushes() == 1; }));
    if (by_abort) {
      abort->raise();
    } else {
      queue->close();
    }
    auto outcome = blocked.join_blocking();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->pushed);
    EXPECT_EQ(queue->queued_bytes(), 10);
  }
}

// All the bytes a queue says it holds can be taken at once while its job
// pushes more: a read that must fill its length takes that many, and would
// otherwise stop short of it mid-object.
TEST_F(ChunkTest, TheBytesAQueueHoldsCanAllBeTakenWhileItsJobPushes) {
  // 100000 one-byte chunks stay below the limit of 1048576, so the job need not wait for room and
  // pushes while this thread takes.
  constexpr int kChunks = 100000;
  auto queue = ChunkQueue::with_byte_limit(std::make_shared<AbortSignal>(), 1 << 20);
  // The queue is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // the lambda itself is a temporary that is gone once this statement ends.
  auto pushing = runtime_->spawn([](std::shared_ptr<ChunkQueue> into) -> asio::awaitable<void> {
    for (int index = 0; index < kChunks; ++index) {
      auto one = platform::Bytes::copy_from(std::string("x"));
      (void)co_await into->push(Chunk::unreserved(std::move(one), index));
    }
  }(queue));
  int taken = 0;
  int fell_short = 0;
  while (taken < kChunks) {
    // This thread is the only one taking, so the bytes seen here can only grow until the inner
    // loop has taken them. An empty answer before that many are taken means the count ran ahead of
    // what could be received.
    const std::int64_t ready = queue->ready_bytes();
    std::int64_t got = 0;
    while (got < ready) {
      std::optional<Chunk> chunk = queue->try_receive();
      if (!chunk) break;
      got += static_cast<std::int64_t>(chunk->size());
      ++taken;
    }
    // Counted rather than asserted on the spot, so the loop goes on to drain the queue and the job
    // can end.
    if (got < ready) ++fell_short;
    // A round that saw nothing ready tries once more, for a chunk that came in just after the
    // look.
    if (ready == 0 && queue->try_receive()) ++taken;
  }
  EXPECT_EQ(fell_short, 0);
  EXPECT_TRUE(pushing.join_blocking().has_value());
}

TEST_F(ChunkTest, ClosedQueueRefusesPushesAndStillDeliversWhatItHolds) {
  auto queue = ChunkQueue::with_byte_limit(std::make_shared<AbortSignal>());
  ASSERT_TRUE(run(*runtime_, queue->push(Chunk::unreserved(bytes(3), 7))).pushed);
  queue->close();
  queue->close();
  EXPECT_TRUE(queue->is_closed());
  EXPECT_FALSE(run(*runtime_, queue->push(Chunk::unreserved(bytes(3), 0))).pushed);
  EXPECT_EQ(queue->queued_bytes(), 3);
  auto first = run(*runtime_, queue->receive());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->offset(), 7);
  // Once drained, a closed queue answers with nothing instead of waiting for a push that cannot
  // come.
  EXPECT_FALSE(run(*runtime_, queue->receive()).has_value());
}

TEST(ChunkListTest, EvictsOldestAndRefusesWhatCannotFit) {
  ChunkList window(100);
  window.push(Chunk::unreserved(bytes(60), 0));
  window.push(Chunk::unreserved(bytes(40), 60));
  EXPECT_EQ(window.total(), 100);
  // 60 + 40 + 30 is 130, so the oldest chunk of 60 goes and 40 + 30 = 70 remain.
  window.push(Chunk::unreserved(bytes(30), 100));
  EXPECT_EQ(window.total(), 70);
  EXPECT_EQ(window.count(), 2u);
  // Error chunks and empty ones are not kept, and they push nothing out either.
  window.push(Chunk::err(yorv_sdk::YorvError::client_error("e")));
  window.push(Chunk::unreserved(platform::Bytes(), 0));
  EXPECT_EQ(window.count(), 2u);
  // One byte over the limit cannot fit even in an empty window: the older chunks are dropped and
  // the new one is not kept.
  window.push(Chunk::unreserved(bytes(101), 130));
  EXPECT_EQ(window.total(), 0);
  EXPECT_TRUE(window.empty());
  window.push(Chunk::unreserved(bytes(100), 0));
  EXPECT_EQ(window.total(), 100);
}

TEST(ChunkListTest, ReadBackTakesTheNewestBytesInOrder) {
  ChunkList window(1000);
  window.push(Chunk::unreserved(platform::Bytes::copy_from(std::string(100, 'a')), 0));
  window.push(Chunk::unreserved(platform::Bytes::copy_from(std::string(50, 'b')), 100));
  // 80 bytes back from the end are the 50 of the second chunk and the last 30 of the first, which
  // is split at offset 70. They leave the window, so 70 remain.
  auto back = window.read_back(80);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].offset(), 70);
  EXPECT_EQ((*back)[0].size(), 30u);
  EXPECT_EQ((*back)[1].offset(), 100);
  EXPECT_EQ(window.total(), 70);
  // Asking for one byte more than is held gives nothing and leaves the window untouched, rather
  // than returning a shorter piece.
  EXPECT_FALSE(window.read_back(71).has_value());
  EXPECT_EQ(window.total(), 70);
  auto rest = window.read_back(70);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(window.empty());
}

TEST(ObjectInfoTest, KnownOnlyWithBothEtagAndSize) {
  ObjectInfo known("b", "k", std::nullopt, "e", 5, std::nullopt);
  ASSERT_TRUE(known.try_get().has_value());
  // A checksum that was not given reads as 0 and does not keep the object from being known.
  EXPECT_EQ(known.try_get()->crc64, 0u);
  EXPECT_EQ(known.try_get_size(), 5);
  ObjectInfo size_only("b", "k", std::nullopt, std::nullopt, 5, 9);
  EXPECT_FALSE(size_only.try_get_size().has_value());
  ObjectInfo etag_only("b", "k", std::nullopt, "e", std::nullopt, 9);
  EXPECT_FALSE(etag_only.try_get_etag().has_value());
}

TEST(ObjectInfoTest, FirstWriterWinsAndEveryWaiterWakes) {
  auto runtime = test_runtime(2);
  auto info = std::make_shared<ObjectInfo>("b", "k", std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt);
  std::vector<platform::JoinHandle<std::int64_t>> waiters;
  // Some of these may start waiting only after the values are set below. Both kinds must see the
  // same size.
  for (int i = 0; i < 8; ++i) waiters.push_back(runtime->spawn(info->size()));
  info->set_etag_size("first", 10, 3, std::nullopt);
  // The late call is dropped as a whole, its error included, which is why no error is found below.
  info->set_etag_size("second", 20, 4, yorv_sdk::YorvError::client_error("late"));
  for (auto& waiter : waiters) EXPECT_EQ(waiter.join_blocking().value(), 10);
  EXPECT_EQ(info->try_get_etag(), "first");
  EXPECT_FALSE(run(*runtime, info->fetch_etag_size_err()).has_value());

  auto failed = std::make_shared<ObjectInfo>("b", "k", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt);
  // A failed lookup also settles the latch, so waiters return with size -1 and checksum 0 instead
  // of hanging. The error is kept apart, for callers that need to tell the reason.
  failed->set_unknown(yorv_sdk::YorvError::client_error("lookup"));
  EXPECT_EQ(run(*runtime, failed->etag()), "");
  EXPECT_EQ(run(*runtime, failed->size()), -1);
  EXPECT_EQ(run(*runtime, failed->crc64()), 0u);
  auto error = run(*runtime, failed->fetch_etag_size_err());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "lookup");
  EXPECT_EQ(failed->try_get_etag(), "");
}

TEST(FetchTaskSizeTest, WaitsUntilSetAndCountsDown) {
  auto runtime = test_runtime(2);
  auto size = std::make_shared<FetchTaskSize>();
  // Taking 262144 off has to wait, since the total it is taken from is not set yet.
  auto adder = runtime->spawn(size->add_remaining(-262144));
  auto total = runtime->spawn(size->total());
  ASSERT_TRUE(eventually([&] { return size->waiter_count() == 2; }));
  EXPECT_FALSE(adder.is_finished());
  size->set_remaining_total(1048576);
  // Only the first total counts, so this 5 must not replace it.
  size->set_remaining_total(5);
  EXPECT_EQ(total.join_blocking().value(), 1048576);
  ASSERT_TRUE(adder.join_blocking().has_value());
  // With the earlier one that makes four steps of 262144, exactly 1048576, so the remainder
  // reaches 0 while the total stays.
  for (int i = 0; i < 3; ++i) run(*runtime, size->add_remaining(-262144));
  using Counts = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(run(*runtime, size->remaining_and_total()), Counts(0, 1048576));

  FetchTaskSize failed;
  // -1 is stored like any other value, so readers get an answer and do not wait on.
  failed.set_remaining_total(-1);
  EXPECT_EQ(failed.try_get(), std::make_optional(Counts(-1, -1)));
}

// A result is one run only when its chunks view one storage back to back:
// a caller hands that storage on whole instead of copying it.
TEST(BytesResultRun, OnlyChunksBackToBackInOneStorageAreOneRun) {
  const platform::Bytes storage = bytes(100, 'a');
  const platform::Bytes other = bytes(100, 'b');
  // Offsets are handed out without gaps whatever the pieces are, so the cases differ only in where
  // the bytes lie in storage, which is what one_run has to judge by.
  const auto result_of = [](std::vector<platform::Bytes> pieces) {
    BytesResult result;
    std::int64_t offset = 0;
    for (platform::Bytes& piece : pieces) {
      // Read before the piece is moved into the chunk.
      const auto size = static_cast<std::int64_t>(piece.size());
      result.concat(Chunk::unreserved(std::move(piece), offset), size);
      offset += size;
    }
    return result;
  };
  struct Case {
    const char* name;
    std::vector<platform::Bytes> pieces;
    bool one_run;
  };
  // slice takes a start and a length: in the second case 0 to 30, 30 to 80 and 80 to the end meet
  // exactly, while the gap case skips the byte at 30.
  const Case cases[] = {
      {"one chunk", {storage}, true},
      {"back to back", {storage.slice(0, 30), storage.slice(30, 50), storage.slice(80)}, true},
      {"a gap", {storage.slice(0, 30), storage.slice(31)}, false},
      {"out of order", {storage.slice(50), storage.slice(0, 50)}, false},
      {"two storages", {storage.slice(0, 100), other.slice(0, 10)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces are passed by value, so the case keeps its own for the comparisons below.
    const BytesResult result = result_of(c.pieces);
    const std::optional<platform::Bytes> run = result.one_run();
    ASSERT_EQ(run.has_value(), c.one_run);
    if (run) {
      // Same start, full length and same owner: the run is a view of the original storage and not
      // a joined copy.
      EXPECT_EQ(run->data(), c.pieces.front().data());
      EXPECT_EQ(static_cast<std::int64_t>(run->size()), result.total());
      EXPECT_EQ(run->owner(), storage.owner());
    }
    // Holds for every case, one run or not: the last piece is given as it was added.
    EXPECT_EQ(result.last_bytes().data(), c.pieces.back().data());
  }
  // A result with no chunks has no storage to hand on, so it is not a run of length zero.
  EXPECT_FALSE(BytesResult().one_run().has_value());
  EXPECT_TRUE(BytesResult().last_bytes().empty());
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream
