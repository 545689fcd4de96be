// Copies, folder renames and folder deletes against the storage-service
// emulator, through the public backend: the multipart road of an object
// above the single-copy limit, metadata on both roads, folder renames on
// both bucket types, the whole of a hierarchical bucket, batch deletes that
// refuse keys, and the fallback of a refused object rename.
#include <gtest/gtest.h>

#include "support/yorv_client_emulator_test_support.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

// Plants objects through the emulator's admin interface, runs a copy, rename or folder delete
// through a real client, then checks both the stored objects and the log of requests that led
// there. The fixture swaps the base class's client for one that copies in parts of 1000 bytes and
// gives the emulator the same single-copy limit, so a few thousand bytes are enough to reach the
// multipart road. The tests that count requests clear the log after planting their objects, so
// that the counts belong to the step under test. Faults are injected as JSON and hit the operation
// they name.
constexpr std::int64_t kCopyPart = 1000;

class CopyEmulatorTest : public CoreClientEmulatorTest {
 protected:
  // The base has to run first, because emulator_ and client_ are used right after it. A fatal
  // assertion leaves just the function it stands in, so a failed base setup must be looked for
  // here before client_ is dereferenced.
  void SetUp() override {
    CoreClientEmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    // The part size is handed over when a client is built, so the base's client is closed and
    // replaced rather than changed.
    client_->close(false);
    YorvClientOptions options = client_options(emulator_->endpoint());
    options.part_sizes.copy_part_size = kCopyPart;
    options.max_retry_count = 1;
    auto built = build(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    client_ = std::move(*built);
    // The service refuses single copies above the part size: every larger
    // object must take the multipart road.
    ASSERT_EQ(emulator_->admin("PUT", "limits", R"({"single_copy_max": 1000})").status, 200);
    // The hierarchical bucket of these tests. The log is cleared after it, so that its creation is
    // not counted by a test.
    ASSERT_TRUE(client_->create_bucket("tree", "hns").has_value());
    clear_log();
  }

  // Goes past the client, so preparing a test does not depend on the code under test. The key is
  // put into the path as it stands and should need no escaping.
  bool put(const std::string& bucket, const std::string& key, std::string_view data,
           const yorv_test::AdminHeaders& headers = {}) {
    return emulator_->admin("PUT", "objects/" + bucket + "/" + key, headers, data).status == 200;
  }

  // One bucket serves as source and destination; the arguments left out of this helper keep the
  // same fixed values in all tests.
  yorv_sdk::Result<void> copy(const std::string& bucket, const std::string& key,
                              const std::string& src_key, bool recursive = false,
                              bool copy_metadata = false) {
    return client_->copy(bucket, key, src_key, recursive, copy_metadata, false, std::nullopt,
                         std::nullopt, false, std::nullopt, std::nullopt);
  }
  yorv_sdk::Result<void> rename(const std::string& bucket, const std::string& key,
                                const std::string& src_key, bool recursive = false) {
    return client_->rename(bucket, key, src_key, recursive, false, std::nullopt, true, false,
                           std::nullopt, std::nullopt);
  }

  // Matches the operation name exactly and keeps the log's order. An empty result is how a test
  // shows that an operation was not sent.
  std::vector<LoggedRequest> requests_of(std::string_view operation) {
    std::vector<LoggedRequest> found;
    for (LoggedRequest& request : logged_requests()) {
      if (request.operation == operation) found.push_back(std::move(request));
    }
    return found;
  }
};

TEST_F(CopyEmulatorTest, AnObjectAboveTheLimitIsCopiedPartByPartByteForByte) {
  // 3500 bytes in parts of 1000 make three full parts and a last one of 500 bytes.
  const std::string data = pattern(3500, 3);
  ASSERT_TRUE(put(kFlat, "src/big", data));
  // Exactly one part size, the largest object that still goes in a single request.
  ASSERT_TRUE(put(kFlat, "src/small", pattern(kCopyPart, 5)));
  clear_log();
  ASSERT_TRUE(succeeded(copy(kFlat, "dst/big", "src/big")));
  EXPECT_EQ(emulator_->get_object(kFlat, "dst/big"), data);
  EXPECT_TRUE(requests_of("CopyObject").empty());
  EXPECT_EQ(only_request("CreateMultipartUpload").key, "dst/big");
  // The copy leaves its source unchanged, so the etag read now is the one the parts had to name.
  // With that condition on each part, a source overwritten midway fails the copy instead of mixing
  // bytes of two objects.
  const std::string etag = client_->head_object(kFlat, "src/big", std::nullopt)->first.etag;
  std::vector<std::string> ranges;
  for (const LoggedRequest& part : requests_of("UploadPartCopy")) {
    EXPECT_EQ(part.header("x-yorv-copy-source-if-match"), std::optional<std::string>(etag));
    // A missing number or range becomes a visible text, so it fails the comparison below instead
    // of going unnoticed.
    ranges.push_back(part.query_value("partNumber").value_or("?") + " " +
                     part.header("x-yorv-copy-source-range").value_or("none"));
  }
  // Part copies may reach the service in any order. Sorting them as text works while the part
  // numbers have one digit; "10" would come before "2".
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"1 bytes=0-999", "2 bytes=1000-1999",
                                              "3 bytes=2000-2999", "4 bytes=3000-3499"}));
  EXPECT_EQ(only_request("CompleteMultipartUpload").status, 200);

  clear_log();
  ASSERT_TRUE(succeeded(copy(kFlat, "dst/small", "src/small")));
  EXPECT_EQ(only_request("CopyObject").status, 200);
  EXPECT_TRUE(requests_of("CreateMultipartUpload").empty());
}

// A part-by-part copy whose upload creation lost its answer creates it
// again, as a write stream does: the first upload is never completed.
TEST_F(CopyEmulatorTest, AnUploadWhoseCreationLostItsAnswerIsCreatedAgain) {
  const std::string data = pattern(2500, 7);
  ASSERT_TRUE(put(kFlat, "src/lost", data));
  // Each text is spliced into the JSON object built below, so it must be whole members without the
  // closing brace.
  for (const char* fault : {R"("drop_answer": true)", R"("status": 502)",
                            R"("after_commit": true, "status": 504)"}) {
    SCOPED_TRACE(fault);
    clear_log();
    ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "CreateMultipartUpload", )") +
                                  fault + "}"));
    ASSERT_TRUE(succeeded(copy(kFlat, "dst/lost", "src/lost")));
    EXPECT_EQ(emulator_->get_object(kFlat, "dst/lost"), data);
    // The creation hit by the fault and its repeat. One completion follows, for the upload whose
    // id did reach the client.
    EXPECT_EQ(requests_of("CreateMultipartUpload").size(), 2u);
    EXPECT_EQ(only_request("CompleteMultipartUpload").status, 200);
  }
}

TEST_F(CopyEmulatorTest, CopyMetadataGivesTheSameObjectOnBothRoads) {
  const yorv_test::AdminHeaders headers = {{"Content-Type", "text/plain"},
                                           {"x-yorv-meta-colour", "red"}};
  // With a limit of 1000, the 600 bytes go as one request and the 2600 bytes as three parts.
  ASSERT_TRUE(put(kFlat, "small", pattern(600), headers));
  ASSERT_TRUE(put(kFlat, "large", pattern(2600), headers));
  for (bool copy_metadata : {false, true}) {
    SCOPED_TRACE(copy_metadata);
    const std::string suffix = copy_metadata ? "-kept" : "-plain";
    ASSERT_TRUE(succeeded(copy(kFlat, "small" + suffix, "small", false, copy_metadata)));
    ASSERT_TRUE(succeeded(copy(kFlat, "large" + suffix, "large", false, copy_metadata)));
    auto small = client_->head_object(kFlat, "small" + suffix, std::nullopt);
    auto large = client_->head_object(kFlat, "large" + suffix, std::nullopt);
    ASSERT_TRUE(small.has_value() && large.has_value());
    const MetaParameters& single = small->first.meta_parameters;
    const MetaParameters& multipart = large->first.meta_parameters;
    // Once the two roads are known to agree, the fixed values below need checking on the single
    // copy alone.
    EXPECT_EQ(single.user_meta, multipart.user_meta);
    EXPECT_EQ(single.content_type, multipart.content_type);
    // Kept either way: a rename that falls back to a copy loses nothing.
    EXPECT_EQ(single.user_meta, (std::unordered_map<std::string, std::string>{{"colour", "red"}}));
    EXPECT_EQ(single.content_type, "text/plain");
  }
}

TEST_F(CopyEmulatorTest, FoldersAreRenamedOnBothBucketTypes) {
  for (const std::string& bucket : {kFlat, std::string("tree")}) {
    SCOPED_TRACE(bucket);
    ASSERT_TRUE(put(bucket, "src/a", "a"));
    // Together with the one byte of src/a this puts both roads into one folder: a single copy, and
    // three parts of 1000, 1000 and 500 bytes.
    ASSERT_TRUE(put(bucket, "src/sub/b", pattern(2500)));
    clear_log();
    ASSERT_TRUE(succeeded(rename(bucket, "moved", "src", true)));
    EXPECT_EQ(emulator_->get_object(bucket, "moved/a"), "a");
    EXPECT_EQ(emulator_->get_object(bucket, "moved/sub/b"), pattern(2500));
    EXPECT_EQ(emulator_->get_object(bucket, "src/a"), std::nullopt);
    EXPECT_EQ(emulator_->get_object(bucket, "src/sub/b"), std::nullopt);
    if (bucket == "tree") {
      // One request of the service's own.
      const LoggedRequest renamed = only_request("RenameObject");
      // The caller gave "src" and "moved"; the request names both as folders, with a trailing
      // slash. The source is the key and the destination a query parameter.
      EXPECT_EQ(renamed.key, "src/");
      EXPECT_EQ(renamed.query_value("name"), std::optional<std::string>("moved/"));
      EXPECT_TRUE(requests_of("CopyObject").empty());
      EXPECT_TRUE(requests_of("DeleteMultiObjects").empty());
    } else {
      EXPECT_TRUE(requests_of("RenameObject").empty());
      // src/a is the single copy and src/sub/b the three parts. Both sources then go in one batch
      // delete.
      EXPECT_EQ(requests_of("CopyObject").size(), 1u);
      EXPECT_EQ(requests_of("UploadPartCopy").size(), 3u);
      EXPECT_EQ(only_request("DeleteMultiObjects").status, 200);
    }
  }
}

TEST_F(CopyEmulatorTest, TheWholeOfAHierarchicalBucketGoesWithoutADeleteOfItsRoot) {
  // An object at the top level, two nested ones and an empty folder, so the delete meets every
  // kind of entry.
  for (const char* key : {"top", "f/x", "f/g/y", "h/"}) ASSERT_TRUE(put("tree", key, ""));
  clear_log();
  ASSERT_TRUE(succeeded(client_->delete_folder("tree", "", true)));
  for (const LoggedRequest& request : logged_requests()) {
    // A delete without a key would address the bucket itself, so neither form of it may be sent.
    EXPECT_NE(request.operation, "DeleteBucket");
    if (request.operation == "DeleteObject") {
      EXPECT_FALSE(request.key.empty());
    }
  }
  // The listing has to succeed, which also shows that the bucket is still there.
  auto listed = client_->run_blocking(client_->async_list_objects_no_stream(
      "tree", "", 1000, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(succeeded(listed));
  EXPECT_TRUE(listed->first.objects.empty());
}

TEST_F(CopyEmulatorTest, KeysABatchDeleteRefusesFailTheFolderDeleteAndTheRename) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(kFlat, "d/k" + std::to_string(i), "x"));
  // One fault covers both halves of the test: d/k2 for the folder delete and e/k2 for the rename.
  // It has no limit on its uses, so it is still in force for the second half.
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "DeleteMultiObjects", "key_errors": ["d/k2", "e/k2"], "code": "Denied", "times": null})"));
  auto deleted = client_->delete_folder(kFlat, "d", true);
  ASSERT_FALSE(deleted.has_value());
  ASSERT_TRUE(deleted.error().is_server_error());
  EXPECT_NE(deleted.error().message().find("1 of 5 keys: d/k2 (Denied)"), std::string::npos)
      << deleted.error().message();
  EXPECT_EQ(emulator_->get_object(kFlat, "d/k2"), "x");
  // The refusal of one key does not hold back the others of the same batch.
  EXPECT_EQ(emulator_->get_object(kFlat, "d/k3"), std::nullopt);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(kFlat, "e/k" + std::to_string(i), "y"));
  auto renamed = rename(kFlat, "f", "e", true);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().server()->code, "Denied");
  // Copies come before the deletes, so a refused delete leaves the object at both ends.
  EXPECT_EQ(emulator_->get_object(kFlat, "f/k2"), "y");
  EXPECT_EQ(emulator_->get_object(kFlat, "e/k2"), "y");
}

TEST_F(CopyEmulatorTest, ARefusedObjectRenameFallsBackOnlyOnAFlatBucket) {
  struct Refusal {
    const char* label;
    std::string bucket;
    int status;
    std::size_t renames;
    bool copied;
  };
  // Each row expects one RenameObject: neither the 400 nor the 501 is sent again before the
  // outcome is decided.
  const Refusal refusals[] = {
      {"4xx on a flat bucket", kFlat, 400, 1, true},
      {"5xx on a flat bucket", kFlat, 501, 1, true},
      {"4xx on a hierarchical bucket", "tree", 400, 1, false},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    ASSERT_TRUE(put(refusal.bucket, "k", "data"));
    // The fault stays until it is cleared, so a second rename attempt would be refused as well and
    // show up in the count.
    ASSERT_TRUE(emulator_->inject(R"({"operation": "RenameObject", "status": )" +
                                  std::to_string(refusal.status) + R"(, "times": null})"));
    clear_log();
    auto renamed = rename(refusal.bucket, "k2", "k");
    // Cleared before the next row injects a status of its own.
    ASSERT_TRUE(emulator_->clear_faults());
    EXPECT_EQ(requests_of("RenameObject").size(), refusal.renames);
    if (refusal.copied) {
      ASSERT_TRUE(succeeded(renamed));
      EXPECT_EQ(only_request("CopyObject").status, 200);
      EXPECT_EQ(emulator_->get_object(refusal.bucket, "k2"), "data");
      EXPECT_EQ(emulator_->get_object(refusal.bucket, "k"), std::nullopt);
    } else {
      ASSERT_FALSE(renamed.has_value());
      // Without a fallback the refusal itself is the outcome, and the object stays under its old
      // key.
      EXPECT_EQ(renamed.error().server()->status_code, refusal.status);
      EXPECT_TRUE(requests_of("CopyObject").empty());
      EXPECT_EQ(emulator_->get_object(refusal.bucket, "k"), "data");
    }
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
