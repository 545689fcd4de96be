// The folder delete of a whole bucket: never a delete request of the
// bucket's root, whatever the bucket type, and a failed batch is a
// failure.
#include <gtest/gtest.h>

#include "support/listing_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Empties whole buckets through the folder delete and checks which requests did it. A hierarchical
// bucket is cleared one top-level entry at a time, a flat one by listing its keys and deleting
// them in batches. SetUp only creates the two buckets, and each test stores the keys it needs. The
// last test uses a named folder instead, to show where a delete stops when a batch fails.
class FolderDeleteRootTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("flat");
    backend_->add_bucket("tree", true);
  }
};

TEST_F(FolderDeleteRootTest, AHierarchicalBucketIsEmptiedEntryByEntry) {
  for (const char* name : {"", "/", "//"}) {
    SCOPED_TRACE(name);
    // Stored again in each round, because the round before has emptied the bucket.
    for (const char* key : {"top-file", "x/y/z", "x/w", "p/q", "r/"}) backend_->put("tree", key);
    backend_->clear_calls();
    ASSERT_TRUE(client_->delete_folder("tree", name, true).has_value());
    EXPECT_TRUE(backend_->keys("tree").empty());
    // The top level listed once, its files in a batch, each folder deleted
    // with everything below it.
    const auto lists = backend_->calls_of("list_objects");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].key, "");
    EXPECT_EQ(lists[0].extra, "/||");
    const auto batches = backend_->calls_of("delete_multi_objects");
    ASSERT_EQ(batches.size(), 1u);
    // A batch's extra names its keys. Only top-file lies at the top level, so x/w and the other
    // nested objects are left to the folder deletes.
    EXPECT_EQ(batches[0].extra, "top-file");
    std::vector<std::string> folders;
    for (const BackendCall& call : backend_->calls_of("delete_object")) {
      EXPECT_EQ(call.extra, "recursive");
      folders.push_back(call.key);
    }
    // r/ was stored as a folder of its own, while p/ and x/ are folders only through the keys
    // below them. All three are deleted alike.
    EXPECT_EQ(folders, (std::vector<std::string>{"p/", "r/", "x/"}));
  }
}

TEST_F(FolderDeleteRootTest, AFlatBucketIsListedWholeForTheEmptyName) {
  // The key "/lead" begins with a slash, so it goes only if the empty name is listed without any
  // prefix.
  for (const char* key : {"a", "b/c", "/lead"}) backend_->put("flat", key);
  ASSERT_TRUE(client_->delete_folder("flat", "", true).has_value());
  EXPECT_TRUE(backend_->keys("flat").empty());
  EXPECT_TRUE(backend_->calls_of("delete_object").empty());
}

TEST_F(FolderDeleteRootTest, ANameOfSlashesAloneNeedsRecursiveLikeTheEmptyOne) {
  for (const char* name : {"/", "//"}) {
    SCOPED_TRACE(name);
    backend_->clear_calls();
    auto refused = client_->delete_folder("tree", name, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "cannot delete root folder");
    EXPECT_TRUE(backend_->calls().empty());
  }
}

TEST_F(FolderDeleteRootTest, AFailedBatchStopsTheDeleteAndIsItsError) {
  for (int i = 0; i < 250; ++i) backend_->put("flat", numbered("big/k", i));
  // The second batch fails after the first has removed 100 of the 250 objects. The third is never
  // sent, so 150 remain, and what the first batch deleted is not put back.
  backend_->fail_call("delete_multi_objects", 2, scripted_server_error(500, "InternalError"));
  auto failed = client_->delete_folder("flat", "big", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().server()->status_code, 500);
  EXPECT_EQ(backend_->calls_of("delete_multi_objects").size(), 2u);
  EXPECT_EQ(backend_->keys("flat").size(), 150u);
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
