// The folder copy over the in-memory backend: list and walk modes on flat
// and hierarchical buckets, folder markers, refused folder pairs, the stop
// on a failure and on a listing failure, the task limiter, and that a copy
// never moves its source.
#include <gtest/gtest.h>

#include "support/copy_test_support.h"
#include "yorvnativeclient_core/copy/folder_copy.h"

namespace yorvnativeclient_core::testing {
namespace {

using folder_copy::FolderCopyRequest;

// Copies folders between buckets held in memory and checks the keys that result as well as the
// recorded backend calls. Most tests go through copy_folder, which blocks until the copy has
// ended. Those about concurrency spawn the copy instead, hold a backend operation, wait with
// eventually until the expected calls are parked, and release them in a chosen order. That makes
// the order of events fixed rather than a matter of timing. The last test calls
// folder_copy::copy_folder directly, to compare a plain copy with a request that may move its
// source.
class FolderCopyTest : public CopyTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    // The second argument makes this bucket hierarchical; the other two are flat.
    backend_->add_bucket("h", true);
    backend_->add_bucket("other");
    // Objects of 10 bytes thus take one copy request and those of 300 bytes three part copies.
    client_->copy_part_size = 100;
  }

  // src/ and src/d/ have markers, while src/d/e/ exists just as part of a longer key. srcx shares
  // the first letters of the folder but lies outside it, so it must not turn up in a copy.
  void put_tree(const std::string& bucket) {
    for (const char* key : {"src/", "src/a", "src/d/", "src/d/b", "src/d/e/c", "srcx"}) {
      backend_->put(bucket, key, 10);
    }
  }

  // Without max_depth the folder is copied in list mode, with it in walk mode down to that depth.
  // Blocks the test's thread until the outcome is there, so it cannot be used while an operation
  // is held.
  yorv_sdk::Result<void> copy_folder(std::string bucket, std::string key, std::string src_bucket,
                                     std::string src_key,
                                     std::optional<std::int64_t> max_depth = std::nullopt,
                                     std::optional<yorv_sdk::BucketType> known = std::nullopt) {
    return client_->run_blocking(client_->do_async_copy_folder(
        std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key), max_depth,
        std::nullopt, std::nullopt, false, false, known));
  }

  // The prefix is plain text and not a folder, so "dst" would also match "dst-1/a". The order is
  // the one the backend gives.
  std::vector<std::string> keys_below(const std::string& bucket, const std::string& prefix) {
    std::vector<std::string> below;
    for (std::string& key : backend_->keys(bucket)) {
      if (key.starts_with(prefix)) below.push_back(std::move(key));
    }
    return below;
  }

  // Sorted, because the tasks of a folder copy run side by side and the order of their calls is
  // not fixed.
  std::vector<std::string> keys_of_calls(std::string_view operation) {
    std::vector<std::string> keys;
    for (const BackendCall& call : backend_->calls_of(operation)) keys.push_back(call.key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

TEST_F(FolderCopyTest, ListModeCopiesObjectsAndRecreatesMarkersOnBothBucketTypes) {
  for (const std::string bucket : {"b", "h"}) {
    SCOPED_TRACE(bucket);
    put_tree(bucket);
    // The counts below must belong to this copy alone and not to the bucket before it.
    backend_->clear_calls();
    ASSERT_TRUE(copy_folder(bucket, "dst", bucket, "src").has_value());
    // The hierarchical bucket made the folder src/d/e/ itself; the flat one
    // has no marker there.
    std::vector<std::string> expected = {"dst/", "dst/a", "dst/d/", "dst/d/b", "dst/d/e/c"};
    // Index 4 is the place before dst/d/e/c, which keeps the expected keys in sorted order.
    if (bucket == "h") expected.insert(expected.begin() + 4, "dst/d/e/");
    EXPECT_EQ(keys_below(bucket, "dst"), expected);
    EXPECT_TRUE(backend_->has(bucket, "src/d/e/c"));
    // Source and destination are the same bucket, and its type is asked for once, not once per
    // page or object.
    EXPECT_EQ(count("get_bucket_type"), 1u);
    // A flat bucket is listed in one flat sequence, a hierarchical one level
    // by level.
    const auto lists = backend_->calls_of("list_objects");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists[0].key, "src/");
    // The recorded text starts with the delimiter, up to the first bar: "/" stops a listing at one
    // level, an empty one runs through all levels.
    EXPECT_EQ(lists[0].extra.substr(0, lists[0].extra.find('|')), bucket == "h" ? "/" : "");
    // Objects are copied; markers are put empty, never copied.
    EXPECT_EQ(keys_of_calls("copy_object"),
              (std::vector<std::string>{"dst/a", "dst/d/b", "dst/d/e/c"}));
    if (bucket == "b") {
      // src/ and src/d/ had markers and get them again; src/d/e/ had none, and none is made up for
      // it.
      EXPECT_EQ(keys_of_calls("put_object"), (std::vector<std::string>{"dst/", "dst/d/"}));
      for (const BackendCall& put : backend_->calls_of("put_object")) {
        EXPECT_EQ(put.extra, "|0|none");
      }
    }
  }
}

TEST_F(FolderCopyTest, WalkModeGoesDownToItsDepthWithoutAskingTheBucketType) {
  put_tree("b");
  // Depth 1 reaches src/a and sees src/d/ as a folder. Depth 2 adds src/d/b and the folder
  // src/d/e/, but not src/d/e/c, which lies a level deeper. Unlike list mode, the walk writes a
  // marker for src/d/e/ although the flat source has none.
  const struct {
    std::int64_t depth;
    std::vector<std::string> copied;
    std::vector<std::string> markers;
  } walks[] = {
      {1, {"dst/a"}, {"dst/d/"}},
      {2, {"dst/a", "dst/d/b"}, {"dst/d/", "dst/d/e/"}},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.depth);
    backend_->clear_calls();
    // Each depth has a destination of its own, so the second walk does not find the objects of the
    // first.
    ASSERT_TRUE(copy_folder("other", "dst-" + std::to_string(walk.depth), "b", "src", walk.depth)
                    .has_value());
    std::vector<std::string> copied;
    for (const std::string& key : keys_of_calls("copy_object")) {
      // Cuts off the depth to compare both walks with the same names: "dst-2/d/b" becomes
      // "dst/d/b".
      copied.push_back("dst" + key.substr(key.find('/')));
    }
    std::vector<std::string> markers;
    for (const std::string& key : keys_of_calls("put_object")) {
      markers.push_back("dst" + key.substr(key.find('/')));
    }
    EXPECT_EQ(copied, walk.copied);
    // The source's own marker is not walked; the sub-folders get theirs.
    EXPECT_EQ(markers, walk.markers);
    EXPECT_EQ(count("get_bucket_type"), 0u);
  }
}

