// Opening read streams: the part-size and CRC rules, preload, batch get
// (heads where asked and needed, a failing head ending the batch, first
// fetches under the batch's own budget) and the split of a listed page.
#include <gtest/gtest.h>

#include "support/read_test_support.h"
#include "yorvnativeclient_core/listing/split_objects.h"

namespace yorvnativeclient_core::read_stream::testing {
namespace {

using yorv_client::BatchGetItem;

// Leaves the etag, size and CRC-64 absent unless given, so a test states just what its caller
// claims to know. The bucket is the one the tests look objects up in with `stat("b", ...)`.
BatchGetItem item(std::string key, std::optional<std::string> etag = std::nullopt,
                  std::optional<std::int64_t> size = std::nullopt,
                  std::optional<std::uint64_t> crc64 = std::nullopt) {
  return BatchGetItem{"b", std::move(key), std::move(etag), size, crc64};
}

class ReadEntryTest : public ReadFixture {
 protected:
  // The base SetUp has to run first, since `client_` is written through right after it. 5 MiB
  // differs from the 8 MiB a stream uses when the client's own size is 0, so a test can tell which
  // of the two was taken.
  void SetUp() override {
    ReadFixture::SetUp();
    client_->read_part_size = 5 * kMiB;
  }
};

TEST_F(ReadEntryTest, PartSizeIsTheRequestedOneWhenPositiveElseTheClients) {
  // Absent, 0 and -1 all give the client's 5 MiB, while 1 stays 1: a positive request is neither
  // rounded up nor held to a minimum. The part size is settled at opening, so no object has to be
  // stored.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 5 * kMiB}, {0, 5 * kMiB}, {-1, 5 * kMiB}, {1, 1}, {kMiB, kMiB}};
  for (const auto& [requested, expected] : cases) {
    auto stream = open("k", false, false, false, requested);
    // -99 marks the absent request in a failure message, apart from the 0 and -1 cases.
    EXPECT_EQ(stream->part_size(), expected) << requested.value_or(-99);
    auto streams = client_->batch_get_objects({item("a")}, 0, false, false, false, requested,
                                              std::nullopt);
    ASSERT_TRUE(streams.has_value());
    EXPECT_EQ((*streams)[0]->part_size(), expected);
  }
  client_->read_part_size = 0;
  EXPECT_EQ(open("k")->part_size(), 8 * kMiB);
}

TEST_F(ReadEntryTest, PreloadStartsTheFirstFetchAndOnlyThen) {
  put("k", 1000);
  auto lazy = open("k", false, false, false);
  EXPECT_FALSE(run(*runtime_, view_of(*lazy)).has_current);
  auto eager = open("k", false, false, true);
  EXPECT_TRUE(run(*runtime_, view_of(*eager)).has_current);
  // The lazy stream is still open here, so a count of one also shows that it sent nothing. The
  // current task exists before its request goes out, hence the wait.
  ASSERT_TRUE(eventually([&] { return faults_->gets() == 1; }));
  // Known size 0: nothing to fetch.
  auto empty = run(*runtime_, client_->async_get_object("b", "k", "e", 0, std::nullopt, true,
                                                        false, false, std::nullopt, std::nullopt,
                                                        std::nullopt));
  // Preload was asked for and the stored object has 1000 bytes: the size 0 given by the caller is
  // what decides.
  EXPECT_FALSE(run(*runtime_, view_of(*empty)).has_current);
}

// Opening never fails, not even with preload on a runtime that stopped:
// the stream is there and its reads report the failure.
TEST_F(ReadEntryTest, PreloadOnAStoppedRuntimeStillGivesAStreamWhoseReadsFail) {
  put("k", 1000);
  // The object is stored before the shutdown, so the failing reads can't be put down to a missing
  // key. With preload the stopped runtime is met at opening, without it at the first read.
  runtime_->shutdown();
  for (bool preload : {true, false}) {
    SCOPED_TRACE(preload);
    auto stream = client_->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt, preload,
                                      false, false, std::nullopt, std::nullopt);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->read(0, 10, false).has_value());
  }
  EXPECT_EQ(faults_->gets(), 0);
}

