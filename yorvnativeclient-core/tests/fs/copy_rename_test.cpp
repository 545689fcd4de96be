// The copy and rename entry points over the in-memory backend: where a
// file lands, who is asked what, and the refusals of folders.
#include <gtest/gtest.h>

#include <future>

#include "support/core_test_support.h"
#include "support/listing_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Calls the client's copy and rename on a small set of objects put in place before each test, then
// looks at two things: which objects the backend holds afterwards, and which requests it recorded
// on the way. The second shows that a refusal came early enough, which the end state alone could
// not.
class CopyRenameTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    backend_->add_bucket("other");
    // dir, a and f exist only through the keys below them; no object has these names. x and a/x
    // share a base name.
    for (const char* key : {"a/x", "x", "dir/inside", "file", "f/g"}) backend_->put("b", key, 3);
  }

  yorv_sdk::Result<void> copy(std::string key, std::string src_key, bool recursive = false,
                              std::optional<std::string> src_bucket = std::nullopt,
                              bool with_src_parent = false) {
    return client_->copy("b", std::move(key), std::move(src_key), recursive, false, false,
                         std::move(src_bucket), std::nullopt, with_src_parent, std::nullopt,
                         std::nullopt);
  }
  // bucket comes last so that tests within b can leave it out; with src_bucket set to b and bucket
  // to other the rename crosses buckets.
  yorv_sdk::Result<void> rename(std::string key, std::string src_key, bool recursive = false,
                                std::optional<std::string> src_bucket = std::nullopt,
                                std::string bucket = "b") {
    return client_->rename(std::move(bucket), std::move(key), std::move(src_key), recursive,
                           false, std::move(src_bucket), true, false, std::nullopt,
                           std::nullopt);
  }
  // Counts since the last clear_calls, source and destination lookups together.
  int lookups() const { return static_cast<int>(backend_->calls_of("get_file_status").size()); }
};

// One file copied or renamed and the key it must end at; the copy test and the rename test run the
// same table.
struct Landing {
  std::string src_key;
  std::string key;
  std::string lands_at;
  int lookups;  // the source's and, unless the key ends in "/", the destination's
};

// For a/x to dir, the source lookup finds a file, the destination lookup finds a folder, and the
// base name x is appended: dir/x after two lookups. A key ending in a slash already names a
// folder, so the second lookup is saved.
const std::vector<Landing> kLandings = {
    {"a/x", "new/", "new/x", 1},
    {"x", "new/", "new/x", 1},
    {"a/x", "dir", "dir/x", 2},        // an existing folder
    {"a/x", "file", "file", 2},        // an existing file is replaced
    {"a/x", "fresh", "fresh", 2},      // nothing there
    {"a/x", "new//", "new//x", 1},     // only the last character counts
};

TEST_F(CopyRenameTest, AFileCopiedIntoAFolderLandsUnderItsBaseName) {
  for (const Landing& landing : kLandings) {
    SCOPED_TRACE(landing.src_key + " -> " + landing.key);
    // Each row counts from zero; without this the lookups and copies of earlier rows would add up.
    backend_->clear_calls();
    ASSERT_TRUE(copy(landing.key, landing.src_key).has_value());
    EXPECT_EQ(lookups(), landing.lookups);
    const auto copies = backend_->calls_of("copy_object");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].key, landing.lands_at);
    // One server-side copy, on condition that the source is still the one
    // looked up, keeping the source's metadata.
    EXPECT_EQ(copies[0].extra,
              "b/" + landing.src_key + "|" + backend_->object("b", landing.src_key).etag +
                  "|COPY|");
    EXPECT_TRUE(backend_->has("b", landing.lands_at));
    EXPECT_TRUE(backend_->has("b", landing.src_key));
  }
}

