// Delete and the folder delete over the in-memory backend: nothing, a file,
// a folder only when empty, a folder with everything below it, and the
// root refused.
#include <gtest/gtest.h>

#include "support/listing_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Checks a delete twice over: by the requests it sent and by the keys it left. SetUp seeds a flat
// bucket with four keys and a hierarchical one with a single object, straight through the backend,
// and these steps do not appear in its call log. A test can therefore compare the log in full
// right after its one client call. Tests that make several calls, or look at one round of a loop,
// clear the log first.
class DeleteTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("flat");
    backend_->add_bucket("tree", true);
    for (const char* key : {"f", "d/x", "d/y/z", "e/"}) backend_->put("flat", key);
    backend_->put("tree", "t/u/v");
  }

  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const BackendCall& call : backend_->calls()) {
      // The extra is joined on only when there is one, so a delete reads "delete_object f" with no
      // trailing space, while a listing reads "list_objects nothing-here/ /||".
      out.push_back(call.operation + " " + call.key + (call.extra.empty() ? "" : " " + call.extra));
    }
    return out;
  }
};

TEST_F(DeleteTest, NothingThereIsDoneAfterTheLookupAlone) {
  // Recursive is true here, yet a lookup that finds nothing ends the delete as a success, with no
  // listing or delete request.
  ASSERT_TRUE(client_->delete_("flat", "absent", true).has_value());
  EXPECT_EQ(operations(), (std::vector<std::string>{"get_file_status absent"}));
}

TEST_F(DeleteTest, AFileIsOneObjectDeleteWhateverRecursiveSays) {
  ASSERT_TRUE(client_->delete_("flat", "f", true).has_value());
  EXPECT_EQ(operations(), (std::vector<std::string>{"get_file_status f", "delete_object f"}));
  EXPECT_FALSE(backend_->has("flat", "f"));
}

TEST_F(DeleteTest, AFolderWithEntriesNeedsRecursive) {
  auto refused = client_->delete_("flat", "d", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot delete not empty folder");
  // The folder delete ran on the key asked for, with a "/" added.
  EXPECT_EQ(backend_->calls_of("list_objects").at(0).key, "d/");
  EXPECT_TRUE(backend_->has("flat", "d/x"));

  // The same delete with recursive set takes d/x and d/y/z. The prefix is "d/", so "e/" and "f"
  // stay.
  ASSERT_TRUE(client_->delete_("flat", "d", true).has_value());
  EXPECT_EQ(backend_->keys("flat"), (std::vector<std::string>{"e/", "f"}));
}

TEST_F(DeleteTest, AFlatRecursiveDeleteGoesOutInBatchesOfAHundred) {
  for (int i = 0; i < 250; ++i) backend_->put("flat", numbered("big/k", i));
  backend_->clear_calls();
  ASSERT_TRUE(client_->delete_folder("flat", "big", true).has_value());
  std::vector<std::string> sizes;
  for (const BackendCall& call : backend_->calls_of("delete_multi_objects")) {
    // For a batch delete the log holds the number of keys as the call's key, so 250 objects show
    // up as "100", "100" and "50".
    sizes.push_back(call.key);
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"100", "100", "50"}));
  EXPECT_EQ(backend_->keys("flat"), (std::vector<std::string>{"d/x", "d/y/z", "e/", "f"}));
  // One bucket-type question; a flat listing of the prefix.
  EXPECT_EQ(backend_->calls_of("get_bucket_type").size(), 1u);
  EXPECT_EQ(backend_->calls_of("list_objects").at(0).extra, "||");
}

TEST_F(DeleteTest, AHierarchicalRecursiveDeleteIsOneRequest) {
  ASSERT_TRUE(client_->delete_("tree", "t/u", true).has_value());
  EXPECT_EQ(backend_->calls_of("delete_object").size(), 1u);
  EXPECT_EQ(backend_->calls_of("delete_object")[0].key, "t/u/");
  // Storing t/u/v in a hierarchical bucket also made the folders t/ and t/u/. Deleting t/u takes
  // that folder and the object in it, and leaves the parent t/.
  EXPECT_EQ(backend_->keys("tree"), (std::vector<std::string>{"t/"}));
}

TEST_F(DeleteTest, AnEmptyFolderGoesWithOneProbeAndOneDelete) {
  // The folder delete makes no lookup first. Its listing finds no entry below nothing-here/, and
  // the delete request is sent even though no such folder was ever stored.
  ASSERT_TRUE(client_->delete_folder("tree", "nothing-here", false).has_value());
  EXPECT_EQ(operations(), (std::vector<std::string>{"list_objects nothing-here/ /||",
                                                    "delete_object nothing-here/"}));
}

// An empty key, or one of slashes alone, names the whole bucket: a backend
// that takes it for a folder would otherwise delete everything in it.
TEST_F(DeleteTest, TheRootIsNeverDeleted) {
  for (const char* key : {"", "/", "//"}) {
    SCOPED_TRACE(key);
    backend_->clear_calls();
    auto refused = client_->delete_("flat", key, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "cannot delete root folder");
    // The refusal comes before the lookup, so even recursive set to true sends no request for a
    // root key.
    EXPECT_TRUE(backend_->calls().empty());
  }
  EXPECT_EQ(backend_->keys("flat").size(), 4u);
}

TEST_F(DeleteTest, FolderDeleteOfTheRootNeedsRecursive) {
  // Called directly, the folder delete refuses the root only without recursive. With it, the call
  // empties the bucket, as FolderDeleteRootTest shows.
  auto refused = client_->delete_folder("flat", "", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot delete root folder");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(DeleteTest, ErrorsComeBackUnchangedAndStopTheDelete) {
  backend_->fail("get_file_status", scripted_server_error(403, "AccessDenied"));
  auto denied = client_->delete_("flat", "f", false);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().server()->status_code, 403);
  // The file f does exist, so the absent delete request shows that a failed lookup is not taken
  // for a key to go on with.
  EXPECT_TRUE(backend_->calls_of("delete_object").empty());
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