TEST_F(ReadEntryTest, CrcSwitchOfTheCallOverridesTheClients) {
  client_->enable_crc = false;
  EXPECT_FALSE(open("k")->enable_crc());
  auto stream = run(*runtime_, client_->async_get_object_with_read_cache(
                                   "b", "k", std::nullopt, std::nullopt, std::nullopt, false, false,
                                   false, std::nullopt, std::nullopt, std::nullopt, nullptr, true));
  EXPECT_TRUE(stream->enable_crc());
}

TEST_F(ReadEntryTest, EmptyBatchSendsNothing) {
  auto streams = client_->batch_get_objects({}, 2, true, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(streams.has_value());
  EXPECT_TRUE(streams->empty());
  EXPECT_EQ(memory_->heads(), 0u);
  EXPECT_EQ(faults_->gets(), 0u);
}

TEST_F(ReadEntryTest, HeadsOnlyItemsMissingSizeOrEtagAndTakesAllThreeFromTheObject) {
  put("no-size", 11);
  put("no-etag", 11);
  // The given values are wrong for the stored objects on purpose: size 7 against 11 bytes, and a
  // made-up etag and CRC-64. A headed stream that kept any of them would differ from `stat` below.
  // "known" isn't stored at all, as its item already has both etag and size.
  auto streams = client_->batch_get_objects(
      {item("known", "etag-own", 7, 99), item("no-size", "etag-own", std::nullopt, 99),
       item("no-etag", std::nullopt, 7)},
      0, true, true, false, std::nullopt, SSEType(SSEType::ServiceManaged{}));
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  ASSERT_EQ(streams->size(), 3u);
  EXPECT_EQ(memory_->heads(), 2u);
  auto known = (*streams)[0]->object_info()->try_get();
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->etag, "etag-own");
  EXPECT_EQ(known->crc64, 99u);
  // An item missing one value loses the others it gave too, so etag, size and CRC-64 describe the
  // same object.
  for (std::size_t i : {1u, 2u}) {
    auto headed = (*streams)[i]->object_info()->try_get();
    ASSERT_TRUE(headed.has_value());
    auto object = memory_->stat("b", (*streams)[i]->key());
    EXPECT_EQ(headed->etag, object->etag);
    EXPECT_EQ(headed->size, 11);
    EXPECT_EQ(headed->crc64, object->crc64);
  }
  for (const auto& stream : *streams) {
    EXPECT_TRUE(stream->fixed_part_size());
    EXPECT_FALSE(stream->with_sliding_window());
    EXPECT_TRUE(stream->sse().has_value());
    EXPECT_EQ(stream->client(), client_);
  }
}

TEST_F(ReadEntryTest, FailingHeadEndsTheBatchAndDropsTheStreamsBuiltBeforeIt) {
  for (const char* key : {"a", "b2", "d", "e"}) put(key, 100);
  faults_->fail_heads(status_error(404, "NoSuchKey"));
  std::vector<BatchGetItem> items = {item("a", "e", 100), item("b2", "e", 100), item("c"),
                                     item("d"), item("e")};
  // With a budget of 2, the streams of "a" and "b2" have first fetches of their own by the time
  // the head for "c" fails.
  auto streams = client_->batch_get_objects(items, 2, true, false, false, std::nullopt,
                                            std::nullopt);
  ASSERT_FALSE(streams.has_value());
  ASSERT_TRUE(streams.error().is_server_error());
  EXPECT_EQ(streams.error().server()->status_code, 404);
  EXPECT_EQ(memory_->heads(), 0u);  // the failing head was the only one
  // The first two streams are gone and their first fetches stopped.
  ASSERT_TRUE(eventually([&] { return client_.use_count() == 1; }));
}

TEST_F(ReadEntryTest, FirstFetchesShareTheBatchBudget) {
  std::vector<BatchGetItem> items;
  std::vector<std::string> data;
  for (int i = 0; i < 3; ++i) {
    data.push_back(put("k" + std::to_string(i), 1000, i));
    items.push_back(item("k" + std::to_string(i)));
  }
  // The first fetch to take the permit holds it; the first fetches run on
  // several workers, so any of them may be first.
  faults_->inject({GetFault::HoldBody, std::nullopt, 0, 0, 1});
  auto streams = client_->batch_get_objects(items, 1, false, false, false, std::nullopt,
                                            std::nullopt);
  ASSERT_TRUE(streams.has_value());
  // A stream has its current task before that task gets the permit, so all three show one although
  // a single request can go out.
  for (const auto& stream : *streams) EXPECT_TRUE(run(*runtime_, view_of(*stream)).has_current);
  ASSERT_TRUE(eventually([&] { return faults_->held_bodies() == 1; }));
  // One permit: the other first fetches wait while the first one holds it.
  EXPECT_EQ(faults_->gets(), 1u);
  faults_->release_held();
  for (int i = 0; i < 3; ++i) {
    auto read = (*streams)[i]->read(0, 1000, false);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->view(), data[i]);
  }
  // Three in total: each read was served by its stream's first fetch, with no second request.
  EXPECT_EQ(faults_->gets(), 3u);

  // A budget of 0 starts no first fetches, so the streams stay idle until they are read.
  auto lazy = client_->batch_get_objects(items, 0, false, false, false, std::nullopt,
                                         std::nullopt);
  for (const auto& stream : *lazy) EXPECT_FALSE(run(*runtime_, view_of(*stream)).has_current);
}

// The caller brings one permit for the first object, and each further object needs a free one. Of
// 3 permits 1 is taken and 2 are free, so k0, k1 and k2 are opened and leave the deque, while k3
// and k4 stay for a later split.
TEST_F(ReadEntryTest, SplitOpensAStreamPerFreePermitPlusTheFirst) {
  std::deque<YorvObject> objects;
  for (int i = 0; i < 5; ++i) {
    const std::string key = "k" + std::to_string(i);
    put(key, 100 + i);
    YorvObject object = *memory_->stat("b", key);
    if (i == 1) object.size = -1;  // size absent: learned by the stream
    objects.push_back(object);
  }
  auto tokens = common::TokenAcquirer::create(3);
  auto first = tokens->try_acquire();
  ASSERT_TRUE(first.has_value());
  auto split = run(*runtime_, common::split_objects(std::nullopt, objects, client_, tokens,
                                                    std::move(*first), std::nullopt, false,
                                                    false));
  ASSERT_EQ(split.objects.size(), 3u);
  ASSERT_EQ(split.read_streams.size(), 3u);
  EXPECT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects.front().key, "k3");
  EXPECT_EQ(split.objects[1].key, "k1");
  // The listed size of k0 is enough to settle its object info, with no read or wait before it.
  EXPECT_TRUE(split.read_streams[0]->object_info()->try_get().has_value());
  auto read = split.read_streams[1]->read(0, 1000, false);
  ASSERT_TRUE(read.has_value() && read->has_value());
  // k1 was stored with 100 + 1 bytes, so the read of 1000 ends at the object's end even though the
  // listing gave no size.
  EXPECT_EQ((*read)->size(), 101u);
  // Each permit goes back when its first fetch ends.
  split.read_streams.clear();
  ASSERT_TRUE(eventually([&] { return tokens->available_tokens() == 3; }));

  std::deque<YorvObject> none;
  auto permit = tokens->try_acquire();
  auto empty = run(*runtime_, common::split_objects(std::nullopt, none, client_, tokens,
                                                    std::move(*permit), "other", false, false));
  EXPECT_TRUE(empty.objects.empty());
  // With nothing to open, the permit handed over must not stay taken: it is back as soon as the
  // split returns, so no wait is needed.
  EXPECT_EQ(tokens->available_tokens(), 3u);
}

}  // namespace
}  // namespace yorvnativeclient_core::read_stream::testing
