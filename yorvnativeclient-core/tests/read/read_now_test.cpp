// Reads served on the calling thread (try_read_now) beside the reads that
// wait, and where a stream's first fetch starts: at its first read, with
// nothing fetched ahead until the reads turn out sequential.
#include <gtest/gtest.h>

#include <thread>

#include "support/read_test_support.h"

namespace yorvnativeclient_core::read_stream::testing {
namespace {

using ReadAnswer = yorv_sdk::Result<std::optional<BytesResult>>;

std::string bytes_of(BytesResult result) {
  std::string out(static_cast<std::size_t>(result.total()), '\0');
  result.copy_to(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

class ReadNowTest : public ReadFixture {
 protected:
  ContextView view(ReadStream& stream) { return run(*runtime_, view_of(stream)); }

  // One read: served now when it can be, else by the read that waits.
  // Counts the reads served now.
  ReadAnswer read(ReadStream& stream, std::int64_t offset, std::int64_t length, bool read_once) {
    if (std::optional<ReadAnswer> now = stream.try_read_now(offset, length, read_once)) {
      ++served_now_;
      return std::move(*now);
    }
    return run(*runtime_, stream.async_read_chunks(offset, length, read_once));
  }

  // Waits until the stream's current task has queued `length` bytes.
  bool arrived(ReadStream& stream, std::int64_t length) {
    return eventually([&] { return run(*runtime_, queued_at_least(stream, length)); });
  }

  static asio::awaitable<bool> queued_at_least(ReadStream& stream, std::int64_t length) {
    platform::AsyncMutex::Guard guard = co_await stream.fetcher().lock();
    FetchContext& context = stream.fetcher().context_unlocked();
    co_return context.current_task && context.current_task->readable_now() >= length;
  }

  static asio::awaitable<bool> jobs_ended(ReadStream& stream) {
    platform::AsyncMutex::Guard guard = co_await stream.fetcher().lock();
    FetchContext& context = stream.fetcher().context_unlocked();
    const auto ended = [](const FetchTask& task) {
      return !task.join_handle || task.join_handle->is_finished();
    };
    co_return (!context.current_task || ended(*context.current_task)) &&
        std::all_of(context.tasks.begin(), context.tasks.end(), ended);
  }

  int served_now_ = 0;
};

// Passes of every shape, each read served now where its bytes were there:
// the bytes, their order and the pass's CRC-64 check are those of the
// reads that wait.
TEST_F(ReadNowTest, PassesMixingReadsServedNowAndReadsThatWait) {
  const PassShape cases[] = {
      {"small reads, known", 3 * kMiB + 5, true, 4096, false},
      {"default reads, unknown", 20 * kMiB + 3, false, 1179648, true},
      {"whole reads across tasks, known", 20 * kMiB + 3, true, 1179648, false},
      {"empty", 0, false, 1179648, true},
  };
  for (const PassShape& c : cases) {
    SCOPED_TRACE(c.label);
    served_now_ = 0;
    const std::string data = put(c.label, c.size, 7);
    auto stream = open(c.label, c.known);
    std::string out;
    for (;;) {
      ReadAnswer answer = read(*stream, static_cast<std::int64_t>(out.size()), c.length,
                               c.read_once);
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      if (!*answer) break;
      if (!c.read_once) {
        EXPECT_EQ((*answer)->total(),
                  std::min<std::int64_t>(c.length, static_cast<std::int64_t>(c.size - out.size())));
      }
      out += bytes_of(std::move(**answer));
    }
    EXPECT_TRUE(out == data);
    if (c.size > 0) {
      EXPECT_GT(served_now_, 0);
    }
    const std::vector<std::string> names = sink_->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "yorvclient.read.mismatch.crc"), 0);
  }
}

TEST_F(ReadNowTest, ServesOnlyBytesThatHaveArrivedAndWaitsForNothing) {
  const std::string data = put("k", 2 * kMiB, 3);
  faults_->inject({GetFault::HoldBody, std::nullopt, 300000});
  auto stream = open("k", true, false, true);
  ASSERT_TRUE(arrived(*stream, 300000));
  auto first = stream->try_read_now(0, 100000, false);
  ASSERT_TRUE(first && first->has_value() && first->value().has_value());
  EXPECT_EQ(bytes_of(std::move(***first)), data.substr(0, 100000));
  // A read past what has arrived is left to the read that waits, and the
  // stream stays where it was.
  EXPECT_FALSE(stream->try_read_now(100000, 300000, false).has_value());
  EXPECT_EQ(view(*stream).read_offset, 100000);
  // One piece at a time, up to where the body stalls.
  std::string rest;
  while (auto piece = stream->try_read_now(100000 + static_cast<std::int64_t>(rest.size()),
                                           300000, true)) {
    ASSERT_TRUE(piece->has_value() && piece->value().has_value());
    rest += bytes_of(std::move(***piece));
  }
  EXPECT_TRUE(rest == data.substr(100000, 200000));
  // A seek is left to the read that waits as well.
  EXPECT_FALSE(stream->try_read_now(5, 10, true).has_value());
  faults_->release_held();
  auto waited = stream->read(300000, 1000, false);
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->view(), std::string_view(data).substr(300000, 1000));
}

// A read served now whose bytes were then lost to its caller, asked again:
// it goes back as after a failure, so that the pass stays checked.
TEST_F(ReadNowTest, AReadAskedAgainWhereAReadServedNowBeganKeepsThePassChecked) {
  const std::string data = put("k", 3 * kMiB, 5);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, 4096, false).has_value());
  ASSERT_TRUE(arrived(*stream, 4096));
  auto now = stream->try_read_now(4096, 4096, false);
  ASSERT_TRUE(now && now->has_value() && now->value().has_value());
  auto again = stream->read(4096, 4096, false);
  ASSERT_TRUE(again.has_value() && again->has_value()) << again.error().to_string();
  EXPECT_EQ((*again)->view(), std::string_view(data).substr(4096, 4096));
  EXPECT_TRUE(view(*stream).check_crc) << "the pass went unverified";
  auto rest = stream->read(8192, 3 * kMiB, false);
  ASSERT_TRUE(rest.has_value() && rest->has_value()) << rest.error().to_string();
  EXPECT_EQ((*rest)->view(), std::string_view(data).substr(8192));
  auto end = stream->read(3 * kMiB, 1, false);
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  EXPECT_FALSE(end->has_value());
}