TEST_F(FolderCopyTest, TheTopLevelAsDestinationGetsNoMarkerForTheSourceFolder) {
  put_tree("b");
  ASSERT_TRUE(copy_folder("other", "", "b", "src").has_value());
  // The source folder's prefix is dropped, so src/d/b becomes d/b. By the same rule the marker
  // src/ would become an empty key, which is no object, so it is left out.
  EXPECT_EQ(backend_->keys("other"), (std::vector<std::string>{"a", "d/", "d/b", "d/e/c"}));
  for (const BackendCall& put : backend_->calls_of("put_object")) EXPECT_FALSE(put.key.empty());
}

TEST_F(FolderCopyTest, AFolderOntoItselfOrIntoItselfIsRefusedBeforeAnyRequest) {
  // The verdicts are those of names that end in a slash: src/d/copy/ begins with src/, but srcx/
  // does not. An empty source key means the whole bucket, so any folder of that bucket lies inside
  // it. A destination above the source passes here, as whether it does harm depends on the keys
  // found.
  const struct {
    const char* label;
    std::string bucket, key, src_bucket, src_key;
    bool refused;
  } pairs[] = {
      {"the same texts", "b", "src", "b", "src", true},
      {"the same folder once it ends in /", "b", "src/", "b", "src", true},
      {"a folder inside the source", "b", "src/d/copy", "b", "src", true},
      {"the whole bucket into one of its folders", "b", "dst", "b", "", true},
      {"a sibling that shares the first letters", "b", "srcx", "b", "src", false},
      {"the source inside the destination", "b", "top", "b", "top/src", false},
      {"the same names in another bucket", "other", "src", "b", "src", false},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.label);
    auto refusal = folder_copy::refuse_folder_into_itself(pair.bucket, pair.key, pair.src_bucket,
                                                          pair.src_key);
    EXPECT_EQ(refusal.has_value(), pair.refused);
    // For the accepted pairs just the verdict is checked; no copy is run.
    if (!pair.refused) continue;
    backend_->clear_calls();
    auto copied = copy_folder(pair.bucket, pair.key, pair.src_bucket, pair.src_key);
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(copied.error().is_client_error());
    // The copy must answer with the very refusal of the check, and have sent no request by then.
    EXPECT_EQ(copied.error().message(), refusal->message());
    EXPECT_TRUE(backend_->calls().empty());
  }
  EXPECT_EQ(folder_copy::refuse_folder_into_itself("b", "src", "b", "src")->message(),
            folder_copy::kSameFolder);
}

