// The public backend's bucket operations against the emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/uni_client_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

// Adds two helpers to the backend fixture: one sets buckets up through the emulator's admin
// interface, the other lists them through the backend under test and returns sorted names.
class YorvBackendBucketsTest : public YorvBackendTest {
 protected:
  // A bucket with the attributes of these CreateBucket headers.
  static void make_bucket(const std::string& name, const Pairs& headers) {
    // Goes round the backend because create_bucket takes just a name and a type, while these tests
    // also need a redundancy and a project.
    const int status = emulator_->admin("PUT", "buckets/" + name, headers).status;
    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(status >= 200 && status < 300) << status;
  }

  std::vector<std::string> listed_names(std::optional<std::string> project,
                                        std::optional<std::string> type) {
    auto listed = run(backend_->list_buckets(std::move(project), std::move(type)));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
    std::vector<std::string> names;
    // ASSERT macros need a function returning void, so a failed listing is recorded above and ends
    // here with an empty list, before the result is dereferenced.
    if (!listed) return names;
    for (const YorvBucket& bucket : listed->first) names.push_back(bucket.name);
    // Sorting makes the comparison independent of the service's order; expected lists must
    // therefore be written in ascending order.
    std::ranges::sort(names);
    return names;
  }
};

// The type is matched exactly, case included. Any other text sends no type header and raises no
// error, and the bucket comes out flat.
TEST_F(YorvBackendBucketsTest, CreateAsksForAHierarchicalBucketOnlyForExactlyHns) {
  struct Case {
    std::string bucket_type;
    std::optional<std::string> header;
    std::string created;
  };
  const std::vector<Case> cases = {
      {"hns", "hns", "hns"},
      {"HNS", std::nullopt, "fns"},
      {"fns", std::nullopt, "fns"},
      {"", std::nullopt, "fns"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The buckets of earlier cases still exist, so each case takes a new name: made-0, made-1 and
    // so on.
    const std::string name = "made-" + std::to_string(index++);
    // Drops the requests of the earlier cases, so that the CreateBucket found below belongs to
    // this one.
    clear_log();
    auto created = run(backend_->create_bucket(name, c.bucket_type));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    LoggedRequest request = only_request("CreateBucket");
    // An empty optional stands for a header that was not sent at all, which is different from one
    // sent with an empty value.
    EXPECT_EQ(request.header("x-yorv-bucket-type"), c.header) << '"' << c.bucket_type << '"';
    EXPECT_EQ(created->request_id, request.request_id);
    EXPECT_EQ(created->status_code, 200);
    EXPECT_FALSE(created->headers.at("x-yorv-request-id").empty());
    // Reads the bucket back, since the request header shows what was asked for and not what the
    // service made of it.
    auto head = run(backend_->head_bucket(name));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->first.bucket_type, c.created) << '"' << c.bucket_type << '"';
  }
}

// The second delete is not treated as a success: the service's 404 reaches the caller as a server
// error with its status and code.
TEST_F(YorvBackendBucketsTest, DeleteRemovesTheBucketAndPassesServiceErrorsOn) {
  ASSERT_TRUE(run(backend_->create_bucket("doomed", "")).has_value());
  auto deleted = run(backend_->delete_bucket("doomed"));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->status_code, 204);

  auto again = run(backend_->delete_bucket("doomed"));
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().is_server_error());
  EXPECT_EQ(again.error().server()->status_code, 404);
  EXPECT_EQ(again.error().server()->code, "NoSuchBucket");
}

TEST_F(YorvBackendBucketsTest, HeadNamesTheBucketAsAskedAndReadsItsAttributes) {
  make_bucket("described", {{"x-yorv-az-redundancy", "multi-az"},
                            {"x-yorv-bucket-type", "hns"},
                            {"x-yorv-project-name", "proj"}});
  auto head = run(backend_->head_bucket("described"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  // The whole record is compared, so the empty second field is checked as well: a head leaves it
  // unset.
  const YorvBucket expected{"described", "", "multi-az", "hns", "proj"};
  EXPECT_EQ(head->first, expected);
  EXPECT_EQ(head->second.status_code, 200);
  EXPECT_EQ(head->second.request_id, only_request("HeadBucket").request_id);
  EXPECT_EQ(head->second.headers.count("x-yorv-bucket-region"), 1u);
}

// The emulator drops the three headers from its answer, so the values checked here are the
// backend's own defaults: "single-az", "fns" and an empty project.
TEST_F(YorvBackendBucketsTest, HeadWithoutRedundancyOrTypeGivesSingleAzAndFlat) {
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "HeadBucket", "drop_headers": ["x-yorv-az-redundancy",
          "x-yorv-bucket-type", "x-yorv-project-name"]})"));
  auto head = run(backend_->head_bucket(std::string(kBucket)));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->first.az_redundancy, "single-az");
  EXPECT_EQ(head->first.bucket_type, "fns");
  EXPECT_EQ(head->first.project_name, "");
}

