// Reading, replacing and deleting tag sets against the emulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/emulator_admin.h"
#include "object/test_support.h"
#include "yorv_sdk/object/tagging_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;
using std::chrono::milliseconds;

// The tagging inputs share these three fields, so one template fills them all. Input appears in no
// parameter and cannot be deduced; each call has to name it.
template <class Input>
Input tagging_input(std::string bucket, std::string key, std::string version_id = {}) {
  Input input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.version_id = std::move(version_id);
  return input;
}

// Each helper builds an input, starts the operation and lets run bring back the finished Result.
// Failures are returned and not asserted here, so tests can examine errors as well as answers.
class TaggingOpsTest : public ObjectOpsTest {
 protected:
  // An empty version id asks for the latest version, as TagsOfOneVersion shows.
  Result<GetObjectTaggingOutput> get(const YorvClientImpl& client, std::string bucket,
                                     std::string key, std::string version_id = {}) {
    auto input = tagging_input<GetObjectTaggingInput>(std::move(bucket), std::move(key),
                                                      std::move(version_id));
    return run(get_object_tagging(client, input));
  }
  // The tags become the object's whole set. The input is a local, which is enough because run
  // hands back the finished Result before it goes out of scope.
  Result<PutObjectTaggingOutput> put(const YorvClientImpl& client, std::string bucket,
                                     std::string key, std::vector<Tag> tags,
                                     std::string version_id = {}) {
    auto input = tagging_input<PutObjectTaggingInput>(std::move(bucket), std::move(key),
                                                      std::move(version_id));
    input.tag_set.tags = std::move(tags);
    return run(put_object_tagging(client, input));
  }
  // Takes no version id, so the template's empty default applies.
  Result<DeleteObjectTaggingOutput> remove(const YorvClientImpl& client, std::string bucket,
                                           std::string key) {
    auto input = tagging_input<DeleteObjectTaggingInput>(std::move(bucket), std::move(key));
    return run(delete_object_tagging(client, input));
  }
};

TEST_F(TaggingOpsTest, ReplaceReadAndDelete) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "notes.txt", "text"));
  // Empties the log after the setup, so that the four requests counted below begin with the first
  // tagging call.
  ASSERT_TRUE(clear_log());
  // The quotes must survive JSON escaping in both directions, and a tag with an empty value must
  // not be dropped. The names are out of alphabetical order on purpose of the comparison: equal
  // vectors need equal order.
  const std::vector<Tag> tags = {{"project", "apollo"}, {"stage", "say \"go\""}, {"a", ""}};
  Result<PutObjectTaggingOutput> replaced = put(*client, "flat", "notes.txt", tags);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  // The bucket "flat" keeps no versions, so the answer names none.
  EXPECT_EQ(replaced->version_id, "");
  EXPECT_EQ(replaced->request_info.status_code, 200);

  Result<GetObjectTaggingOutput> read = get(*client, "flat", "notes.txt");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->tag_set.tags, tags);
  EXPECT_EQ(read->version_id, "");

  Result<DeleteObjectTaggingOutput> deleted = remove(*client, "flat", "notes.txt");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->request_info.status_code, 204);
  // Reading after the delete succeeds with an empty set; an object without tags is not an error.
  read = get(*client, "flat", "notes.txt");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(read->tag_set.tags.empty());

  auto requests = logged_requests();
  // Asserted because the loop uses the request's index for the two arrays of four expected
  // entries.
  ASSERT_EQ(requests.size(), 4u);
  const char* operations[] = {"PutObjectTagging", "GetObjectTagging", "DeleteObjectTagging",
                              "GetObjectTagging"};
  const char* methods[] = {"PUT", "GET", "DELETE", "GET"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].operation, operations[i]);
    EXPECT_EQ(requests[i].method, methods[i]);
    // With an empty version id the query holds the tagging flag alone, with no versionId
    // parameter.
    EXPECT_EQ(requests[i].sorted_query(), (Pairs{{"tagging", ""}}));
    // The key's extension never brings a content type.
    EXPECT_FALSE(requests[i].header("Content-Type").has_value());
  }
  EXPECT_TRUE(requests[0].header("Content-MD5").has_value());
}

TEST_F(TaggingOpsTest, TagsOfOneVersion) {
  auto client = make_client();
  ASSERT_TRUE(admin_testing::create_versioned_bucket(*emulator_, "vers"));
  // Two puts of one key make two versions, and the later one is the latest. Both ids are checked
  // for presence before they are dereferenced.
  auto first = admin_testing::put_object_with_headers(*emulator_, "vers", "k", "one");
  auto second = admin_testing::put_object_with_headers(*emulator_, "vers", "k", "two");
  ASSERT_TRUE(first && second);

  // Tags the older version by its id; the answer has to name that same version.
  Result<PutObjectTaggingOutput> replaced = put(*client, "vers", "k", {{"old", "yes"}}, *first);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(replaced->version_id, *first);

  Result<GetObjectTaggingOutput> of_first = get(*client, "vers", "k", *first);
  ASSERT_TRUE(of_first.has_value()) << of_first.error().to_string();
  EXPECT_EQ(of_first->version_id, *first);
  EXPECT_EQ(of_first->tag_set.tags, (std::vector<Tag>{{"old", "yes"}}));

  // Without an id the read resolves to the second version, which has no tags: a tag set belongs to
  // one version and not to the key.
  Result<GetObjectTaggingOutput> of_latest = get(*client, "vers", "k");
  ASSERT_TRUE(of_latest.has_value()) << of_latest.error().to_string();
  EXPECT_EQ(of_latest->version_id, *second);
  EXPECT_TRUE(of_latest->tag_set.tags.empty());
}

TEST_F(TaggingOpsTest, EmptyKeyIsRefusedBeforeAnyRequest) {
  auto client = make_client();
  // Capturing starts before the calls, since the test ends by checking that they logged nothing
  // from the attempt loop.
  platform::log::LogCapture capture;
  std::vector<YorvError> errors;
  // Only failures are collected, so a count of three means that each of the operations refused the
  // empty key.
  if (auto r = get(*client, "flat", ""); !r) errors.push_back(r.error());
  if (auto r = put(*client, "flat", "", {{"a", "b"}}); !r) errors.push_back(r.error());
  if (auto r = remove(*client, "flat", ""); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 3u);
  for (const YorvError& error : errors) EXPECT_EQ(error.message(), "invalid object name");
  // No request arrived and the attempt loop wrote no line, so the refusal comes before the first
  // attempt.
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(loop_lines(capture).empty());
}

TEST_F(TaggingOpsTest, ReplaceRetriedSendsTheSameDocument) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "k", "data"));
  ASSERT_TRUE(clear_log());
  // The fault answers the first two attempts with 503 and is then used up, so the third succeeds.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObjectTagging", "status": 503, "times": 2})"));
  Result<PutObjectTaggingOutput> replaced = put(*client, "flat", "k", {{"a", "b"}, {"c", "d"}});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each attempt has to carry the full document again. For these two tags it is 69 bytes: 19 up to
  // the opening bracket, 23 for each tag, one comma and 3 closing characters.
  for (const LoggedRequest& request : requests) {
    EXPECT_EQ(request.header("Content-MD5"), "GfEWGEwjjJMvRJn3vxtqng==");
    EXPECT_EQ(request.header("Content-Length"), "69");
  }
  // Three attempts have two waits between them, the second twice as long. The runtime records them
  // and ends them at once, so the test does not really wait.
  EXPECT_EQ(runtime_->sleeps(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
  Result<GetObjectTaggingOutput> read = get(*client, "flat", "k");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->tag_set.tags, (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
}

TEST_F(TaggingOpsTest, ServerErrorsByStatus) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "k", "data"));
  ASSERT_TRUE(clear_log());
  // A missing object is answered 404 at once.
  Result<GetObjectTaggingOutput> missing = get(*client, "flat", "absent");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is_server_error());
  EXPECT_EQ(missing.error().server()->status_code, 404);
  EXPECT_EQ(logged_requests().size(), 1u);

  // Drops the request for the absent object, so the count below covers the delete alone.
  ASSERT_TRUE(clear_log());
  // A null count keeps the fault in force for every attempt, so the retries run out.
  ASSERT_TRUE(
      emulator_->inject(R"({"operation": "DeleteObjectTagging", "status": 500, "times": null})"));
  Result<DeleteObjectTaggingOutput> deleted = remove(*client, "flat", "k");
  ASSERT_FALSE(deleted.has_value());
  ASSERT_TRUE(deleted.error().is_server_error());
  EXPECT_EQ(deleted.error().server()->status_code, 500);
  // make_client allows three retries by default: 1 first attempt + 3 retries = 4 requests.
  EXPECT_EQ(logged_requests().size(), 4u);
  // Clearing the log does not touch the recorded waits, so three for the whole test also shows
  // that the 404 caused none.
  EXPECT_EQ(runtime_->sleeps().size(), 3u);
}

}  // namespace
}  // namespace yorv_sdk