// A folder copied into one of its parents: top/src/src/x would be written
// over top/src/x, which the copy still has to read (and a rename would then
// delete). It is refused before anything is written inside the source;
// without such a key the same copy runs.
TEST_F(FolderCopyTest, ACopyIntoAParentNeverWritesInsideTheSource) {
  for (const bool clash : {true, false}) {
    SCOPED_TRACE(clash ? "a key would land on a source key" : "no key lands inside the source");
    const std::string bucket = clash ? "clash" : "apart";
    backend_->add_bucket(bucket);
    backend_->put(bucket, "top/src/x", 10);
    // Taking top/src/ off and putting top/ in front gives top/src/x, the key of the other source
    // object. The sizes 10 and 20 tell the two apart, so an overwrite would show below.
    if (clash) backend_->put(bucket, "top/src/src/x", 20);
    backend_->clear_calls();
    auto copied = copy_folder(bucket, "top", bucket, "top/src");
    // Checked before the outcome and in both cases, so that a refused copy may not have written
    // there either.
    for (const char* operation : {"copy_object", "put_object"}) {
      for (const std::string& key : keys_of_calls(operation)) {
        EXPECT_FALSE(key.starts_with("top/src/")) << operation << " " << key;
      }
    }
    if (clash) {
      ASSERT_FALSE(copied.has_value());
      EXPECT_TRUE(copied.error().is_client_error());
      EXPECT_EQ(copied.error().message(),
                "destination top/src/x of top/src/src/x lies inside the source folder top/src/, "
                "in bucket clash");
      EXPECT_EQ(backend_->object(bucket, "top/src/x").size, 10);
      EXPECT_EQ(backend_->object(bucket, "top/src/src/x").size, 20);
    } else {
      ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
      // Here top/src/x becomes top/x, outside the source folder.
      EXPECT_EQ(backend_->object(bucket, "top/x").size, 10);
    }
  }
}

TEST_F(FolderCopyTest, AFailedCopyStopsTheFolderCopyAndIsItsOutcome) {
  // One task at a time: the failure is stored before the next task starts.
  client_->shared_upload_part_copy_semaphore = common::TokenAcquirer::create(1);
  for (int i = 0; i < 30; ++i) backend_->put("b", numbered("src/k", i), 10);
  backend_->fail_key("copy_object", numbered("dst/k", 5), scripted_server_error(403, "Denied"));
  auto copied = copy_folder("b", "dst", "b", "src");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().server()->status_code, 403);
  // Keys 0 to 4 were copied and key 5 failed. Key 6 was not started, which leaves six calls for
  // thirty objects.
  EXPECT_EQ(count("copy_object"), 6u);
  EXPECT_TRUE(backend_->has("b", numbered("dst/k", 4)));
  EXPECT_FALSE(backend_->has("b", numbered("dst/k", 6)));
}

TEST_F(FolderCopyTest, AFailureAbortsACopyJobBeingWaitedFor) {
  backend_->put("b", "src/big", 300);  // three parts
  backend_->put("b", "src/small", 10);
  backend_->fail_key("copy_object", "dst/small", scripted_server_error(500, "InternalError"));
  // Both operations are held, so that the small copy fails at a moment when the parts of the big
  // one are surely in flight.
  backend_->hold_operation("upload_part_copy");
  backend_->hold_operation("copy_object");
  auto driver = runtime_->spawn(client_->do_async_copy_folder(
      "b", "dst", "b", "src", std::nullopt, std::nullopt, std::nullopt, false, false,
      std::nullopt));
  // 300 bytes in parts of 100 give three part copies, and the small object one copy request.
  ASSERT_TRUE(eventually([&] {
    return backend_->waiting("upload_part_copy") == 3 && backend_->waiting("copy_object") == 1;
  }));
  backend_->release_operation("copy_object");
  // The abort has to come while the parts are still held. A folder copy that waited for its job to
  // end by itself would not get here.
  ASSERT_TRUE(eventually([&] { return count("abort_multipart_upload") == 1; }));
  backend_->release_operation("upload_part_copy");
  auto copied = driver.join_blocking();
  // The outer value says that the spawned task ended normally, the inner one is the outcome of the
  // copy.
  ASSERT_TRUE(copied.has_value());
  ASSERT_FALSE(copied->has_value());
  EXPECT_EQ(copied->error().server()->status_code, 500);
  EXPECT_EQ(count("complete_multipart_upload"), 0u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_FALSE(backend_->has("b", "dst/big"));
}

TEST_F(FolderCopyTest, AListingFailureStopsTheTasksAndWaitsForThemBeforeItIsReturned) {
  // Five objects in pages of two need three listings. The first two yield four objects, and the
  // third is held until the test releases it and then fails.
  backend_->page_limit = 2;
  for (int i = 0; i < 5; ++i) backend_->put("b", numbered("src/k", i), 300);  // three parts
  backend_->fail_list_at(3, scripted_server_error(500, "InternalError"));
  backend_->hold_list_from(3);
  backend_->hold_operation("upload_part_copy");
  // The driver, and the part copies still waiting when it returns.
  auto driver = runtime_->spawn([](std::shared_ptr<yorv_client::YorvClient> client,
                                   std::shared_ptr<MemoryListingBackend> backend)
                                    -> asio::awaitable<std::pair<yorv_sdk::Result<void>, int>> {
    // The client and the backend come in as parameters, which live in the coroutine's own frame.
    // Captures would belong to the lambda object, a temporary that may be gone when the coroutine
    // resumes.
    auto copied = co_await client->do_async_copy_folder("b", "dst", "b", "src", std::nullopt,
                                                        std::nullopt, std::nullopt, false, false,
                                                        std::nullopt);
    // Counted in the same coroutine as soon as the copy returns; counting from the test's thread
    // could miss parts that end a moment later.
    co_return std::pair(std::move(copied), backend->waiting("upload_part_copy"));
  }(client_, backend_));
  // Two pages in: four jobs with all their parts waiting.
  ASSERT_TRUE(eventually([&] {
    // Four jobs of three parts make twelve parked part copies, and the third listing is the one
    // held.
    return backend_->waiting("upload_part_copy") == 12 && backend_->held() == 1;
  }));
  backend_->release();  // the third page fails
  // The four aborts come while the part copies are still held, so the jobs are told to stop before
  // they are waited for.
  ASSERT_TRUE(eventually([&] { return count("abort_multipart_upload") == 4; }));
  backend_->release_operation("upload_part_copy");
  auto joined = driver.join_blocking();
  ASSERT_TRUE(joined.has_value());
  auto& [copied, in_flight] = *joined;
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().server()->status_code, 500);
  EXPECT_EQ(in_flight, 0);
  EXPECT_EQ(count("complete_multipart_upload"), 0u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
}

TEST_F(FolderCopyTest, TasksRunWithinTheSharedBudgetOrTenOfTheirOwn) {
  // More objects than either limit allows at once, so some must wait for a permit.
  for (int i = 0; i < 15; ++i) backend_->put("b", numbered("src/k", i), 10);
  // 0 stands for a client without a shared budget, where the folder copy limits itself to ten
  // tasks.
  for (std::size_t shared : {0u, 3u}) {
    SCOPED_TRACE(shared);
    client_->shared_upload_part_copy_semaphore =
        shared > 0 ? common::TokenAcquirer::create(shared) : nullptr;
    const int at_once = shared > 0 ? static_cast<int>(shared) : 10;
    backend_->clear_calls();
    backend_->hold_operation("copy_object");
    auto driver = runtime_->spawn(client_->do_async_copy_folder(
        "other", "dst" + std::to_string(shared), "b", "src", std::nullopt, std::nullopt,
        std::nullopt, false, false, std::nullopt));
    ASSERT_TRUE(eventually([&] { return backend_->waiting("copy_object") == at_once; }));
    // As many calls started as are parked, so no task got past the limit.
    EXPECT_EQ(count("copy_object"), static_cast<std::size_t>(at_once));
    backend_->release_operation("copy_object");
    auto copied = driver.join_blocking();
    ASSERT_TRUE(copied.has_value() && copied->has_value());
    EXPECT_EQ(count("copy_object"), 15u);
  }
}

TEST_F(FolderCopyTest, ACopyNeverMovesItsSourceOnlyARenameMay) {
  backend_->put("h", "src/a", 10);
  backend_->put("h", "src/b", 10);
  // Even with the type known to be hierarchical, where a rename would be possible, a plain copy
  // reads and writes.
  ASSERT_TRUE(copy_folder("h", "dst", "h", "src", std::nullopt, yorv_sdk::BucketType::Hns)
                  .has_value());
  EXPECT_EQ(count("rename_object"), 0u);
  EXPECT_EQ(count("copy_object"), 2u);
  EXPECT_TRUE(backend_->has("h", "src/a"));

  backend_->clear_calls();
  // The destination bucket and key come first, then those of the source.
  FolderCopyRequest request{"h", "moved", "h", "src"};
  request.known_bucket_type = yorv_sdk::BucketType::Hns;
  // Allows the objects to be moved by renames instead of copied. With keep_copied_keys the result
  // lists the source keys that are still to be deleted.
  request.moves_source = true;
  request.keep_copied_keys = true;
  auto moved = client_->run_blocking(folder_copy::copy_folder(client_, request));
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(keys_of_calls("rename_object"), (std::vector<std::string>{"src/a", "src/b"}));
  EXPECT_EQ(count("copy_object"), 0u);
  EXPECT_TRUE(backend_->has("h", "moved/a"));
  EXPECT_FALSE(backend_->has("h", "src/a"));
  // Moved objects are not among the keys a rename deletes afterwards.
  EXPECT_EQ(*moved, std::vector<std::string>{"src/"});
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
