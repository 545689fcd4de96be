// The response body queue of a transfer as curl fills it: pieces of at most
// CURL_MAX_WRITE_SIZE bytes, as many per curl call as the socket holds, and
// the part of a receive buffer gathered during a call handed to the reader
// when the call returns. Driven by hand, so that every piece lands where
// the case puts it.
#include "http/transfer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "http/chunk_pool.h"
#include "http/multi.h"
#include "http/test_support.h"

namespace platform::http::testing {
namespace {

constexpr std::size_t kBuffer = 128 * 1024;
constexpr std::size_t kQueue = 512 * 1024;

class HttpBodyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = make_test_runtime(1);
    auto multi = detail::Multi::create(runtime_, 0, 0);
    ASSERT_TRUE(multi.has_value()) << multi.error().message;
    multi_ = *multi;
  }

  // A transfer that has received nothing yet. Its easy handle never joins
  // the multi handle: the test plays curl.
  void new_transfer() {
    CURL* easy = multi_->take_easy();
    ASSERT_NE(easy, nullptr);
    transfer_ = std::make_shared<detail::Transfer>(
        multi_, easy, detail::ChunkPool::create(kBuffer, 8), kQueue, nullptr, false);
    offered_ = 0;
    read_ = 0;
  }

  // One curl call: the next `bytes` bytes of the body in pieces of `piece`
  // bytes, until the transfer pauses; then the call returns. The bytes
  // taken.
  std::size_t curl_call(std::size_t bytes, std::size_t piece) {
    std::size_t taken = 0;
    while (taken < bytes) {
      const std::size_t size = std::min(piece, bytes - taken);
      std::vector<std::uint8_t> data = pattern_bytes(offered_, size);
      const std::size_t accepted = detail::Transfer::on_write(
          reinterpret_cast<char*>(data.data()), 1, size, transfer_.get());
      if (accepted == CURL_WRITEFUNC_PAUSE) break;
      EXPECT_EQ(accepted, size);
      taken += size;
      offered_ += size;
    }
    transfer_->flush_partial_chunk();
    return taken;
  }

  // Every queued chunk, checked against the pattern; the bytes read.
  std::uint64_t drain(std::uint64_t queued) {
    std::uint64_t read = 0;
    while (read < queued) {
      auto chunk = runtime_->block_on(transfer_->next_chunk());
      if (!chunk || !*chunk || !**chunk) {
        ADD_FAILURE() << "the queue ended after " << read << " of " << queued << " bytes";
        break;
      }
      const Bytes& bytes = ***chunk;
      EXPECT_EQ(pattern_mismatch(bytes.span(), read_), -1);
      read += bytes.size();
      read_ += bytes.size();
    }
    return read;
  }

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<detail::Multi> multi_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::uint64_t offered_ = 0;
  std::uint64_t read_ = 0;
};

TEST_F(HttpBodyQueueTest, ABusyCallFillsTheQueueToTheLimitAndLessThanOnePieceBeyond) {
  struct Case {
    std::size_t first_call;  // a short first call leaves a buffer partly filled
    std::size_t piece;
  };
  const Case cases[] = {
      {kBuffer - 1000, CURL_MAX_WRITE_SIZE},  // buffers no longer line up with the pieces
      {1000, CURL_MAX_WRITE_SIZE},
      {kBuffer, CURL_MAX_WRITE_SIZE},
      {100'000, 10'000},
      {0, 7'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_call << " then pieces of " << c.piece);
    ASSERT_NO_FATAL_FAILURE(new_transfer());
    std::uint64_t taken = curl_call(c.first_call, c.piece);
    ASSERT_EQ(taken, c.first_call);
    // The socket holds more than the queue takes: the call goes on until
    // the transfer pauses.
    taken += curl_call(4 * kQueue, c.piece);
    const BodyStreamStats stats = transfer_->stats();
    EXPECT_EQ(stats.receive_pauses, 1u);
    EXPECT_EQ(stats.bytes_received, taken);
    EXPECT_GE(stats.max_queued_bytes, kQueue);
    EXPECT_LT(stats.max_queued_bytes, kQueue + c.piece);
    EXPECT_EQ(drain(taken), taken);
  }
}

TEST_F(HttpBodyQueueTest, AParkedReaderIsWokenOncePerCallWhateverTheChunksItBrings) {
  struct Case {
    std::size_t bytes;  // what one curl call brings
    std::size_t piece;
  };
  // Below the wake threshold (half the queue), ending on a buffer boundary
  // (nothing left to flush when the call returns), and several chunks.
  const Case cases[] = {
      {1000, 1000},
      {kBuffer, CURL_MAX_WRITE_SIZE},
      {kBuffer + 1000, CURL_MAX_WRITE_SIZE},
      {3 * kBuffer, CURL_MAX_WRITE_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes in pieces of " << c.piece);
    ASSERT_NO_FATAL_FAILURE(new_transfer());
    auto reader = runtime_->spawn(transfer_->next_chunk());
    ASSERT_TRUE(platform::testing::eventually([&] { return transfer_->reader_waiting(); }));
    ASSERT_EQ(curl_call(c.bytes, c.piece), c.bytes);
    // The call's data reached the reader: it is not held back for more.
    auto first = reader.join_blocking();
    ASSERT_TRUE(first && *first && **first);
    const std::size_t first_size = (***first).size();
    EXPECT_EQ(pattern_mismatch((***first).span(), 0), -1);
    read_ = first_size;
    EXPECT_EQ(drain(c.bytes - first_size), c.bytes - first_size);
    // One wake-up for the call, however many chunks it made; the rest was
    // queued for a reader no longer waiting.
    EXPECT_EQ(transfer_->stats().reader_wake_ups, 1u);
  }
}

TEST_F(HttpBodyQueueTest, AReaderThatIsBehindIsNeverWoken) {
  ASSERT_NO_FATAL_FAILURE(new_transfer());
  std::uint64_t taken = 0;
  for (int call = 0; call < 6; ++call) taken += curl_call(kBuffer / 2 + 999, CURL_MAX_WRITE_SIZE);
  EXPECT_EQ(transfer_->stats().receive_pauses, 0u);
  EXPECT_EQ(drain(taken), taken);
  EXPECT_EQ(transfer_->stats().reader_wake_ups, 0u);
}

TEST_F(HttpBodyQueueTest, ALongCallWakesAParkedReaderOnceHalfTheQueueIsFull) {
  ASSERT_NO_FATAL_FAILURE(new_transfer());
  auto reader = runtime_->spawn(transfer_->next_chunk());
  ASSERT_TRUE(platform::testing::eventually([&] { return transfer_->reader_waiting(); }));
  // Pieces of one call, without its end: the reader hears of them once the
  // queue is half full, not later.
  std::uint64_t offered = 0;
  while (offered < kQueue / 2) {
    std::vector<std::uint8_t> data = pattern_bytes(offered, CURL_MAX_WRITE_SIZE);
    ASSERT_EQ(detail::Transfer::on_write(reinterpret_cast<char*>(data.data()), 1, data.size(),
                                         transfer_.get()),
              data.size());
    offered += data.size();
    if (offered < kQueue / 2) {
      EXPECT_EQ(transfer_->stats().reader_wake_ups, 0u) << offered;
    }
  }
  auto first = reader.join_blocking();
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ((***first).size(), kBuffer);
  EXPECT_EQ(transfer_->stats().reader_wake_ups, 1u);
}

// What ready_chunk() takes without waiting must be what next_chunk() would
// give: the queued chunks in order, then the transfer's end or error, and
// nothing (with no reader marked as parked) while the queue is empty.
TEST_F(HttpBodyQueueTest, ReadyChunksAreWhatTheReaderWouldBeGiven) {
  const CURLcode endings[] = {CURLE_OK, CURLE_RECV_ERROR};
  for (const CURLcode ending : endings) {
    SCOPED_TRACE(curl_easy_strerror(ending));
    ASSERT_NO_FATAL_FAILURE(new_transfer());
    EXPECT_FALSE(transfer_->ready_chunk().has_value());
    EXPECT_FALSE(transfer_->reader_waiting());
    const std::size_t first = 2 * kBuffer + 1000;
    ASSERT_EQ(curl_call(first, CURL_MAX_WRITE_SIZE), first);
    std::uint64_t read = 0;
    while (auto chunk = transfer_->ready_chunk()) {
      ASSERT_TRUE(*chunk && **chunk);
      EXPECT_EQ(pattern_mismatch((***chunk).span(), read), -1);
      read += (***chunk).size();
    }
    EXPECT_EQ(read, first);
    // A reader that parks after ready_chunk() found nothing is woken by
    // the next call.
    auto reader = runtime_->spawn(transfer_->next_chunk());
    ASSERT_TRUE(platform::testing::eventually([&] { return transfer_->reader_waiting(); }));
    ASSERT_EQ(curl_call(1000, 1000), 1000u);
    auto woken = reader.join_blocking();
    ASSERT_TRUE(woken && *woken && **woken);
    EXPECT_EQ(pattern_mismatch((***woken).span(), read), -1);
    read += (***woken).size();
    // Bytes queued before the transfer ends come first, then its end or
    // error, as often as asked.
    ASSERT_EQ(curl_call(5000, 5000), 5000u);
    transfer_->on_done(ending);
    auto last = transfer_->ready_chunk();
    ASSERT_TRUE(last && *last && **last);
    EXPECT_EQ(pattern_mismatch((***last).span(), read), -1);
    EXPECT_EQ((***last).size(), 5000u);
    auto ready_end = transfer_->ready_chunk();
    ASSERT_TRUE(ready_end.has_value());
    auto awaited_end = runtime_->block_on(transfer_->next_chunk());
    ASSERT_TRUE(awaited_end.has_value());
    ASSERT_EQ(ready_end->has_value(), awaited_end->has_value());
    if (ending == CURLE_OK) {
      EXPECT_FALSE(ready_end->value().has_value());
      EXPECT_FALSE(awaited_end->value().has_value());
    } else {
      ASSERT_FALSE(ready_end->has_value());
      EXPECT_EQ(ready_end->error().code, awaited_end->error().code);
      EXPECT_EQ(ready_end->error().message, awaited_end->error().message);
      EXPECT_FALSE(ready_end->error().message.empty());
    }
  }
}

}  // namespace
}  // namespace platform::http::testing