TEST_F(ReadNowTest, LeavesAStreamHeldByAnotherCallAlone) {
  put("k", kMiB, 3);
  faults_->inject({GetFault::HoldBody, std::nullopt, 0});
  auto stream = open("k", true);
  auto waiting = runtime_->spawn(stream->async_read_chunks(0, 1000, false));
  ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
  // The read that waits holds the stream.
  EXPECT_FALSE(stream->try_read_now(0, 1000, false).has_value());
  faults_->release_held();
  auto answer = waiting.join_blocking();
  ASSERT_TRUE(answer && answer->has_value() && answer->value().has_value());
  EXPECT_EQ((**answer)->total(), 1000);
}

// A failure is reported by the read that waits, with its reset; the end of
// a pass and its CRC-64 check are answered now only when the check passes.
TEST_F(ReadNowTest, FailuresAndMismatchesAreLeftToTheReadThatWaits) {
  const std::string data = put("k", 2 * kMiB, 3);
  // The body is cut at 200000, and every resume of it at once.
  faults_->inject({GetFault::CutBody, std::nullopt, 200000, 0, 1});
  faults_->inject({GetFault::CutBody, std::nullopt, 0, 0, 0});
  auto stream = open("k", true, false, true);
  auto first = stream->read(0, 200000, false);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(eventually([&] { return !stream->try_read_now(200000, 10, true).has_value(); }));
  auto failed = stream->read(200000, 10, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("read object [k] in bucket [b] failed", 0), 0u)
      << failed.error().message();

  faults_->clear();
  put("m", 100000, 4);
  for (bool corrupt : {true, false}) {
    SCOPED_TRACE(corrupt);
    if (corrupt) faults_->inject({GetFault::CorruptByte, std::nullopt, 5000});
    auto stream = open("m", true, false, true);
    ASSERT_TRUE(arrived(*stream, 100000));
    auto head = stream->try_read_now(0, 50000, false);
    ASSERT_TRUE(head && head->has_value() && head->value().has_value());
    // The read that ends the pass, with its check, waits.
    EXPECT_FALSE(stream->try_read_now(50000, 50000, false).has_value());
    auto tail = stream->read(50000, 50000, false);
    EXPECT_EQ(tail.has_value(), !corrupt);
    if (corrupt) {
      EXPECT_EQ(tail.error().message().rfind("[read_stream] mismatched crc64", 0), 0u);
    }
  }
  auto sound = open("m", true, false, true);
  ASSERT_TRUE(sound->read(0, 100000, false).has_value());
  auto at_end = sound->try_read_now(100000, 10, true);
  ASSERT_TRUE(at_end && at_end->has_value());
  EXPECT_FALSE(at_end->value().has_value());
}

// A read_once read whose caller copies the chunks out (try_read_now,
// async_read_chunks) takes every piece queued behind its first, up to the
// read's length; the read that hands out one buffer keeps to one piece,
// which it hands over without a copy. 64 KiB pieces, 768 KiB arrived.
TEST_F(ReadNowTest, AReadOnceReadTakesThePiecesQueuedBehindItsFirst) {
  const std::string data = put("k", 2 * kMiB, 3);
  constexpr std::int64_t kArrived = 768 * 1024;
  enum class Way { Now, Waiting, OneBuffer };
  struct Case {
    const char* label;
    Way way;
    std::int64_t length;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"now, default length", Way::Now, 1179648, kArrived},
      {"waiting, default length", Way::Waiting, 1179648, kArrived},
      {"now, shorter than what arrived", Way::Now, 200000, 200000},
      {"waiting, shorter than what arrived", Way::Waiting, 200000, 200000},
      {"one buffer", Way::OneBuffer, 1179648, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    faults_->clear();
    faults_->inject({GetFault::HoldBody, std::nullopt, kArrived});
    auto stream = open("k", true, false, true);
    ASSERT_TRUE(arrived(*stream, kArrived));
    std::string got;
    if (c.way == Way::OneBuffer) {
      auto piece = stream->read(0, c.length, true);
      ASSERT_TRUE(piece && *piece);
      got = std::string((*piece)->view());
    } else {
      ReadAnswer answer = c.way == Way::Now
                              ? stream->try_read_now(0, c.length, true).value_or(ReadAnswer())
                              : run(*runtime_, stream->async_read_chunks(0, c.length, true));
      ASSERT_TRUE(answer && *answer);
      got = bytes_of(std::move(**answer));
    }
    EXPECT_EQ(static_cast<std::int64_t>(got.size()), c.expected);
    EXPECT_TRUE(got == data.substr(0, got.size()));
    EXPECT_EQ(view(*stream).read_offset, c.expected);
    // The next read takes the rest of what arrived, the tail of a cut
    // piece first; with nothing left it is the read that waits'.
    auto next = stream->try_read_now(c.expected, 1179648, true);
    if (c.expected == kArrived) {
      EXPECT_FALSE(next.has_value());
    } else {
      ASSERT_TRUE(next && next->has_value() && next->value().has_value());
      EXPECT_TRUE(bytes_of(std::move(***next)) ==
                  data.substr(got.size(), static_cast<std::size_t>(kArrived - c.expected)));
    }
    // The held body is cancelled (a released one could not be held again).
    stream->close();
  }
}

// A read_once read that takes the object's last piece among those queued
// checks the pass's CRC-64 as any read that ends it does.
TEST_F(ReadNowTest, AReadOnceReadThatTakesTheLastPieceChecksThePass) {
  const std::string data = put("m", 300000, 4);
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt);
    faults_->clear();
    if (corrupt) faults_->inject({GetFault::CorruptByte, std::nullopt, 250000});
    auto stream = open("m", true, false, true);
    ASSERT_TRUE(arrived(*stream, 300000));
    ReadAnswer answer = run(*runtime_, stream->async_read_chunks(0, 1179648, true));
    ASSERT_EQ(answer.has_value(), !corrupt);
    if (corrupt) {
      EXPECT_EQ(answer.error().message().rfind("[read_stream] mismatched crc64", 0), 0u);
      continue;
    }
    ASSERT_TRUE(*answer);
    EXPECT_TRUE(bytes_of(std::move(**answer)) == data);
    auto end = stream->try_read_now(300000, 1179648, true);
    ASSERT_TRUE(end && end->has_value());
    EXPECT_FALSE(end->value().has_value());
  }
}

// A stream that has fetched nothing starts at its first read, whether or
// not etag and size were given, and fetches no range it was not asked
// for; a first read at or past the end of an unknown object learns its
// size from the refused range.
TEST_F(ReadNowTest, TheFirstFetchStartsAtTheFirstReadAndNothingIsFetchedAhead) {
  const std::string data = put("k", 20 * kMiB, 3);
  const std::int64_t at = 12 * kMiB + 5;
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    faults_->clear_log();
    auto stream = open("k", known);
    auto piece = stream->read(at, kMiB, false);
    ASSERT_TRUE(piece && *piece) << (piece ? "" : piece.error().to_string());
    EXPECT_EQ((*piece)->view(), std::string_view(data).substr(at, kMiB));
    EXPECT_EQ(faults_->get_log(),
              (std::vector<std::string>{"k bytes=" + std::to_string(at) + "-" +
                                        std::to_string(at + kMiB - 1)}));
    EXPECT_EQ(view(*stream).queued_tasks, 0u);
    EXPECT_EQ(view(*stream).next_offset, at + kMiB);
  }
  for (std::int64_t past : {20 * kMiB, 30 * kMiB}) {
    faults_->clear_log();
    auto stream = open("k", false);
    auto nothing = stream->read(past, 10, true);
    ASSERT_TRUE(nothing.has_value()) << nothing.error().to_string();
    EXPECT_FALSE(nothing->has_value());
    EXPECT_EQ(stream->size(), 20 * kMiB);
    EXPECT_EQ(faults_->get_log().size(), 1u);
  }
}

// A first read near the end of an object whose size is not known yet asks
// from its offset: the answer ends the fetch with the object, with no second
// request after it taken for a cut body.
TEST_F(ReadNowTest, AFirstReadNearTheEndOfAnObjectNotKnownYetAsksOnce) {
  const std::string data = put("k", 3 * kMiB, 4);
  const std::int64_t at = 3 * kMiB - 100;
  faults_->clear_log();
  auto stream = open("k", false);
  auto piece = stream->read(at, kMiB, false);
  ASSERT_TRUE(piece && *piece) << (piece ? "" : piece.error().to_string());
  EXPECT_EQ((*piece)->view(), std::string_view(data).substr(at));
  // Closes on this thread once no fetch job runs.
  ASSERT_TRUE(eventually([&] { return stream->try_close_now(); }));
  EXPECT_EQ(faults_->get_log(), (std::vector<std::string>{"k bytes=" + std::to_string(at) + "-" +
                                                          std::to_string(at + kMiB - 1)}));
}

// A stream whose fetch jobs have all ended closes on the calling thread; one
// with a job still running is left to the close that waits for it.
TEST_F(ReadNowTest, ClosesNowOnlyWhenNothingRuns) {
  put("k", 100000, 1);
  auto done = open("k");
  ASSERT_TRUE(read_all(*done, 1179648, true).has_value());
  ASSERT_TRUE(eventually([&] { return run(*runtime_, jobs_ended(*done)); }));
  EXPECT_TRUE(done->try_close_now());
  EXPECT_TRUE(done->is_closed());
  EXPECT_FALSE(view(*done).has_current);
  EXPECT_TRUE(done->try_close_now());

  faults_->inject({GetFault::HoldBody, std::nullopt, 0});
  auto busy = open("k", true, false, true);
  ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
  EXPECT_FALSE(busy->try_close_now());
  EXPECT_FALSE(busy->is_closed());
  busy->close();
  EXPECT_TRUE(busy->is_closed());
  EXPECT_EQ(faults_->held_bodies(), 0);
}

// A size asked while a close that finds nothing running holds the lock
// waits for a latch no job will set: that close sets it, as unknown.
TEST_F(ReadNowTest, ACloseNowWakesASizeWaitingForTheLatch) {
  put("k", 1000);
  auto stream = open("k");
  std::optional<platform::AsyncMutex::Guard> guard = stream->fetcher().try_lock();
  ASSERT_TRUE(guard.has_value());
  auto size = runtime_->spawn(stream->async_size());
  ASSERT_TRUE(eventually([&] { return stream->object_info()->waiter_count() == 1; }));
  guard.reset();
  EXPECT_TRUE(stream->try_close_now());
  auto joined = size.join_blocking();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, -1);
  EXPECT_EQ(faults_->gets(), 0u);
}

// A range's body is read to its end once its last byte is in, so that its
// transfer completes and its connection serves the next request; a
// transfer dropped short of its end closes its connection.
TEST_F(ReadNowTest, EveryRangeIsReadToTheEndOfItsBody) {
  for (std::size_t size : {std::size_t{65536}, std::size_t(20 * kMiB + 3)}) {
    SCOPED_TRACE(size);
    const int ended = faults_->ended_bodies();
    const std::uint64_t gets = faults_->gets();
    const std::string data = put("k", size, 2);
    auto stream = open("k");
    auto read = read_all(*stream, 1179648, true);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(*read == data);
    const auto sent = static_cast<int>(faults_->gets() - gets);
    EXPECT_TRUE(eventually([&] { return faults_->ended_bodies() - ended == sent; }));
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing
