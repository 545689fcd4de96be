// Copy, rename and delete of one object against the emulator: the main
// roads, the errors, and which failures each retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "object/test_support.h"
#include "yorv_sdk/object/copy_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;

// Runs copy, rename and delete through a client against the emulator, and checks the result
// together with what reached the wire. A test usually stores its objects straight in the emulator,
// clears the request log, injects a fault if it needs one, and then makes the call. The request
// log shows how many attempts were sent, and the captured log lines show how many failed; the two
// differ when an attempt fails before it sends. Copy and delete are repeated after a 500, rename
// is not.
class CopyOpsTest : public ObjectOpsTest {};

// The copied bytes prove that the source header named the stored key. The header is then compared
// as text too: the bucket loses its blanks, the slash stays, + becomes %2B and ? becomes %3F,
// since a bare ? would start the version part.
TEST_F(CopyOpsTest, CopyEncodesTheSourceTheServiceReads) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // A key that only a correctly percent-encoded source header names.
  const std::string source_key = "dir/a b+c%d?e\xc3\xa9.txt";
  ASSERT_TRUE(emulator_->put_object("flat", source_key, "copied bytes"));
  CopyObjectInput input("flat", "copies/target.txt", " flat ", source_key);
  input.metadata_directive = MetadataDirectiveType::Replace;
  input.content_type = "text/x-copied";
  Result<CopyObjectOutput> output = run(copy_object(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_FALSE(output->etag.empty());
  EXPECT_TRUE(output->last_modified.has_value());
  EXPECT_EQ(output->request_info.status_code, 200);
  EXPECT_EQ(emulator_->get_object("flat", "copies/target.txt"), "copied bytes");

  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, "CopyObject");
  EXPECT_EQ(requests[0].header("x-yorv-copy-source"), "flat/dir/a%20b%2Bc%25d%3Fe%C3%A9.txt");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/x-copied");
}

TEST_F(CopyOpsTest, CopyRefusalsAndFailures) {
  struct Case {
    std::string name;
    std::string target_key;
    std::string source_key;
    std::string fault;  // empty: none
    // Requests that reached the emulator; an attempt that fails in its translation adds none.
    int requests;
    // Lines from the retry loop, one for each failed attempt. The empty source key fails inside
    // the loop, so it gives 0 requests but 1 line; the empty target key is refused before the loop
    // and gives neither.
    int log_lines;
    std::string message;
    std::int64_t status;  // 0: a client error
  };
  // The lasting 500 makes 4 requests: the first try and three retries, as make_client sets the
  // client up. The embedded error comes under status 200 and ends the call after one request.
  const std::vector<Case> cases = {
      {"empty target key: no attempt", "", "src", "", 0, 0, "invalid object name", 0},
      {"empty source key: one failed attempt", "t", "", "", 0, 1, "invalid source object name", 0},
      {"missing source: not retried", "t", "missing", "", 1, 1, "", 404},
      {"accepted but failed: not retried", "t", "src",
       R"({"operation": "CopyObject", "status": 200, "embedded_error": true,
           "message": "copy failed", "ec": "0005-00000001", "times": null})",
       1, 1, "copy failed", 200},
      {"server errors retried to the maximum", "t", "src",
       R"({"operation": "CopyObject", "status": 500, "times": null})", 4, 4, "", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset keeps one case's faults out of the next, and the log is cleared
    // after the put so that only the copy is counted.
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->put_object("flat", "src", "data"));
    ASSERT_TRUE(clear_log());
    if (!c.fault.empty()) {
      ASSERT_TRUE(emulator_->inject(c.fault));
    }
    auto client = make_client();
    ASSERT_TRUE(client);
    // A fresh capture for each case, or the line counts would add up over the table.
    platform::log::LogCapture capture;
    CopyObjectInput input("flat", c.target_key, "flat", c.source_key);
    Result<CopyObjectOutput> output = run(copy_object(*client, input));
    ASSERT_FALSE(output.has_value());
    if (c.status == 0) {
      EXPECT_EQ(output.error(), YorvError::client_error(c.message));
    } else {
      ASSERT_TRUE(output.error().is_server_error()) << output.error().to_string();
      EXPECT_EQ(output.error().server()->status_code, c.status);
      // An empty message in the table leaves the text unchecked, as for the plain 404 and 500.
      if (!c.message.empty()) {
        EXPECT_EQ(output.error().message(), c.message);
      }
      // The cases that get a server error all use the target key "t", so the URL can be fixed
      // here. It names the target, not the source.
      EXPECT_EQ(output.error().request_url(), emulator_->bucket_endpoint("flat") + "/t");
    }
    EXPECT_EQ(static_cast<int>(logged_requests().size()), c.requests);
    EXPECT_EQ(static_cast<int>(loop_lines(capture).size()), c.log_lines);
  }
  // The attempt that failed its translation says so at Warn, for the copy.
  ASSERT_TRUE(emulator_->reset());
  auto client = make_client();
  platform::log::LogCapture capture;
  CopyObjectInput input("flat", "t", "flat", "");
  ASSERT_FALSE(run(copy_object(*client, input)).has_value());
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::log::Level::warn);
  EXPECT_TRUE(lines[0].message.starts_with("do CopyObject for bucket flat and key t failed"))
      << lines[0].message;
}

// Both ends are checked: the payload is found under the new key and nothing under the old one, so
// a mere copy would not pass. The old key is the request's own key, and the new one travels in the
// name parameter.
TEST_F(CopyOpsTest, RenameMovesTheObject) {
  auto client = make_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(emulator_->put_object("flat", "old name", "payload"));
  ASSERT_TRUE(clear_log());
  RenameObjectInput input("flat", "old name", "new/name b");
  Result<RenameObjectOutput> output = run(rename_object(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info.status_code, 200);
  EXPECT_EQ(emulator_->get_object("flat", "new/name b"), "payload");
  EXPECT_EQ(emulator_->get_object("flat", "old name"), std::nullopt);
  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sorted_query(), (Pairs{{"name", "new/name b"}, {"rename", ""}}));
}

// Of the statuses here only 503 is tried again: two faults and then a success make 3 requests.
// Repeating a rename that had been applied would look for an old key that is gone, and report a
// failure for work that was done.
TEST_F(CopyOpsTest, RenameRetriesOnlyWhatWasNotApplied) {
  struct Case {
    std::string name;
    std::string fault;
    int requests;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"503 twice then done", R"({"operation": "RenameObject", "status": 503, "times": 2})", 3,
       true},
      {"500 not retried: the rename may have been done",
       R"({"operation": "RenameObject", "status": 500, "times": 1})", 1, false},
      {"408 not retried", R"({"operation": "RenameObject", "status": 408})", 1, false},
      {"404 not retried", R"({"operation": "RenameObject", "status": 404})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->put_object("flat", "a", "x"));
    ASSERT_TRUE(clear_log());
    ASSERT_TRUE(emulator_->inject(c.fault));
    auto client = make_client();
    RenameObjectInput input("flat", "a", "b");
    Result<RenameObjectOutput> output = run(rename_object(*client, input));
    EXPECT_EQ(output.has_value(), c.succeeds);
    std::vector<LoggedRequest> requests = logged_requests();
    ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
    // A retry has to carry the same new key as the first attempt.
    for (const LoggedRequest& request : requests) {
      EXPECT_EQ(request.sorted_query(), (Pairs{{"name", "b"}, {"rename", ""}}));
    }
  }
}

// The new key is checked in the translation, inside the attempt loop. Nothing is sent, yet one
// warning is logged, and the client error ends the loop.
TEST_F(CopyOpsTest, RenameRefusesAnEmptyNewKeyAfterOneAttempt) {
  auto client = make_client();
  platform::log::LogCapture capture;
  RenameObjectInput input("flat", "a", "");
  Result<RenameObjectOutput> output = run(rename_object(*client, input));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "empty new key");
  EXPECT_TRUE(logged_requests().empty());
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::log::Level::warn);
}

// A transport failure may hide an applied rename: only the delete, which is
// idempotent, is tried again.
TEST_F(CopyOpsTest, TransportFailureRetriesDeleteButNotRename) {
  ASSERT_TRUE(emulator_->put_object("flat", "a", "x"));
  ASSERT_TRUE(clear_log());
  // Both faults last for the whole test, so no later delete attempt can succeed and cut the count
  // short.
  ASSERT_TRUE(emulator_->inject(R"({"method": "PUT", "head_delay": 3, "times": null})"));
  ASSERT_TRUE(emulator_->inject(R"({"method": "DELETE", "head_delay": 3, "times": null})"));
  YorvClientBuilder builder;
  builder.ak(std::string(kAccessKey))
      .sk(std::string(kSecretKey))
      .region("test-region-1")
      .endpoint(emulator_->endpoint())
      .runtime(runtime_);
  // Counts the retries after the first try: 2 here gives the three DeleteObject entries expected
  // below.
  builder.config().max_retry_count = 2;
  builder.config().dns_cache_async_refresh = false;
  // This has to run out before the delayed answer heads arrive, or the calls would succeed.
  builder.config().request_timeout = 300;
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value());
  auto client = *built;

  RenameObjectInput rename("flat", "a", "b");
  Result<RenameObjectOutput> renamed = run(rename_object(*client, rename));
  ASSERT_FALSE(renamed.has_value());
  ASSERT_NE(renamed.error().source(), nullptr);
  EXPECT_TRUE(renamed.error().source()->is_transport());
  DeleteObjectInput remove("flat", "a");
  Result<DeleteObjectOutput> deleted = run(delete_object(*client, remove));
  ASSERT_FALSE(deleted.has_value());
  // The rename is in the log although its caller saw only a failure, which is why a repeat would
  // be risky.
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"RenameObject", "DeleteObject",
                                                           "DeleteObject", "DeleteObject"}));
}

TEST_F(CopyOpsTest, DeleteRemovesAndReportsTheAnswer) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->put_object("flat", "gone", "x"));
  ASSERT_TRUE(clear_log());
  DeleteObjectInput input("flat", "gone");
  Result<DeleteObjectOutput> output = run(delete_object(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info.status_code, 204);
  EXPECT_FALSE(output->delete_marker);
  EXPECT_EQ(emulator_->get_object("flat", "gone"), std::nullopt);
  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  // No option is set on the input, so no query parameter may go out.
  EXPECT_TRUE(requests[0].query.empty());
}

// A lasting 500 uses up all 4 attempts, since deleting twice does no harm; a 404 ends the call
// after the first.
TEST_F(CopyOpsTest, DeleteRetriesServerErrorsNotMissingObjects) {
  struct Case {
    std::string name;
    std::string fault;
    int requests;
    std::int64_t status;
  };
  const std::vector<Case> cases = {
      {"500 to the maximum", R"({"operation": "DeleteObject", "status": 500, "times": null})", 4,
       500},
      {"404 at once", R"({"operation": "DeleteObject", "status": 404, "times": null})", 1, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->inject(c.fault));
    auto client = make_client();
    DeleteObjectInput input("flat", "k");
    Result<DeleteObjectOutput> output = run(delete_object(*client, input));
    ASSERT_FALSE(output.has_value());
    ASSERT_TRUE(output.error().is_server_error());
    EXPECT_EQ(output.error().server()->status_code, c.status);
    EXPECT_EQ(static_cast<int>(logged_requests().size()), c.requests);
  }
}

}  // namespace
}  // namespace yorv_sdk