TEST_F(YorvBackendBucketsTest, HeadOfAMissingBucketIsTheServiceError) {
  auto head = run(backend_->head_bucket("absent"));
  ASSERT_FALSE(head.has_value());
  ASSERT_TRUE(head.error().is_server_error());
  EXPECT_EQ(head.error().server()->status_code, 404);
}

// Two calls must leave a single HeadBucket in the log. The second also returns the first one's
// response details, because they are kept together with the type.
TEST_F(YorvBackendBucketsTest, BucketTypeComesFromTheReadClientsCache) {
  create_hierarchical_bucket("tree");
  auto first = run(backend_->get_bucket_type("tree"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = run(backend_->get_bucket_type("tree"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->first, yorv_sdk::BucketType::Hns);
  EXPECT_EQ(second->first, yorv_sdk::BucketType::Hns);
  EXPECT_EQ(second->second, first->second);
  EXPECT_EQ(logged_operations(), std::vector<std::string>{"HeadBucket"});
}

// The bucket really is hierarchical, so a flat result can only come from the missing header. With
// a flat bucket the test would pass either way.
TEST_F(YorvBackendBucketsTest, BucketTypeOfAnAnswerWithoutOneIsFlat) {
  create_hierarchical_bucket("untyped");
  ASSERT_TRUE(
      emulator_->inject(R"({"operation": "HeadBucket", "drop_headers": ["x-yorv-bucket-type"]})"));
  auto type = run(backend_->get_bucket_type("untyped"));
  ASSERT_TRUE(type.has_value()) << type.error().to_string();
  EXPECT_EQ(type->first, yorv_sdk::BucketType::Fns);
}

TEST_F(YorvBackendBucketsTest, ListFiltersByProjectAndKnownTypeNamesOnly) {
  make_bucket("p1-flat", {{"x-yorv-project-name", "p1"}});
  make_bucket("p1-tree", {{"x-yorv-project-name", "p1"}, {"x-yorv-bucket-type", "hns"}});
  make_bucket("p2-tree", {{"x-yorv-project-name", "p2"}, {"x-yorv-bucket-type", "hns"}});
  const std::string flat(kBucket);  // project "default"

  struct Case {
    std::optional<std::string> project;
    std::optional<std::string> type;
    std::vector<std::string> names;
  };
  // With project "p1" and type "hns", the project leaves p1-flat and p1-tree, and the type then
  // leaves p1-tree. The lists are in sorted order, which relies on kBucket sorting before
  // "p1-flat".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {flat, "p1-flat", "p1-tree", "p2-tree"}},
      {"p1", std::nullopt, {"p1-flat", "p1-tree"}},
      {std::nullopt, "hns", {"p1-tree", "p2-tree"}},
      {std::nullopt, "fns", {flat, "p1-flat"}},
      {"p1", "hns", {"p1-tree"}},
      // Not a type name: no type filter and no error.
      {std::nullopt, "HNS", {flat, "p1-flat", "p1-tree", "p2-tree"}},
      {std::nullopt, "", {flat, "p1-flat", "p1-tree", "p2-tree"}},
  };
  for (const Case& c : cases) {
    clear_log();
    EXPECT_EQ(listed_names(c.project, c.type), c.names)
        << c.project.value_or("-") << " " << c.type.value_or("-");
    LoggedRequest request = only_request("ListBuckets");
    // The project filter travels as a request header, and without a project the header is absent.
    EXPECT_EQ(request.header("x-yorv-project-name"), c.project);
  }
}

// The bucket is made multi-az, yet its listed redundancy is empty. Empty here means not reported,
// unlike a head, which falls back to "single-az".
TEST_F(YorvBackendBucketsTest, ListedBucketsCarryNoRedundancy) {
  make_bucket("listed", {{"x-yorv-az-redundancy", "multi-az"},
                         {"x-yorv-bucket-type", "hns"},
                         {"x-yorv-project-name", "proj"}});
  auto listed = run(backend_->list_buckets("proj", std::nullopt));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->first.size(), 1u);
  const YorvBucket& bucket = listed->first.front();
  EXPECT_EQ(bucket.name, "listed");
  EXPECT_EQ(bucket.az_redundancy, "");
  EXPECT_EQ(bucket.bucket_type, "hns");
  EXPECT_EQ(bucket.project_name, "proj");
  // The creation time differs from run to run, so just its length is compared: 24 characters, with
  // milliseconds and a final Z.
  EXPECT_EQ(bucket.creation_date.size(), std::string("2024-01-01T00:00:00.000Z").size())
      << bucket.creation_date;
  EXPECT_EQ(listed->second.status_code, 200);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing
