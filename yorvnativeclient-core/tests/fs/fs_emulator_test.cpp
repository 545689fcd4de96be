// The file-system operations against the storage-service emulator, through
// the public backend: lookup on flat and hierarchical buckets, touch,
// mkdir, delete, and file copies and renames, with the requests each sent.
#include <gtest/gtest.h>

#include "support/yorv_client_emulator_test_support.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

// Runs the same operations over real requests to an emulator and checks both the stored objects
// and the request log. SetUp lets the base fixture start first, then adds a hierarchical bucket
// next to the flat one and clears the log. Tests mostly seed through the emulator, act through the
// client, and clear the log before a step whose requests they count. A log left uncleared would
// mix in the requests of earlier steps.
class FsEmulatorTest : public CoreClientEmulatorTest {
 protected:
  void SetUp() override {
    CoreClientEmulatorTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failed base SetUp still
    // returns here. Without this check the code would go on to use a client that may not be set
    // up.
    if (HasFatalFailure()) return;
    auto created = client_->create_bucket("tree", "hns");
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    clear_log();
  }

  std::optional<YorvInode> looked_up(const std::string& bucket, const std::string& key) {
    // The last argument asks for a missing key to come back as an empty optional. A failed lookup
    // also ends as one, but marks the test failed first.
    auto found = client_->lookup(bucket, key, true);
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    return found ? *found : std::nullopt;
  }

  std::vector<std::string> listed(const std::string& bucket) {
    // Reads a single page and follows no continuation, so it suits only the few keys these tests
    // store.
    auto page = client_->run_blocking(
        client_->async_list_objects_no_stream(bucket, "", 1000, std::nullopt, std::nullopt,
                                              std::nullopt));
    std::vector<std::string> keys;
    if (page) {
      for (const YorvObject& object : page->first.objects) keys.push_back(object.key);
    }
    return keys;
  }
};

TEST_F(FsEmulatorTest, LookupTellsFilesFoldersAndNothingApart) {
  ASSERT_TRUE(emulator_->put_object(kFlat, "a/b/c.txt", "hello"));
  // This sibling begins with the text a/b but has no slash after it, so it must not be what makes
  // a/b a folder; a/b/c.txt does that.
  ASSERT_TRUE(emulator_->put_object(kFlat, "a/bc", "x"));
  ASSERT_TRUE(emulator_->put_object("tree", "p/q/r.bin", "data"));
  clear_log();

  auto file = looked_up(kFlat, "a/b/c.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->is_file);
  EXPECT_EQ(file->size, 5);
  EXPECT_NE(file->crc64, 0u);
  EXPECT_TRUE(file->last_modified.has_value());

  struct Folder {
    std::string bucket, key;
  };
  // No marker was put for any of these folders: they are known through the objects below them. p/q
  // is asked with and without its slash, and each answer must repeat the key just as it was asked.
  for (const Folder& folder : {Folder{kFlat, "a/b"}, Folder{kFlat, "a"}, Folder{"tree", "p/q"},
                               Folder{"tree", "p/q/"}}) {
    SCOPED_TRACE(folder.bucket + "/" + folder.key);
    auto inode = looked_up(folder.bucket, folder.key);
    ASSERT_TRUE(inode.has_value());
    EXPECT_FALSE(inode->is_file);
    EXPECT_EQ(inode->key, folder.key);
    EXPECT_EQ(inode->size, 0);
  }
  EXPECT_EQ(looked_up(kFlat, "nothing"), std::nullopt);
  EXPECT_EQ(looked_up("tree", "p/none"), std::nullopt);
  // A missing bucket stays an error although the last argument is true, since that covers only
  // missing keys. The service's error code tells the two cases apart.
  auto bucket = client_->lookup("no-such-bucket", "k", true);
  ASSERT_FALSE(bucket.has_value());
  EXPECT_EQ(bucket.error().server()->ec, kNoSuchBucketEc);
}

TEST_F(FsEmulatorTest, TouchAndMkdirPutEmptyMarkers) {
  auto touched = client_->touch(kFlat, "t", std::string("text/plain"), std::nullopt);
  ASSERT_TRUE(touched.has_value()) << touched.error().to_string();
  const LoggedRequest put = only_request("PutObject");
  EXPECT_EQ(put.header("content-type"), std::optional<std::string>("text/plain"));
  EXPECT_EQ(put.header("content-length"), std::optional<std::string>("0"));
  EXPECT_EQ(emulator_->get_object(kFlat, "t"), std::optional<std::string>(""));

  clear_log();
  ASSERT_TRUE(client_->mkdir(kFlat, "m/n/o", std::nullopt, std::nullopt, true, false).has_value());
  std::vector<std::string> keys;
  for (const LoggedRequest& request : logged_requests()) {
    // Only puts are kept, so a request that asks for the bucket type does not disturb the
    // comparison. A flat bucket needs one marker for each level, the parents first.
    if (request.operation == "PutObject") keys.push_back(request.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"m/", "m/n/", "m/n/o/"}));

  clear_log();
  ASSERT_TRUE(client_->mkdir("tree", "m/n/o", std::nullopt, std::nullopt, true, false).has_value());
  // HeadBucket is how the client learns the bucket type. Once it is known to be hierarchical, one
  // put of the full path is enough.
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket", "PutObject"}));
  // The service made the parents itself.
  EXPECT_EQ(listed("tree"), (std::vector<std::string>{"m/", "m/n/", "m/n/o/"}));
}

TEST_F(FsEmulatorTest, DeleteRemovesFilesAndFoldersAsAsked) {
  for (const char* key : {"f", "d/x", "d/y/z"}) ASSERT_TRUE(emulator_->put_object(kFlat, key, "1"));
  ASSERT_TRUE(emulator_->put_object("tree", "h/i/j", "1"));

  ASSERT_TRUE(client_->delete_(kFlat, "f", false).has_value());
  auto refused = client_->delete_(kFlat, "d", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot delete not empty folder");
  // Drops the requests of the two deletes above, so that the batch delete checked below belongs to
  // the recursive call.
  clear_log();
  ASSERT_TRUE(client_->delete_(kFlat, "d", true).has_value());
  EXPECT_EQ(listed(kFlat), std::vector<std::string>{});
  EXPECT_EQ(only_request("DeleteMultiObjects").status, 200);

  clear_log();
  ASSERT_TRUE(client_->delete_("tree", "h", true).has_value());
  // On the hierarchical bucket the client neither lists nor batches. It sends one delete of h/
  // marked recursive, and the service removes h/i/j along with it.
  const LoggedRequest deleted = only_request("DeleteObject");
  EXPECT_EQ(deleted.key, "h/");
  EXPECT_EQ(deleted.query_value("recursive"), std::optional<std::string>("true"));
  EXPECT_EQ(listed("tree"), std::vector<std::string>{});
  // Nothing there is no error.
  ASSERT_TRUE(client_->delete_(kFlat, "gone", true).has_value());
}

TEST_F(FsEmulatorTest, FilesAreCopiedAndRenamedIntoFolders) {
  ASSERT_TRUE(emulator_->put_object(kFlat, "src/data", "payload"));
  ASSERT_TRUE(emulator_->put_object(kFlat, "into/keep", "k"));
  // The destination into is already a folder, because into/keep lies below it. The copy therefore
  // goes inside, under the last part of the source key, as into/data.
  ASSERT_TRUE(client_->copy(kFlat, "into", "src/data", false, false, false, std::nullopt,
                            std::nullopt, false, std::nullopt, std::nullopt)
                  .has_value());
  EXPECT_EQ(emulator_->get_object(kFlat, "into/data"), "payload");
  EXPECT_EQ(emulator_->get_object(kFlat, "src/data"), "payload");

  clear_log();
  // Nothing exists under moved/ yet, but the trailing slash is enough to make it a folder, so the
  // file lands at moved/data. Within one bucket this is a single rename request.
  ASSERT_TRUE(client_->rename(kFlat, "moved/", "src/data", false, false, std::nullopt, true,
                              false, std::nullopt, std::nullopt)
                  .has_value());
  EXPECT_EQ(emulator_->get_object(kFlat, "moved/data"), "payload");
  EXPECT_EQ(emulator_->get_object(kFlat, "src/data"), std::nullopt);
  EXPECT_EQ(only_request("RenameObject").status, 200);

  // Across buckets: a copy, then the delete of the source.
  ASSERT_TRUE(client_->rename("tree", "landed", "moved/data", false, false, kFlat, true, false,
                              std::nullopt, std::nullopt)
                  .has_value());
  // The name landed has no slash and matches no folder, so it is used as the object's own key and
  // data is not added to it.
  EXPECT_EQ(emulator_->get_object("tree", "landed"), "payload");
  EXPECT_EQ(emulator_->get_object(kFlat, "moved/data"), std::nullopt);
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
