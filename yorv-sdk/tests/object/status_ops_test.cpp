// File status and set-metadata against the emulator: the road the bucket's
// type chooses, the cached lookup, and the errors that pass unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "yorv_sdk/object/get_ops.h"
#include "yorv_sdk/object/status_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;

// Runs status lookups and metadata changes through a client against the emulator, then reads the
// emulator's request log to see which requests really went out. A status call first learns the
// bucket's type with HeadBucket, then sends GetFileStatus for a flat bucket or HeadObject for a
// hierarchical one, and the client remembers the type for its next call. The expected logs are
// exact lists, so the tests empty the log after preparing their buckets and objects. Setting
// metadata needs no such lookup and goes straight to its own request.
class StatusOpsTest : public ObjectOpsTest {};

TEST_F(StatusOpsTest, FlatBucketAsksTheStatRequest) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "dir/f.bin", "0123456789"));
  ASSERT_TRUE(clear_log());
  GetFileStatusInput input("flat", "dir/f.bin");
  Result<GetFileStatusOutput> status = run(get_file_status(*client, input));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->key, "dir/f.bin");
  EXPECT_EQ(status->size, 10);
  // The checksum is returned as decimal text, so the number computed over the same ten bytes is
  // converted before comparing.
  EXPECT_EQ(status->crc64, std::to_string(platform::crc64(0, std::string_view("0123456789"))));
  // Only the stat road supplies a crc32; the hierarchical test expects it to be empty.
  EXPECT_FALSE(status->crc32.empty());
  EXPECT_FALSE(status->etag.empty());
  EXPECT_TRUE(status->last_modified.has_value());
  EXPECT_EQ(status->request_info.status_code, 200);
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket", "GetFileStatus"}));
  // Index 1 is the stat request, since the lookup at index 0 was confirmed just above.
  EXPECT_EQ(logged_requests()[1].sorted_query(), (Pairs{{"stat", ""}}));

  // Within the cache period the type is known: one request per status.
  Result<GetFileStatusOutput> again = run(get_file_status(*client, input));
  ASSERT_TRUE(again.has_value());
  // The log was not cleared in between: two entries belong to the first call, and the second call
  // adds just one, without another HeadBucket.
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "GetFileStatus", "GetFileStatus"}));
}

TEST_F(StatusOpsTest, HierarchicalBucketHeadsTheObject) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  ASSERT_TRUE(emulator_->put_object("tree", "dir/f.bin", "abcdef"));
  // Creating the bucket through this same client does not spare the lookup: HeadBucket is still
  // expected as the first entry below.
  ASSERT_TRUE(clear_log());
  GetFileStatusInput input("tree", "dir/f.bin");
  Result<GetFileStatusOutput> status = run(get_file_status(*client, input));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->key, "dir/f.bin");
  EXPECT_EQ(status->size, 6);
  EXPECT_EQ(status->crc64, std::to_string(platform::crc64(0, std::string_view("abcdef"))));
  // The answer to HeadObject supplies no crc32 here, so the field stays empty instead of failing
  // the call.
  EXPECT_EQ(status->crc32, "");
  EXPECT_FALSE(status->etag.empty());
  EXPECT_FALSE(status->object_type.empty());
  EXPECT_TRUE(status->last_modified.has_value());
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket", "HeadObject"}));

  // A missing object is the head's 404, not retried.
  GetFileStatusInput missing("tree", "nothing-here");
  Result<GetFileStatusOutput> error = run(get_file_status(*client, missing));
  ASSERT_FALSE(error.has_value());
  ASSERT_TRUE(error.error().is_server_error());
  EXPECT_EQ(error.error().server()->status_code, 404);
  // One more HeadObject and nothing else: the bucket's type came from the cache, and the 404 was
  // not tried again.
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "HeadObject", "HeadObject"}));
}