TEST_F(CopyRenameTest, AFileRenamedIntoAFolderLandsUnderItsBaseName) {
  for (const Landing& landing : kLandings) {
    SCOPED_TRACE(landing.src_key + " -> " + landing.key);
    // The row before may have renamed this source away, so it is put back first.
    backend_->put("b", landing.src_key, 3);
    backend_->clear_calls();
    ASSERT_TRUE(rename(landing.key, landing.src_key).has_value());
    EXPECT_EQ(lookups(), landing.lookups);
    const auto renames = backend_->calls_of("rename_object");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].key, landing.src_key);
    EXPECT_EQ(renames[0].extra, landing.lands_at);
    EXPECT_TRUE(backend_->has("b", landing.lands_at));
    EXPECT_FALSE(backend_->has("b", landing.src_key));
  }
}

TEST_F(CopyRenameTest, ARenameTheServiceRefusesOnAFlatBucketIsACopyAndADelete) {
  // The refusal is followed by one request for the bucket's type, then the object is copied and
  // the source deleted.
  backend_->fail("rename_object", scripted_server_error(501, "NotImplemented"));
  ASSERT_TRUE(rename("moved", "a/x").has_value());
  EXPECT_EQ(backend_->calls_of("get_bucket_type").size(), 1u);
  EXPECT_TRUE(backend_->has("b", "moved"));
  EXPECT_FALSE(backend_->has("b", "a/x"));
}

TEST_F(CopyRenameTest, ARenameAcrossBucketsCopiesThenDeletesTheSource) {
  ASSERT_TRUE(rename("landed", "a/x", false, std::string("b"), "other").has_value());
  // A rename request is not even tried between two buckets.
  EXPECT_TRUE(backend_->calls_of("rename_object").empty());
  EXPECT_TRUE(backend_->has("other", "landed"));
  EXPECT_FALSE(backend_->has("b", "a/x"));
}

TEST_F(CopyRenameTest, AFailedCopyLeavesTheSourceInPlace) {
  backend_->fail("rename_object", scripted_server_error(501, "NotImplemented"));
  // Both the rename and the copy it falls back to fail, and the caller gets the copy's 500, not
  // the 501.
  backend_->fail("copy_object", scripted_server_error(500, "InternalError"));
  auto failed = rename("moved", "a/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().server()->status_code, 500);
  EXPECT_TRUE(backend_->has("b", "a/x"));
  // The delete depends on the copy's success; sending it here would lose the only object.
  EXPECT_TRUE(backend_->calls_of("delete_object").empty());
}

TEST_F(CopyRenameTest, OntoItselfIsRefusedByTheObjectRoad) {
  auto copied = copy("file", "file");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "both bucket and key are same");
  auto renamed = rename("file", "file");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message(), "both bucket and key are same");
  EXPECT_TRUE(backend_->calls_of("copy_object").empty());
  EXPECT_TRUE(backend_->calls_of("rename_object").empty());
}

TEST_F(CopyRenameTest, AMissingSourceIsTheLookupsNotFound) {
  for (bool is_copy : {true, false}) {
    backend_->clear_calls();
    auto failed = is_copy ? copy("to", "absent") : rename("to", "absent");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().server()->status_code, 404);
    // A missing source ends the call before the destination is looked up.
    EXPECT_EQ(lookups(), 1);
  }
}

TEST_F(CopyRenameTest, FoldersNeedRecursive) {
  auto copied = copy("to", "dir");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "copy folder is not allowed");
  EXPECT_EQ(copied.error().source()->text, "-2");
  auto renamed = rename("to", "dir");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message(), "rename folder is not allowed");
  // The code differs from the copy's -2, so the two refusals can be told apart.
  EXPECT_EQ(renamed.error().source()->text, "-3");
  // Nothing was copied, renamed or deleted on the way.
  for (const BackendCall& call : backend_->calls()) EXPECT_EQ(call.operation, "get_file_status");
}

