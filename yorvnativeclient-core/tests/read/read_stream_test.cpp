// Read streams over the in-memory backend: whole passes with the CRC-64
// check, the schedule of ranges, prefetching and borrowing, seeks and the
// window, the latch operations, close and drop.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "support/read_test_support.h"

namespace yorvnativeclient_core::read_stream::testing {
namespace {

class ReadStreamTest : public ReadFixture {
 protected:
  ContextView view(ReadStream& stream) { return run(*runtime_, view_of(stream)); }
};

TEST_F(ReadStreamTest, ReadsEveryByteInPassesOfAnyShape) {
  const PassShape cases[] = {
      {"empty, unknown", 0, false, 1048576, false},
      {"one byte, known", 1, true, 1048576, false},
      {"small reads, unknown", 300000, false, 4096, false},
      {"read once, known", 3 * 1048576 + 17, true, 1048576, true},
      {"reads across tasks, unknown", 10 * 1048576 + 5, false, 1179648, false},
      {"whole object in one read", 2 * 1048576, true, 4 * 1048576, false},
  };
  for (const PassShape& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data = put(c.label, c.size, 3);
    auto stream = open(c.label, c.known);
    auto read = read_all(*stream, c.length, c.read_once);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, data);
    EXPECT_EQ(stream->size(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(stream->crc64(), platform::crc64(0, data));
    EXPECT_FALSE(stream->fetch_etag_size_err().has_value());
  }
  EXPECT_TRUE(sink_->emitted().empty() ||
              sink_->names().front().find("mismatch") == std::string::npos);
}

TEST_F(ReadStreamTest, TwentyMebibytesAreFetchedInRangesOfOneEightEightAndThree) {
  put("k", 20 * kMiB);
  auto stream = open("k", true);
  auto read = read_all(*stream, kMiB);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Prefetch tasks run side by side on several workers: their gets reach
  // the backend in any order.
  std::vector<std::string> ranges = faults_->get_log();
  std::sort(ranges.begin(), ranges.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  EXPECT_EQ(ranges, (std::vector<std::string>{
                                    "k bytes=0-1048575",
                                    "k bytes=1048576-9437183",
                                    "k bytes=9437184-17825791",
                                    "k bytes=17825792-20971519",
                                }));
  EXPECT_EQ(view(*stream).next_part_size, 8 * kMiB);
}

TEST_F(ReadStreamTest, FirstReadOfExactly128KiBMakesTheFirstRangeLarger) {
  put("k", 20 * kMiB);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, 131072, false).has_value());
  EXPECT_EQ(faults_->get_log().front(), "k bytes=0-1179647");
}

TEST_F(ReadStreamTest, PrefetchStartsWithTheThirdSequentialRead) {
  put("k", 20 * kMiB);
  auto stream = open("k", true);
  for (int read = 1; read <= 3; ++read) {
    ASSERT_TRUE(stream->read((read - 1) * 65536, 65536, false).has_value());
    EXPECT_EQ(view(*stream).sequential_reads, read);
    EXPECT_EQ(view(*stream).queued_tasks, read < 3 ? 0u : 1u) << "after read " << read;
  }
  ASSERT_TRUE(eventually([&] { return faults_->gets() == 2; }));
  EXPECT_EQ(faults_->get_log()[1], "k bytes=1048576-9437183");
}

TEST_F(ReadStreamTest, BorrowsBeyondItsOwnLimitWithinTheClientBudgetAndGivesBackOnDrop) {
  build_client(0, 2);
  client_->max_prefetch_tasks = 1;
  put("k", 40 * kMiB);
  put("other", 40 * kMiB);
  auto stream = open("k", true, false, false, kMiB);
  for (int read = 0; read < 8; ++read) {
    ASSERT_TRUE(stream->read(read * 65536, 65536, false).has_value());
  }
  // One own task, then two borrowed: the client's budget of 2 is used up.
  EXPECT_EQ(view(*stream).queued_tasks, 3u);
  EXPECT_EQ(view(*stream).shared_tasks, 2);
  EXPECT_EQ(client_->shared_prefetch_context->used(), 2);
  auto other = open("other", true, false, false, kMiB);
  for (int read = 0; read < 8; ++read) {
    ASSERT_TRUE(other->read(read * 65536, 65536, false).has_value());
  }
  EXPECT_EQ(view(*other).queued_tasks, 1u);
  EXPECT_EQ(view(*other).shared_tasks, 0);
  EXPECT_EQ(client_->shared_prefetch_context->used(), 2);

  // Dropping the stream while it holds borrowed tasks gives their slots back.
  stream.reset();
  EXPECT_EQ(client_->shared_prefetch_context->used(), 0);
}

TEST_F(ReadStreamTest, BorrowedSlotsComeBackExactlyOnceOverAWholePass) {
  build_client(0, 4);
  client_->max_prefetch_tasks = 1;
  const std::string data = put("k", 12 * kMiB + 3);
  auto stream = open("k", true, false, false, kMiB);
  auto read = read_all(*stream, 65536);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, data);
  // The last task stays current after its drain; a reset drains it again.
  ASSERT_TRUE(stream->read(5, 10, false).has_value());
  ASSERT_TRUE(stream->read(12 * kMiB, 10, false).has_value());
  EXPECT_EQ(view(*stream).shared_tasks, 0);
  EXPECT_EQ(client_->shared_prefetch_context->used(), 0);
}

TEST_F(ReadStreamTest, ForwardSeekWithinReachSkipsWithoutANewRequest) {
  const std::string data = put("k", 20 * kMiB);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, 65536, false).has_value());
  auto skipped = stream->read(512 * 1024, 1000, false);
  ASSERT_TRUE(skipped.has_value() && skipped->has_value());
  EXPECT_EQ((*skipped)->view(), std::string_view(data).substr(512 * 1024, 1000));
  EXPECT_EQ(faults_->gets(), 1u);
  EXPECT_EQ(view(*stream).sequential_reads, 2);

  // Beyond every task: the pipeline restarts at the offset.
  auto far = stream->read(18 * kMiB, 1000, false);
  ASSERT_TRUE(far.has_value() && far->has_value());
  EXPECT_EQ((*far)->view(), std::string_view(data).substr(18 * kMiB, 1000));
  EXPECT_EQ(faults_->get_log().back(), "k bytes=18874368-19922943");
  EXPECT_EQ(view(*stream).sequential_reads, 0);
}

TEST_F(ReadStreamTest, ForwardSeekSkipsOnlyLessThanSixteenMebibytesPastTheReceivedData) {
  const std::string data = put("k", 40 * kMiB);
  // The farther target first: the hold of the nearer one is released for good.
  for (std::int64_t target : {16 * kMiB, 16 * kMiB - 1}) {
    SCOPED_TRACE(target);
    faults_->clear_log();
    // The first range, preloaded from offset 0, holds its bytes back:
    // nothing received yet.
    faults_->inject({GetFault::HoldBody, std::nullopt, 0});
    auto stream = run(*runtime_, client_->async_get_object("b", "k", std::nullopt, std::nullopt,
                                                           std::nullopt, true, true, false,
                                                           32 * kMiB, std::nullopt,
                                                           std::nullopt));
    ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
    auto reader = std::thread([&] {
      auto piece = stream->read(target, 100, false);
      ASSERT_TRUE(piece.has_value() && piece->has_value()) << target;
      EXPECT_EQ((*piece)->view(), std::string_view(data).substr(target, 100));
    });
    if (target < 16 * kMiB) faults_->release_held();
    reader.join();
    const auto log = faults_->get_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("k bytes=" + std::to_string(target < 16 * kMiB ? 0 : target), 0),
              0u);
  }
}

TEST_F(ReadStreamTest, BackwardSeekWithinTheWindowIsServedFromMemory) {
  const std::string data = put("k", 4 * kMiB);
  auto stream = open("k", true, /*with_sliding_window=*/true);
  ASSERT_TRUE(stream->read(0, 262144, false).has_value());
  ASSERT_TRUE(stream->read(262144, 262144, false).has_value());
  auto back = stream->read(100000, 50000, false);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->view(), std::string_view(data).substr(100000, 50000));
  // Reading on past the old offset continues with the interrupted task.
  auto on = stream->read(150000, 600000, false);
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_EQ((*on)->view(), std::string_view(data).substr(150000, 600000));
  // The bytes read again were not requested again (prefetch goes on ahead).
  for (const std::string& get : faults_->get_log()) {
    if (get != "k bytes=0-1048575") {
      EXPECT_EQ(get.rfind("k bytes=1048576-", 0), 0u) << get;
    }
  }

  // Further back than the window holds: a new request.
  ASSERT_TRUE(read_all(*stream, kMiB).has_value());
  auto start = stream->read(0, 10, false);
  ASSERT_TRUE(start.has_value() && start->has_value());
  EXPECT_EQ((*start)->view(), std::string_view(data).substr(0, 10));
  EXPECT_EQ(faults_->get_log().back(), "k bytes=0-1048575");
}

TEST_F(ReadStreamTest, WithoutTheWindowEveryBackwardSeekRestarts) {
  const std::string data = put("k", 2 * kMiB);
  auto stream = open("k", true);
  ASSERT_TRUE(stream->read(0, 1000, false).has_value());
  auto back = stream->read(999, 1, false);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->view(), std::string_view(data).substr(999, 1));
  EXPECT_EQ(faults_->get_log().back(), "k bytes=999-1049574");
}

TEST_F(ReadStreamTest, ReadsPastTheEndOrOfNoLengthReturnNothing) {
  put("k", 1000);
  auto stream = open("k", true);
  for (auto [offset, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1000, 10}, {5000, 10}, {0, 0}, {0, -5}}) {
    auto read = stream->read(offset, length, false);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value()) << offset << " " << length;
  }
}

TEST_F(ReadStreamTest, StreamOpenedWithEverythingUnknownReadsWithoutPreload) {
  const std::string data = put("k", 3 * kMiB);
  auto stream = client_->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt, false,
                                    false, false, std::nullopt, std::nullopt);
  auto read = read_all(*stream, kMiB);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, data);
}

TEST_F(ReadStreamTest, LatchOperationsStartTheFirstFetchOfAnUnstartedStream) {
  const std::string data = put("k", 3 * kMiB);
  auto stream = client_->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt, false,
                                    false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(stream->size(), 3 * kMiB);
  EXPECT_EQ(stream->etag(), memory_->stat("b", "k")->etag);
  EXPECT_EQ(stream->crc64(), platform::crc64(0, data));
  EXPECT_EQ(faults_->gets(), 1u);
  auto read = read_all(*stream, kMiB);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, data);
}

TEST_F(ReadStreamTest, AKnownStreamAnswersItsLatchWithoutARequest) {
  put("k", 10);
  auto stream = run(*runtime_, client_->async_get_object("b", "k", "e", 7, std::nullopt, false,
                                                         false, false, std::nullopt, std::nullopt,
                                                         std::nullopt));
  EXPECT_EQ(stream->etag(), "e");
  EXPECT_EQ(stream->size(), 7);
  EXPECT_EQ(stream->crc64(), 0u);
  EXPECT_FALSE(stream->fetch_etag_size_err().has_value());
  EXPECT_EQ(faults_->gets(), 0u);
}

TEST_F(ReadStreamTest, FailedLookupIsLatchedAndReturnedByEveryRead) {
  auto stream = open("absent");
  for (int i = 0; i < 2; ++i) {
    auto read = stream->read(0, 10, false);
    ASSERT_FALSE(read.has_value());
    ASSERT_TRUE(read.error().is_server_error());
    EXPECT_EQ(read.error().server()->status_code, 404);
  }
  EXPECT_EQ(stream->size(), -1);
  EXPECT_EQ(stream->etag(), "");
  EXPECT_EQ(stream->crc64(), 0u);
  ASSERT_TRUE(stream->fetch_etag_size_err().has_value());
  EXPECT_EQ(faults_->gets(), 1u);
}

TEST_F(ReadStreamTest, CrcMismatchFailsTheEndOfThePassWithItsCounter) {
  const std::string data = put("k", 3 * kMiB);
  const std::uint64_t wrong = platform::crc64(0, data) ^ 1;
  auto stream = run(*runtime_, client_->async_get_object("b", "k", memory_->stat("b", "k")->etag,
                                                         3 * kMiB, wrong, false, false, false,
                                                         std::nullopt, std::nullopt,
                                                         std::nullopt));
  auto read = read_all(*stream, kMiB);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "[read_stream] mismatched crc64, expected " + std::to_string(wrong) + ", actual " +
                std::to_string(platform::crc64(0, data)) + ", bucket b with key k");
  std::vector<yorvnativeclient_core::testing::Emitted> mismatches;
  for (const auto& emitted : sink_->emitted()) {
    if (emitted.name == "yorvclient.read.mismatch.crc") mismatches.push_back(emitted);
  }
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0].value, 1);
  EXPECT_EQ(mismatches[0].tags, (yorvnativeclient_core::testing::TagList{{"bucket", "b"}}));
  EXPECT_FALSE(view(*stream).has_current);
}

// A mismatch ends the pass: the read that found it fails, and so does every
// later read until one at offset 0 begins a new pass, which is verified on
// its own bytes and not tainted by the damaged one.
TEST_F(ReadStreamTest, MismatchFailsEveryLaterReadUntilANewPass) {
  const std::string data = put("k", 2 * kMiB);
  auto stream = open("k", true);
  faults_->inject({GetFault::CorruptByte, std::nullopt, 1000});
  auto first = stream->read(0, kMiB, false);
  ASSERT_TRUE(first.has_value());
  auto last = stream->read(kMiB, kMiB, false);
  ASSERT_FALSE(last.has_value());
  const std::string message = last.error().message();
  EXPECT_NE(message.find("mismatched crc64"), std::string::npos);
  for (std::int64_t offset : {kMiB, 2 * kMiB, std::int64_t{4096}}) {
    SCOPED_TRACE(offset);
    auto again = stream->read(offset, kMiB, false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), message);
  }
  EXPECT_EQ(view(*stream).read_offset, 0);
  auto whole = read_all(*stream, kMiB);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(*whole, data);
  EXPECT_TRUE(view(*stream).check_crc);
}

// A quota far below the prefetch schedule: tasks ahead wait within half of
// it, and a waiting task that becomes current is served at once, so a
// whole pass ends with every byte, its CRC-64 checked and the quota empty.
TEST_F(ReadStreamTest, AWholePassUnderASmallBufferQuota) {
  build_client(4 * kMiB, 32);
  const std::shared_ptr<QuotaLimiter> quota = client_->buffer_pool.quota();
  const std::string data = put("k", 40 * kMiB + 3, 5);
  auto stream = open("k", true);
  std::string out;
  bool prefetch_waited = false;
  while (true) {
    auto piece = stream->read(static_cast<std::int64_t>(out.size()), kMiB, false);
    ASSERT_TRUE(piece.has_value()) << piece.error().to_string();
    if (!*piece) break;
    out.append((*piece)->view());
    EXPECT_LE(quota->used(), quota->capacity());
    // The prefetch starts only while the quota is not full, so when a task
    // ahead first exists depends on how fast the current one fills it. Its
    // range is larger than half the quota: while the reader pauses it fills
    // that half, then waits for room.
    if (!prefetch_waited && view(*stream).queued_tasks >= 1) {
      ASSERT_TRUE(eventually([&] { return quota->wait_count() >= 1; }));
      EXPECT_LE(quota->used(), quota->capacity());
      prefetch_waited = true;
    }
  }
  EXPECT_TRUE(prefetch_waited);
  EXPECT_TRUE(out == data);
  const std::vector<std::string> names = sink_->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "yorvclient.read.mismatch.crc"), 0);
  stream->close();
  EXPECT_EQ(quota->wait_count(), 0);
  EXPECT_EQ(quota->used(), 0u);
}

TEST_F(ReadStreamTest, ReadAfterCloseFailsAndCloseIsIdempotent) {
  put("k", 1000);
  auto stream = open("k", true);
  EXPECT_FALSE(stream->is_closed());
  ASSERT_TRUE(stream->read(0, 10, false).has_value());
  EXPECT_FALSE(stream->is_closed());
  stream->close();
  run(*runtime_, stream->async_close());
  EXPECT_TRUE(stream->is_closed());
  auto read = stream->read(0, 10, false);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "read on closed object fetcher");
  EXPECT_EQ(view(*stream).read_offset, 0);
}

// A read that began as a close did (its abort raised, the stream not yet
// marked closed) finds the object never learned: that read fails. Ending it
// as the object's end would tell its caller the object holds no more bytes.
TEST_F(ReadStreamTest, AReadOverlappingACloseFailsInsteadOfEndingTheObject) {
  put("k", 100000, 1);
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{5000}}) {
    SCOPED_TRACE(offset);
    auto stream = open("k", false);
    stream->fetcher().raise_abort();
    auto read = stream->read(offset, 100, false);
    ASSERT_FALSE(read.has_value()) << (*read ? "read bytes" : "read the object's end");
    EXPECT_EQ(read.error().message(), "read on closed object fetcher");
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing
