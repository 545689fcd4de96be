// The blocking batch get: one read stream per item in order, heads only
// where asked and needed, the part size, the shared first-fetch budget, and
// the first failing head ending the batch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/yorv_client_test_support.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

using testing::client_over;
using testing::FakeBackend;
using testing::RecordingSink;
using testing::test_runtime;

// Leaving out the etag and the size gives an item with nothing but bucket and key, which is the
// kind a head can complete. The tests steer the head decision through these defaults.
BatchGetItem item(std::string key, std::optional<std::string> etag = std::nullopt,
                  std::optional<std::int64_t> size = std::nullopt,
                  std::optional<std::uint64_t> crc64 = std::nullopt) {
  return BatchGetItem{"b1", std::move(key), std::move(etag), size, crc64};
}

class BatchGetTest : public ::testing::Test {
 protected:
  // Sets a known client part size of 5242880 bytes before each test, the value the part size test
  // expects as its fallback.
  void SetUp() override { client_->read_part_size = 5 << 20; }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Has to stay below the three members above: members are initialised in declaration order, and
  // this one is built from them.
  std::shared_ptr<YorvClient> client_ = client_over(backend_, runtime_, sink_);
};

TEST_F(BatchGetTest, EmptyBatchSendsNothing) {
  // The concurrency of 2 and the request for heads are both set, so it is the empty list alone
  // that keeps the backend idle. An empty batch is a success with no streams, not an error.
  auto streams = client_->batch_get_objects({}, 2, true, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(streams.has_value());
  EXPECT_TRUE(streams->empty());
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(BatchGetTest, HeadsOnlyItemsMissingSizeOrEtagAndTakesAllThreeFromTheObject) {
  // One item has both etag and size, one lacks only the size, one lacks only the etag. A single
  // missing value is enough for a head.
  std::vector<BatchGetItem> items = {
      item("known", "etag-own", 7, 99),
      item("no-size", "etag-own", std::nullopt, 99),
      item("no-etag", std::nullopt, 7),
  };
  auto streams = client_->batch_get_objects(items, 0, true, true, false, std::nullopt,
                                            SSEType(SSEType::ServiceManaged{}));
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  ASSERT_EQ(streams->size(), 3u);

  const auto& known = *(*streams)[0];
  EXPECT_EQ(known.key(), "known");
  EXPECT_EQ(known.etag(), "etag-own");
  EXPECT_EQ(known.size(), 7);
  EXPECT_EQ(known.crc64(), 99u);
  // The second item came with "etag-own" and 99, yet both are expected to give way to the head's
  // answer. Keeping them beside a size from the head could describe two different states of the
  // object.
  for (std::size_t i : {1u, 2u}) {
    const auto& headed = *(*streams)[i];
    EXPECT_EQ(headed.key(), items[i].key);
    EXPECT_EQ(headed.etag(), backend_->head_answer.etag);
    EXPECT_EQ(headed.size(), backend_->head_answer.size);
    EXPECT_EQ(headed.crc64(), backend_->head_answer.crc64);
  }
  // The heads carry neither a version nor the batch's encryption setting.
  const auto calls = backend_->calls();
  // Two calls for three items: the complete one was not headed, and the calls follow the order of
  // the items.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"b1", "no-size", "none", "none"}));
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"b1", "no-etag", "none", "none"}));
  // The streams get the batch's own settings.
  for (const auto& stream : *streams) {
    EXPECT_TRUE(stream->fixed_part_size());
    EXPECT_FALSE(stream->with_sliding_window());
    EXPECT_TRUE(stream->sse().has_value());
    EXPECT_EQ(stream->client(), client_);
  }
}

TEST_F(BatchGetTest, WithoutFetchEtagSizeNothingIsHeaded) {
  // Both items lack etag and size, so the third argument being false is all that prevents the
  // heads. The size then stays empty in the stream instead of becoming 0.
  auto streams = client_->batch_get_objects({item("a"), item("b")}, 0, false, false, false,
                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(streams.has_value());
  ASSERT_EQ(streams->size(), 2u);
  EXPECT_FALSE((*streams)[0]->size().has_value());
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(BatchGetTest, FailingHeadEndsTheBatchWithItsError) {
  const yorv_sdk::YorvError error = testing::server_error(404, "NoSuchKey", "");
  // The first two items are complete, so "c" is the first to need a head. "d" and "e" would need
  // one too, and the single recorded call shows that the batch stopped at "c".
  std::vector<BatchGetItem> items = {item("a", "e", 1), item("b", "e", 1), item("c"), item("d"),
                                     item("e")};
  backend_->fail("head_object", error);
  auto streams =
      client_->batch_get_objects(items, 2, true, false, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(streams.has_value());
  EXPECT_EQ(streams.error(), error);
  EXPECT_EQ(backend_->calls().size(), 1u);
  // The streams built before the failure are gone with the batch.
  EXPECT_EQ(client_.use_count(), 1);
}

TEST_F(BatchGetTest, PartSizeIsTheRequestedOneWhenPositiveElseTheClients) {
  // Absent, 0 and -1 all fall back to the client's 5242880, while 1048576 is taken as given
  // although it is smaller than the client's value.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 5 << 20}, {0, 5 << 20}, {-1, 5 << 20}, {1048576, 1048576}};
  for (const auto& [requested, expected] : cases) {
    auto streams =
        client_->batch_get_objects({item("a")}, 0, false, false, false, requested, std::nullopt);
    ASSERT_TRUE(streams.has_value());
    // The -99 marks the absent request in the failure text, where it can't be confused with the
    // cases 0 and -1.
    EXPECT_EQ((*streams)[0]->part_size(), expected) << requested.value_or(-99);
  }
}

TEST_F(BatchGetTest, PrefetchConcurrencyStartsEveryFirstFetchOnOneSharedBudget) {
  std::vector<BatchGetItem> items;
  // Etag and size are both given, so no item needs a head even though the batch call below asks
  // for them.
  for (int i = 0; i < 5; ++i) items.push_back(item("k" + std::to_string(i), "e", 10));
  auto streams =
      client_->batch_get_objects(items, 2, true, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(streams.has_value());
  ASSERT_EQ(streams->size(), 5u);
  const auto& first = (*streams)[0]->first_fetch();
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->acquirer, nullptr);
  // The budget is the 2 passed to the call, not one per stream. Both tokens are expected to be
  // free here, which fits the empty permits checked below.
  EXPECT_EQ(first->acquirer->available_tokens(), 2u);
  for (const auto& stream : *streams) {
    ASSERT_TRUE(stream->first_fetch_started());
    // Comparing the pointers shows one common budget. Five separate acquirers with 2 tokens each
    // would allow ten fetches at once.
    EXPECT_EQ(stream->first_fetch()->acquirer, first->acquirer);
    EXPECT_FALSE(stream->first_fetch()->permit.has_value());
  }

  // With a concurrency of 0 the same items yield streams whose first fetch has not started.
  auto lazy = client_->batch_get_objects(items, 0, true, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(lazy.has_value());
  for (const auto& stream : *lazy) EXPECT_FALSE(stream->first_fetch_started());
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client