TEST_F(CopyRenameTest, AFolderGoesUnderAnExistingTargetOrInItsPlace) {
  struct FolderLanding {
    const char* label;
    std::string src_key;
    std::string key;
    bool with_src_parent;
    std::string lands_at;  // where dir/inside ends up
  };
  // Rows run in order over the same backend. The first one creates fresh, so the last needs the
  // unused fresh2: under an existing target the folder would go below it even without
  // with_src_parent, and the row would prove nothing.
  const FolderLanding landings[] = {
      {"a new target takes the folder's place", "dir", "fresh", false, "fresh/inside"},
      {"an existing target gets the folder below it", "dir", "a", false, "a/dir/inside"},
      {"a trailing slash copies the contents into it", "dir/", "a", false, "a/inside"},
      {"with_src_parent always puts the folder below", "dir", "fresh2", true,
       "fresh2/dir/inside"},
  };
  for (const FolderLanding& landing : landings) {
    SCOPED_TRACE(landing.label);
    ASSERT_TRUE(
        copy(landing.key, landing.src_key, true, std::nullopt, landing.with_src_parent).has_value());
    EXPECT_TRUE(backend_->has("b", landing.lands_at));
    EXPECT_TRUE(backend_->has("b", "dir/inside"));
  }
}

TEST_F(CopyRenameTest, AFolderCopiedIntoItselfIsRefusedOnceTheTargetIsResolved) {
  // "dir" exists, so the copy would land at dir/dir/: inside the source.
  backend_->clear_calls();
  auto copied = copy("dir", "dir", true);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(),
            "destination folder dir/dir/ is the source folder dir/ or lies inside it, in bucket b");
  // The check runs before the source is listed, so no object can be copied into the folder being
  // read.
  EXPECT_TRUE(backend_->calls_of("list_objects").empty());
  EXPECT_TRUE(backend_->calls_of("copy_object").empty());
}

TEST_F(CopyRenameTest, ADestinationLookupThatFailsStopsTheRename) {
  // The source's lookup passes; the destination's, the second, fails.
  backend_->fail_call("get_file_status", 2, scripted_server_error(403, "AccessDenied"));
  // x2 has no trailing slash, so the destination is looked up too; a failure other than not found
  // must not pass for a free key.
  auto failed = rename("x2", "a/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().server()->status_code, 403);
  const auto lookups_made = backend_->calls_of("get_file_status");
  ASSERT_EQ(lookups_made.size(), 2u);
  EXPECT_EQ(lookups_made[1].key, "x2");
  EXPECT_TRUE(backend_->calls_of("rename_object").empty());
  EXPECT_TRUE(backend_->has("b", "a/x"));
}

// A source rewritten after the copy took it is not the object copied: the
// rename's delete is refused and both stay, the new source and the copy of
// the old one.
TEST_F(CopyRenameTest, ASourceRewrittenWhileItWasCopiedIsNotDeleted) {
  backend_->hold_operation("delete_object");
  // The rename blocks while its delete is held, so it runs on its own thread and leaves this one
  // free to rewrite the source.
  auto renaming = std::async(std::launch::async, [&] {
    return rename("landed", "a/x", false, std::string("b"), "other");
  });
  // Once the delete waits, the copy to the other bucket is done.
  ASSERT_TRUE(eventually([&] { return backend_->waiting("delete_object") == 1; }));
  // The key is the same but the object is new, so the delete's condition no longer holds and it is
  // answered with 412.
  backend_->put("b", "a/x", 7);
  backend_->release_operation("delete_object");
  // The future is read only after the delete is let go; before that, get would block for good.
  auto renamed = renaming.get();
  ASSERT_FALSE(renamed.has_value()) << "the rewritten source was deleted";
  ASSERT_NE(renamed.error().server(), nullptr) << renamed.error().to_string();
  EXPECT_EQ(renamed.error().server()->status_code, 412);
  EXPECT_TRUE(backend_->has("b", "a/x"));
  EXPECT_TRUE(backend_->has("other", "landed"));
}

TEST_F(CopyRenameTest, ACopyThatReportsNoEtagStillLetsTheRenameDeleteTheSource) {
  // The delete must still go through when the copy's answer gives no etag to compare with the
  // source.
  backend_->copy_answers_empty_etag = true;
  ASSERT_TRUE(rename("landed", "a/x", false, std::string("b"), "other").has_value());
  EXPECT_TRUE(backend_->has("other", "landed"));
  EXPECT_FALSE(backend_->has("b", "a/x"));
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