// When the type cannot be learned, the server's error comes back as it is and neither status
// request follows.
TEST_F(StatusOpsTest, LookupFailureEndsTheOperation) {
  struct Case {
    std::string name;
    std::string bucket;
    std::string fault;
    std::int64_t status;  // 0: a client error
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing bucket", "absent", "", 404, ""},
      {"refused lookup", "flat", R"({"operation": "HeadBucket", "status": 403})", 403, ""},
      // The lookup checks the name as given, blanks included.
      {"untrimmed name", " flat", "", 0, "invalid bucket name, the character set is illegal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases must not see each other's log entries or injected faults, because the checks below
    // expect exactly one HeadBucket or none.
    ASSERT_TRUE(emulator_->reset());
    if (!c.fault.empty()) {
      ASSERT_TRUE(emulator_->inject(c.fault));
    }
    // A new client for each case starts with no remembered bucket type, so the lookup has to take
    // place.
    auto client = make_client();
    GetFileStatusInput input(c.bucket, "k");
    Result<GetFileStatusOutput> status = run(get_file_status(*client, input));
    ASSERT_FALSE(status.has_value());
    if (c.status == 0) {
      EXPECT_EQ(status.error(), YorvError::client_error(c.message));
      // The name is refused before anything is sent, in contrast to the upload translation, which
      // trims blanks around a bucket name.
      EXPECT_TRUE(logged_requests().empty());
    } else {
      ASSERT_TRUE(status.error().is_server_error());
      EXPECT_EQ(status.error().server()->status_code, c.status);
      // A single entry also shows that the 403 and the 404 are not retried.
      EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket"}));
    }
  }
}

TEST_F(StatusOpsTest, EmptyKeyIsRefusedOnBothRoads) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  for (std::string bucket : {"flat", "tree"}) {
    SCOPED_TRACE(bucket);
    ASSERT_TRUE(clear_log());
    GetFileStatusInput input(bucket, "");
    Result<GetFileStatusOutput> status = run(get_file_status(*client, input));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), YorvError::client_error("invalid object name"));
    // A lookup is allowed but not demanded, so an empty log passes too. What must not appear is
    // GetFileStatus or HeadObject with an empty key.
    for (const LoggedRequest& request : logged_requests()) {
      EXPECT_EQ(request.operation, "HeadBucket");
    }
  }
}

TEST_F(StatusOpsTest, SetObjectMetaReplacesHeadersAndMetadata) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "m.txt", "text"));
  ASSERT_TRUE(clear_log());
  SetObjectMetaInput input("flat", "m.txt");
  // Deliberately not the usual type for a .txt key, so a type guessed from the name would show up
  // in the checks below.
  input.content_type = "text/x-set";
  input.meta = {{"Owner Name", "Ann/B"}};
  input.metadata_directive = MetadataDirectiveType::Replace;
  Result<SetObjectMetaOutput> output = run(set_object_meta(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info.status_code, 200);

  Result<HeadObjectOutput> head = run(head_object(*client, HeadObjectInput("flat", "m.txt")));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->content_type, "text/x-set");
  // The name comes back in lower case, as header names do not keep their case here, while the
  // blank in it and the slash in the value survive encoding and decoding.
  EXPECT_EQ(head->meta, (HeaderMap{{"owner name", "Ann/B"}}));
  std::vector<LoggedRequest> requests = logged_requests();
  // The set request and the head that verified it, in that order; a HeadBucket lookup would make
  // it three.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].sorted_query(), (Pairs{{"metadata", ""}}));
  EXPECT_EQ(requests[0].header("x-yorv-metadata-directive"), "REPLACE");
  // No type guessed from the key.
  EXPECT_EQ(requests[0].header("Content-Type"), "text/x-set");
}

TEST_F(StatusOpsTest, SetObjectMetaRetriesAndRefusals) {
  ASSERT_TRUE(emulator_->put_object("flat", "m.txt", "text"));
  ASSERT_TRUE(clear_log());
  // Two failures and then success: 2 + 1 = 3 requests are expected, the last with status 200.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "SetObjectMeta", "status": 503, "times": 2})"));
  auto client = make_client();
  SetObjectMetaInput input("flat", "m.txt");
  input.cache_control = "no-cache";
  Result<SetObjectMetaOutput> output = run(set_object_meta(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].status, 200);
  for (const LoggedRequest& request : requests) {
    // Each retry has to carry the headers again, not only the first attempt.
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  }

  ASSERT_TRUE(clear_log());
  // Capturing starts only now, so the lines logged by the retries above cannot count against the
  // refused call.
  platform::log::LogCapture capture;
  SetObjectMetaInput no_key("flat", "");
  Result<SetObjectMetaOutput> refused = run(set_object_meta(*client, no_key));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), YorvError::client_error("invalid object name"));
  EXPECT_TRUE(logged_requests().empty());
  // The empty key is refused before the first attempt, so there is neither a request nor a line
  // from the retry loop.
  EXPECT_TRUE(loop_lines(capture).empty());
}

}  // namespace
}  // namespace yorv_sdk
