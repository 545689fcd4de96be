// Deleting many keys with one request, against the emulator (which checks
// the body's Content-MD5).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/emulator_admin.h"
#include "object/test_support.h"
#include "yorv_sdk/object/delete_multi_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;
using std::chrono::milliseconds;

// Runs multi-key deletes through a real client and compares what the caller gets back with what
// the emulator logged and what the attempt loop wrote and slept. input_for() builds the request,
// remove() drives the coroutine to its result, and exists() asks the emulator directly, so that a
// delete is confirmed without relying on the client under test. Tests that count requests call
// clear_log() after their own setup, so that logged_requests() holds the delete and its retries
// alone. Refusals of single keys arrive inside a successful output; a Result without a value means
// that the request as a whole failed.
class DeleteMultiOpsTest : public ObjectOpsTest {
 protected:
  Result<DeleteMultiObjectsOutput> remove(const YorvClientImpl& client,
                                          const DeleteMultiObjectsInput& input) {
    return run(delete_multi_objects(client, input));
  }

  static DeleteMultiObjectsInput input_for(std::string bucket,
                                           std::vector<ObjectTobeDeleted> objects) {
    DeleteMultiObjectsInput input;
    input.bucket = std::move(bucket);
    input.objects = std::move(objects);
    return input;
  }

  bool exists(std::string_view bucket, std::string_view key) const {
    return emulator_->get_object(bucket, key).has_value();
  }
};

TEST_F(DeleteMultiOpsTest, DeletesTheKeysInOneRequest) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "a", "1"));
  ASSERT_TRUE(emulator_->put_object("flat", "dir/b", "2"));
  ASSERT_TRUE(clear_log());
  // The capture has to exist before the call, since the loop writes its line while the delete
  // runs.
  platform::log::LogCapture capture;
  Result<DeleteMultiObjectsOutput> output =
      remove(*client, input_for("flat", {{"a", ""}, {"dir/b", ""}, {"never-there", ""}}));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The answer keeps the order of the request, and a key that never existed is reported as deleted
  // just like the two that did.
  EXPECT_EQ(output->deleted,
            (std::vector<Deleted>{
                {"a", "", false, ""}, {"dir/b", "", false, ""}, {"never-there", "", false, ""}}));
  EXPECT_TRUE(output->error.empty());
  EXPECT_EQ(output->request_info.status_code, 200);
  EXPECT_FALSE(exists("flat", "a"));
  EXPECT_FALSE(exists("flat", "dir/b"));

  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].operation, "DeleteMultiObjects");
  // The switches recursive and skip_trash were left alone, so the bare delete parameter is the
  // whole query.
  EXPECT_EQ(requests[0].sorted_query(), (Pairs{{"delete", ""}}));
  EXPECT_TRUE(requests[0].header("Content-MD5").has_value());
  EXPECT_FALSE(requests[0].header("Content-Type").has_value());
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("do DeleteMultiObjects for bucket flat succeed"))
      << lines[0].message;
}

TEST_F(DeleteMultiOpsTest, VersionsAndDeleteMarkers) {
  auto client = make_client();
  ASSERT_TRUE(admin_testing::create_versioned_bucket(*emulator_, "vers"));
  auto first = admin_testing::put_object_with_headers(*emulator_, "vers", "k", "one");
  auto second = admin_testing::put_object_with_headers(*emulator_, "vers", "k", "two");
  ASSERT_TRUE(first && second);
  // The same key twice in one request: once with the id of the first version, once without an id.
  // The two entries are handled separately and answered in order, so deleted[0] belongs to the
  // version and deleted[1] to the bare key.
  Result<DeleteMultiObjectsOutput> output =
      remove(*client, input_for("vers", {{"k", *first}, {"k", ""}}));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  ASSERT_EQ(output->deleted.size(), 2u);
  // A named version goes for good; the key without one gets a marker.
  EXPECT_EQ(output->deleted[0], (Deleted{"k", *first, false, ""}));
  EXPECT_EQ(output->deleted[1].key, "k");
  EXPECT_TRUE(output->deleted[1].delete_marker);
  EXPECT_FALSE(output->deleted[1].delete_marker_version_id.empty());
  // The marker is a version of its own with a fresh id; it does not take over the id of the
  // version it hides.
  EXPECT_NE(output->deleted[1].delete_marker_version_id, *second);
}

TEST_F(DeleteMultiOpsTest, KeysTheServiceRefusesAreDataOfTheAnswer) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  ASSERT_TRUE(emulator_->put_object("tree", "dir/", ""));
  ASSERT_TRUE(emulator_->put_object("tree", "dir/x", "x"));
  // 1025 characters make the key too long for the service, yet the client sends it: the refusal
  // comes back as KeyTooLongError in the answer, not as a client error.
  const std::string long_key(1025, 'k');

  DeleteMultiObjectsInput input = input_for("tree", {{"dir/", ""}, {long_key, ""}});
  // Quiet leaves out successes but not failures, so both refused keys must still be listed.
  input.quiet = true;
  Result<DeleteMultiObjectsOutput> output = remove(*client, input);
  // Both keys fail and the call still succeeds. A caller that looks at has_value() alone would
  // miss the refusals; they are in output->error.
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_TRUE(output->deleted.empty());
  ASSERT_EQ(output->error.size(), 2u);
  EXPECT_EQ(output->error[0].key, "dir/");
  EXPECT_EQ(output->error[0].code, "DirectoryNotEmpty");
  EXPECT_FALSE(output->error[0].message.empty());
  EXPECT_EQ(output->error[1].key, long_key);
  EXPECT_EQ(output->error[1].code, "KeyTooLongError");
  EXPECT_TRUE(exists("tree", "dir/x"));

  // Recursively the folder goes with what is below it.
  ASSERT_TRUE(clear_log());
  // A new input replaces the old one, which also puts quiet back to its default; otherwise the
  // deleted entry expected below would not be listed.
  input = input_for("tree", {{"dir/", ""}});
  input.recursive = true;
  input.skip_trash = true;
  output = remove(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The answer names the requested folder key and not dir/x, although dir/x is gone too.
  EXPECT_EQ(output->deleted, (std::vector<Deleted>{{"dir/", "", false, ""}}));
  EXPECT_TRUE(output->error.empty());
  EXPECT_FALSE(exists("tree", "dir/x"));
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sorted_query(),
            (Pairs{{"delete", ""}, {"recursive", "true"}, {"skipTrash", "true"}}));
}

TEST_F(DeleteMultiOpsTest, RetriesSendTheSameDocument) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "a", "1"));
  ASSERT_TRUE(clear_log());
  // The fault hits one request: the first attempt gets 503 and the second reaches the real handler
  // with 200.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "DeleteMultiObjects", "status": 503})"));
  // The quote in the second key needs escaping in the JSON, so the two attempts are compared on a
  // document that is not plain text copied through.
  Result<DeleteMultiObjectsOutput> output =
      remove(*client, input_for("flat", {{"a", ""}, {"b\"c", "v"}}));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 503);
  EXPECT_EQ(requests[1].status, 200);
  // Equal digest and length on both attempts show that the retry sent the full body again, not the
  // rest of a stream that the first attempt had already read.
  EXPECT_EQ(requests[0].header("Content-MD5"), requests[1].header("Content-MD5"));
  EXPECT_EQ(requests[0].header("Content-Length"), requests[1].header("Content-Length"));
  // One retry means one back-off step, the first one of 100 ms.
  EXPECT_EQ(runtime_->sleeps(), (std::vector<milliseconds>{milliseconds(100)}));
  EXPECT_FALSE(exists("flat", "a"));
}

TEST_F(DeleteMultiOpsTest, FailuresOfTheRequest) {
  struct Case {
    const char* name;
    std::string bucket;
    std::vector<ObjectTobeDeleted> objects;
    const char* fault;
    std::string message;  // empty: a server error of `status`
    int status;
    // Lines expected from the attempt loop and requests expected at the emulator. They tell where
    // a call stopped: 0 and 0 is before the loop, 1 and 0 is inside an attempt but before sending,
    // 1 and 1 is an answer from the service.
    std::size_t lines;
    std::size_t requests;
  };
  const Case cases[] = {
      {"invalid bucket name", "a", {{"k", ""}}, nullptr, "invalid bucket name", 0, 0, 0},
      {"nothing to delete", "flat", {}, nullptr, "empty objects for delete", 0, 1, 0},
      {"refused request",
       "flat",
       {{"k", ""}},
       R"({"operation": "DeleteMultiObjects", "status": 400})",
       "",
       400,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    ASSERT_TRUE(clear_log());
    if (c.fault != nullptr) {
      ASSERT_TRUE(emulator_->inject(c.fault));
    }
    platform::log::LogCapture capture;
    Result<DeleteMultiObjectsOutput> output = remove(*client, input_for(c.bucket, c.objects));
    ASSERT_FALSE(output.has_value());
    if (c.message.empty()) {
      ASSERT_TRUE(output.error().is_server_error());
      EXPECT_EQ(output.error().server()->status_code, c.status);
    } else {
      EXPECT_TRUE(output.error().message().starts_with(c.message)) << output.error().to_string();
    }
    auto lines = loop_lines(capture);
    ASSERT_EQ(lines.size(), c.lines);
    // The bad bucket name never enters the loop and leaves no line, so lines[0] may be read only
    // when there is one.
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].level, platform::log::Level::warn);
    }
    if (c.message == "empty objects for delete") {
      EXPECT_TRUE(lines[0].message.starts_with("do DeleteMultiObjects for bucket flat failed"))
          << lines[0].message;
    }
    EXPECT_EQ(logged_requests().size(), c.requests);
    // None of the three failures is retried, the 400 included, so no back-off sleep is recorded.
    EXPECT_TRUE(runtime_->sleeps().empty());
    ASSERT_TRUE(emulator_->clear_faults());
  }
}

}  // namespace
}  // namespace yorv_sdk
