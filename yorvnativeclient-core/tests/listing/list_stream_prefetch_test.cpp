// Prefetching listings: every kept object comes with a read stream whose
// first fetch is started and holds one of the listing's permits, so no
// more first fetches run at a time than the listing's prefetch concurrency.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/listing_test_support.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::testing {
namespace {

using list_stream::ListOptions;

// Whether the stream's first fetch task was started.
asio::awaitable<bool> first_fetch_started(read_stream::ReadStream& stream) {
  platform::AsyncMutex::Guard guard = co_await stream.fetcher().lock();
  co_return stream.fetcher().context_unlocked().current_task.has_value();
}

class PrefetchTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    for (int i = 0; i < 5; ++i) backend_->put("b", numbered("k", i), 100 + i);
  }

  ListOptions prefetching(std::int64_t concurrency) {
    ListOptions options;
    options.prefetch_concurrency = concurrency;
    options.read_part_size = 4096;
    options.fixed_part_size = true;
    return options;
  }
};

TEST_F(PrefetchTest, APageArrivesAsBatchesOfStreamsHoldingThePermits) {
  auto stream = list("", 10, "", false, prefetching(2));
  std::vector<std::string> keys;
  std::size_t items = 0;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    if (!*page) break;
    ++items;
    const auto& objects = (*page)->objects;
    ASSERT_TRUE((*page)->read_streams.has_value());
    const auto& streams = *(*page)->read_streams;
    ASSERT_EQ(streams.size(), objects.size());
    ASSERT_GE(objects.size(), 1u);
    ASSERT_LE(objects.size(), 2u);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      read_stream::ReadStream& read = *streams[i];
      EXPECT_EQ(read.bucket(), "b");
      EXPECT_EQ(read.key(), objects[i].key);
      // A listed object's size is known, so the stream is told it.
      auto known = read.object_info()->try_get();
      ASSERT_TRUE(known.has_value());
      EXPECT_EQ(known->size, objects[i].size);
      EXPECT_EQ(known->etag, objects[i].etag);
      EXPECT_EQ(known->crc64, objects[i].crc64);
      EXPECT_EQ(read.part_size(), 4096);
      EXPECT_TRUE(read.fixed_part_size());
      // Started with one of the listing's permits, which its fetch holds
      // until it ends (the read path's tests check the holding).
      EXPECT_TRUE(run(*runtime_, first_fetch_started(read)));
    }
    for (const YorvObject& object : objects) keys.push_back(object.key);
  }
  EXPECT_EQ(keys, backend_->keys("b"));
  EXPECT_GE(items, 3u);
  EXPECT_EQ(backend_->list_calls(), 1);
}

TEST_F(PrefetchTest, WithoutPrefetchNoPageCarriesStreams) {
  for (std::int64_t concurrency : {0, -1}) {
    auto stream = list("", 2, "", false, prefetching(concurrency));
    for (const auto& page : drain(*stream)) EXPECT_FALSE(page.read_streams.has_value());
  }
}

TEST_F(PrefetchTest, InADelimitedListingOnlyThePagesLastBatchCarriesItsPrefixes) {
  for (const char* key : {"d/x", "e/y"}) backend_->put("b", key);
  auto stream = list("", 10, "/", false, prefetching(1));
  auto pages = drain(*stream);
  ASSERT_EQ(pages.size(), 5u);  // one object per batch
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
    EXPECT_FALSE(pages[i].common_prefixes.has_value()) << i;
  }
  EXPECT_EQ(pages.back().common_prefixes, (std::vector<std::string>{"d/", "e/"}));
}

TEST_F(PrefetchTest, APageOfPrefixesAloneComesWithAnEmptyListOfStreams) {
  backend_->put("b", "only/x");
  auto sub = list("only", 10, "/", false, prefetching(2));
  auto pages = drain(*sub);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].objects.empty());
  EXPECT_EQ(pages[0].common_prefixes, (std::vector<std::string>{"only/"}));
  ASSERT_TRUE(pages[0].read_streams.has_value());
  EXPECT_TRUE(pages[0].read_streams->empty());
}

// The lister waits for a permit that a page's read stream still holds, not
// in a send: close and drop must end that wait too, not hang on it.
TEST_F(PrefetchTest, CloseEndsAListerWaitingForAPermitTheConsumerHolds) {
  hold_every_read();
  auto stream = list("", 10, "", false, prefetching(1));
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_EQ((*first)->read_streams->size(), 1u);
  stream->close();
  auto after = stream->next();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "no next page error");
}

// A next that waits for a page holds the stream's lock while its lister
// waits for a permit the consumer holds: close must end both waits, not
// wait for the next.
TEST_F(PrefetchTest, CloseEndsANextWaitingOnAListerThatWaitsForAPermit) {
  hold_every_read();
  auto stream = list("", 10, "", false, prefetching(1));
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::optional<yorv_sdk::Result<std::optional<list_stream::ListPage>>> second;
  std::thread waiting([&] { second = stream->next(); });
  ASSERT_TRUE(eventually([&] { return stream->waiting_nexts() == 1; }));
  stream->close();
  waiting.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().message(), "no next page error");
}

TEST_F(PrefetchTest, DroppingTheStreamEndsAListerWaitingForAPermit) {
  const long before = client_.use_count();
  auto stream = list("", 10, "", false, prefetching(1));
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  stream.reset();
  // Once the page and its read stream go too, nothing holds the client:
  // the lister let go.
  first->reset();
  EXPECT_TRUE(eventually([&] { return client_.use_count() == before; }));
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
