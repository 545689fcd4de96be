// The folder rename over the in-memory backend: the service's rename in
// one hierarchical bucket, copy and delete everywhere else, and that the
// delete takes exactly what was copied.
#include <gtest/gtest.h>

#include "support/copy_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Follows a folder rename down its two roads: a single service request inside a hierarchical
// bucket, or a copy followed by batch deletes of the source. SetUp makes two flat buckets and a
// hierarchical one, and put_tree stores the same source folder in whichever a test needs. Tests
// then read the call log for the road taken and the stored keys for its result. The failure tests
// rely on the order of copy before delete, which decides what is still there after an error.
class FolderRenameTest : public CopyTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    backend_->add_bucket("h", true);
    backend_->add_bucket("other");
  }

  void put_tree(const std::string& bucket) {
    // srcx shares the letters of src but lies outside the folder, so it must survive each rename.
    // In the hierarchical bucket these puts also create the folders src/d/ and src/d/e/, which a
    // flat bucket does not store.
    for (const char* key : {"src/", "src/a", "src/d/b", "src/d/e/c", "srcx"}) {
      backend_->put(bucket, key, 10);
    }
  }

  // The rename of a folder through the file-system rename, as Python calls it.
  yorv_sdk::Result<void> rename(std::string bucket, std::string key, std::string src_key,
                                std::optional<std::string> src_bucket = std::nullopt) {
    // The fourth argument is true for a folder, where the file renames in FsEmulatorTest pass
    // false. With no src_bucket given, the source is looked for in the destination's bucket.
    return client_->rename(std::move(bucket), std::move(key), std::move(src_key), true, false,
                           std::move(src_bucket), true, false, std::nullopt, std::nullopt);
  }

  std::vector<std::string> keys_below(const std::string& bucket, const std::string& prefix) {
    std::vector<std::string> below;
    for (std::string& key : backend_->keys(bucket)) {
      // This is a plain text match: "src" also finds srcx, while "src/" finds only what belongs to
      // the folder.
      if (key.starts_with(prefix)) below.push_back(std::move(key));
    }
    return below;
  }
};

TEST_F(FolderRenameTest, InOneHierarchicalBucketTheServiceRenamesTheFolder) {
  put_tree("h");
  backend_->clear_calls();
  // Cleared so that the metric looked for below can only come from this rename.
  sink_->clear();
  ASSERT_TRUE(rename("h", "dst", "src").has_value());
  EXPECT_EQ(count("get_bucket_type"), 1u);
  const auto renames = backend_->calls_of("rename_folder");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].key, "src/");
  // Both folder names are sent with a "/" added, so the src and dst passed in arrive as src/ and
  // dst/.
  EXPECT_EQ(renames[0].extra, "dst/|mkdir");
  EXPECT_EQ(count("copy_object") + count("delete_multi_objects") + count("list_objects"), 0u);
  EXPECT_TRUE(backend_->has("h", "dst/d/e/c"));
  EXPECT_TRUE(keys_below("h", "src/").empty());
  // Measured as "rename_folder" under the source folder.
  bool recorded = false;
  for (const Emitted& emitted : sink_->emitted()) {
    if (emitted.name == "uniclient.req.succeed" &&
        emitted.tags == TagList{{"action", "rename_folder"}, {"bucket", "h"}}) {
      recorded = true;
    }
  }
  EXPECT_TRUE(recorded);
}

TEST_F(FolderRenameTest, ElsewhereTheFolderIsCopiedThenExactlyTheCopiedKeysAreDeleted) {
  struct Road {
    const char* label;
    std::string bucket;
    std::string src_bucket;
    std::size_t bucket_types;  // the rename's own (one bucket) and the copy's
  };
  const Road roads[] = {
      {"one flat bucket", "b", "b", 2},
      {"flat to another bucket", "other", "b", 1},
      {"hierarchical to another bucket", "other", "h", 1},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.label);
    put_tree(road.src_bucket);
    // On a flat bucket an object written below the source once the listing
    // has passed it is not copied, and so not deleted.
    const bool flat = road.src_bucket != "h";
    bool written = !flat;
    // The hook writes src/late once, on the first page: std::exchange returns the old value of
    // written and sets it to true. For the hierarchical source written starts as true, so nothing
    // is added.
    backend_->on_list_page = [&](int, ObjectList&) {
      if (!std::exchange(written, true)) backend_->put(road.src_bucket, "src/late", 1);
    };
    backend_->clear_calls();
    ASSERT_TRUE(rename(road.bucket, "dst", "src", road.src_bucket).has_value());
    // The hook holds references to this round's local variables, so it has to be removed before
    // they go out of scope.
    backend_->on_list_page = nullptr;
    EXPECT_EQ(count("get_bucket_type"), road.bucket_types);
    EXPECT_EQ(count("rename_folder"), 0u);
    EXPECT_TRUE(backend_->has(road.bucket, "dst/a"));
    EXPECT_TRUE(backend_->has(road.bucket, "dst/d/e/c"));
    // The prefix has no slash on purpose, so that srcx is listed too and seen to be untouched.
    EXPECT_EQ(keys_below(road.src_bucket, "src"),
              (flat ? std::vector<std::string>{"src/late", "srcx"}
                    : std::vector<std::string>{"srcx"}));
    // Objects first, then folders from the deepest up; no listing of its own.
    std::vector<std::string> batches;
    for (const BackendCall& call : backend_->calls_of("delete_multi_objects")) {
      batches.push_back(call.extra);
    }
    // Each folder gets a batch of its own, so src/d/e/ is gone before src/d/, and src/d/ before
    // src/. The flat bucket stored only the src/ marker, which leaves two batches there.
    const std::vector<std::string> expected =
        road.src_bucket == "h"
            ? std::vector<std::string>{"src/a,src/d/b,src/d/e/c", "src/d/e/", "src/d/", "src/"}
            : std::vector<std::string>{"src/a,src/d/b,src/d/e/c", "src/"};
    EXPECT_EQ(batches, expected);
    EXPECT_EQ(backend_->calls_of("list_objects").at(0).key, "src/");
    // The first two roads share source bucket b. If src/late stayed, the next listing would find
    // it from the start, and it would be copied and deleted with the rest.
    backend_->remove(road.src_bucket, "src/late");
    backend_->remove(road.src_bucket, "srcx");
  }
}

TEST_F(FolderRenameTest, RefusalsComeBeforeAnyRequestOfTheRename) {
  put_tree("b");
  const struct {
    const char* label;
    std::string key, src_key, message;
  } refusals[] = {
      {"no source folder", "dst", "", "src_folder is empty"},
      {"onto itself", "src", "src", "both bucket and folder are same"},
      {"into itself", "src/sub", "src",
       "destination folder src/sub/ is the source folder src/ or lies inside it, in bucket b"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    backend_->clear_calls();
    // The folder rename is called directly here, without the file-system rename in front of it, so
    // the refusal and the empty call log are its own. For the last row, src/sub/ begins with src/
    // and would be copied into itself.
    auto renamed = client_->run_blocking(client_->async_rename_folder(
        "b", refusal.key, "b", refusal.src_key, std::nullopt, std::nullopt, false, false, true));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().message(), refusal.message);
    EXPECT_TRUE(backend_->calls().empty());
  }
}

TEST_F(FolderRenameTest, AFailedCopyLeavesTheSourceWhole) {
  put_tree("b");
  // Only the copy to dst/d/b fails. One failed object is enough to hold back the whole delete, so
  // no source key is lost.
  backend_->fail_key("copy_object", "dst/d/b", scripted_server_error(500, "InternalError"));
  auto renamed = rename("b", "dst", "src");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().server()->status_code, 500);
  EXPECT_EQ(count("delete_multi_objects"), 0u);
  EXPECT_EQ(keys_below("b", "src/"),
            (std::vector<std::string>{"src/", "src/a", "src/d/b", "src/d/e/c"}));
}

TEST_F(FolderRenameTest, AFailedDeleteIsTheRenamesError) {
  put_tree("b");
  backend_->fail("delete_multi_objects", scripted_server_error(503, "SlowDown"));
  auto renamed = rename("b", "dst", "src");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().server()->status_code, 503);
  // The copy had finished before the delete failed and is not undone, so after this error the data
  // stands in both places.
  EXPECT_TRUE(backend_->has("b", "dst/d/e/c"));
  EXPECT_TRUE(backend_->has("b", "src/a"));
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
