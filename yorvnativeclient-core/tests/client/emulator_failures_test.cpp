// Failures of the core client's basic operations against the
// storage-service emulator: the service's errors come back unchanged and
// are recorded with their tags, refusals made before sending are recorded
// as client failures, an unreachable service is a failure of the HTTP
// request kind, an operation abandoned mid-request records nothing, and a
// closed client sends and records nothing.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorv_sdk/request/cancelled.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

using O = std::optional<std::string>;

// Adds no state or setup of its own. The emulator, client, metric sink and log helpers come from
// the base fixture, and the derived name groups the failure tests in a suite of their own.
class CoreClientEmulatorFailureTest : public CoreClientEmulatorTest {};

// Runs a table of failing calls. A row holds a label, the call reduced to its error, the operation
// expected to be sent, the expected metric names and tags, and in the last three rows the message.
// Those three have an empty operation name because the client turns them down before a request
// goes out; their tags come from client_failure instead of server_failure.
TEST_F(CoreClientEmulatorFailureTest, FailuresAreTheServicesErrorsRecordedWithTheirTags) {
  // Two stored objects keep the later rows honest: with present.txt in place, the stale etag, the
  // malformed range and the rename can't fail for want of a source key, and taken.txt occupies the
  // rename's target.
  ASSERT_TRUE(emulator_->put_object(kFlat, "present.txt", "here"));
  ASSERT_TRUE(emulator_->put_object(kFlat, "taken.txt", "taken"));
  // Encryption is the one setting that differs from the defaults. The append row otherwise passes
  // a matching length of 3 and offset 0, so the refusal can be put down to this field.
  WriteParameters encrypted;
  encrypted.sse = SSEType::ServiceManaged{};
  run_failures({
      {"head of a missing key",
       [&] {
         // HTTP gives a HEAD answer no body, so the error code expected in this row's tags can't
         // have been read from one. The next row expects the same tags from the blocking form.
         return error_of(call(client_->async_head_object(kFlat, "absent", O(), std::nullopt)));
       },
       "HeadObject", kFailed, server_failure("head_object", kFlat, "404", kNoSuchKeyEc)},
      {"head of a missing key, blocking",
       [&] { return error_of(client_->head_object(kFlat, "absent", std::nullopt)); }, "HeadObject",
       kFailed, server_failure("head_object", kFlat, "404", kNoSuchKeyEc)},
      {"get of a missing key",
       [&] {
         return error_of(call(
             client_->async_get_object_directly(kFlat, "absent", O(), O(), O(), std::nullopt)));
       },
       "GetObject", kFailed, server_failure("get_object", kFlat, "404", kNoSuchKeyEc)},
      {"get on a stale etag",
       [&] {
         // The etag is passed with its quotes, as etags are written in HTTP. The key exists, so
         // the service answers 412 for the condition and not 404, and the error code expected in
         // the tags is empty.
         return error_of(call(client_->async_get_object_directly(
             kFlat, "present.txt", O(), O("\"stale\""), O(), std::nullopt)));
       },
       "GetObject", kFailed, server_failure("get_object", kFlat, "412", "")},
      {"put into a missing bucket: timed by size, no traffic",
       [&] {
         // A failed write is also expected to be timed by size class: the 4 declared bytes fall
         // under "8kb", hence write_failed instead of the plain kFailed of the reads.
         return error_of(client_->put_object_from_buffer("nowhere", "k", chunks_of({"data"}), 4,
                                                         WriteParameters(), std::nullopt));
       },
       "PutObject", write_failed("8kb"),
       server_failure("put_object", "nowhere", "404", kNoSuchBucketEc)},
      {"part of an unknown upload",
       [&] {
         // The bucket exists but the upload id was not created, so the 404 is about the upload.
         // Unlike the missing key and missing bucket rows, its expected error code is empty.
         return error_of(call(client_->async_upload_part_from_buffer(
             kFlat, "k", "no-such-upload", 1, chunks_of({"data"}), 4, std::nullopt)));
       },
       "UploadPart", write_failed("8kb"), server_failure("upload_part", kFlat, "404", "")},
      {"rename onto a taken key when overwriting is forbidden",
       [&] {
         // The final true forbids overwriting; the renames that succeed in the basic operations
         // test pass false there. Source and target both exist, so the conflict over the target
         // yields 409.
         return error_of(call(client_->async_rename_object_directly(kFlat, "present.txt",
                                                                    "taken.txt", false, true)));
       },
       "RenameObject", kFailed, server_failure("rename_object", kFlat, "409", "")},
      {"delete of a missing bucket, blocking",
       [&] { return error_of(client_->delete_bucket("nowhere")); }, "DeleteBucket", kFailed,
       server_failure("delete_bucket", "nowhere", "404", kNoSuchBucketEc)},
      {"malformed range: refused before sending",
       [&] {
         // "2-5" lacks the "bytes=" unit that a valid range such as "bytes=100-199" has. The
         // object is present, so the form of the range is what gets refused.
         return error_of(call(client_->async_get_object_directly(kFlat, "present.txt", O(), O(),
                                                                 O("2-5"), std::nullopt)));
       },
       "", kFailed, client_failure("get_object", kFlat, "basic"), "invalid range format"},
      {"batch delete of no keys",
       [&] { return error_of(call(client_->async_delete_multi_objects(kFlat, {}))); }, "", kFailed,
       client_failure("delete_multi_objects", kFlat, "basic"), "empty objects for delete"},
      {"append with encryption: the backend refuses it",
       [&] {
         // Refused without a request, yet still expected under write_failed("8kb"): the size class
         // follows the declared 3 bytes even though none of them are sent.
         return error_of(call(client_->async_append_object_from_buffer(
             kFlat, "log.txt", chunks_of({"abc"}), 3, 0, std::nullopt, encrypted)));
       },
       "", write_failed("8kb"), client_failure("append_object", kFlat, "basic"),
       "append_object_from_buffer::sse is not supported for yorv client"},
  });
}

// Points a second client at a loopback port where nothing listens and checks how the failed
// connection is classified. With no answer there is no status code, so the error must be a client
// error and its tags must carry "http_request" as the kind.
TEST_F(CoreClientEmulatorFailureTest, UnreachableServiceIsAClientFailureOfTheHttpRequestKind) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  YorvClientOptions options = client_options("http://localhost:" + std::to_string(closed->port()));
  // Without retries the first refused connection ends the call, so the test doesn't wait through
  // repeated attempts.
  options.max_retry_count = 0;
  auto unreachable = build(std::move(options));
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error().to_string();
  // Drops whatever was recorded up to this point, the building of the second client included, so
  // that the names and the first record checked below belong to the head alone.
  sink_->clear();

  auto head = (*unreachable)->head_object(kFlat, "k", std::nullopt);
  ASSERT_FALSE(head.has_value());
  ASSERT_TRUE(head.error().is_client_error()) << head.error().to_string();
  EXPECT_EQ(sink_->names(), kFailed);
  EXPECT_EQ(sink_->emitted().front().tags, client_failure("head_object", kFlat, "http_request"));
  (*unreachable)->close(false);
}

// Starts a head whose answer is held back, waits until the service has logged the request, then
// aborts the task and checks that the caller gets the cancelled error while the sink stays empty.
TEST_F(CoreClientEmulatorFailureTest, OperationAbandonedWhileItsRequestIsPendingRecordsNothing) {
  // The object exists, so the head would succeed if it were left to finish. An empty sink at the
  // end is therefore due to the abandonment.
  ASSERT_TRUE(emulator_->put_object(kFlat, "slow.txt", "slow"));
  // Holds the answer long enough for the abandonment to come first.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "HeadObject", "head_delay": 30})"));
  // Spawning leaves the test thread free to watch the log and abort; waiting for the operation
  // here would block until the delayed answer came.
  auto pending =
      client_->runtime->spawn(client_->async_head_object(kFlat, "slow.txt", O(), std::nullopt));
  // The abort has to wait for the logged request. Aborting earlier could stop the operation before
  // it sent something, which is a different case from the one tested.
  ASSERT_TRUE(testing::eventually([&] { return logged_operations().size() == 1; }));
  EXPECT_EQ(logged_operations(), std::vector<std::string>{"HeadObject"});

  // Joining after the abort waits for the task to end, so the sink is inspected when the operation
  // can no longer add to it.
  pending.abort();
  auto outcome = pending.join_blocking();
  // An error value reaches the caller; no exception leaves the operation.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // There are two layers of result: the outer one tells whether the task could be joined, the
  // inner one is the operation's own. Cancellation must show in the inner one.
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), yorv_sdk::cancelled_error());
  EXPECT_TRUE(sink_->emitted().empty());
}

// Closes the client first, then tries its operations one after another. Each attempt must give the
// closed-client error, and the request log and sink are checked once at the end, so a single stray
// request or record from some attempt fails the test.
TEST_F(CoreClientEmulatorFailureTest, ClosedClientSendsAndRecordsNothing) {
  // With a real object behind them, the heads, gets and deletes below would succeed on an open
  // client, so their errors come from the closing.
  ASSERT_TRUE(emulator_->put_object(kFlat, "present.txt", "here"));
  client_->close(false);
  ASSERT_TRUE(client_->is_closed());
  // Clearing comes after the close, so what the setup and the closing itself left in the sink or
  // log isn't blamed on the attempts.
  sink_->clear();
  clear_log();

  using Attempt = std::function<std::optional<yorv_sdk::YorvError>()>;
  // The operations return different result types, so each is wrapped in a function that keeps just
  // its error. An empty optional means the operation succeeded.
  const std::vector<std::pair<const char*, Attempt>> attempts = {
      {"head object",
       [&] {
         return error_of(call(client_->async_head_object(kFlat, "present.txt", O(), std::nullopt)));
       }},
      {"head object, blocking",
       [&] { return error_of(client_->head_object(kFlat, "present.txt", std::nullopt)); }},
      {"delete object",
       [&] {
         return error_of(call(client_->async_delete_object(kFlat, "present.txt", O(), O(), false)));
       }},
      {"delete object, blocking",
       [&] { return error_of(client_->delete_object(kFlat, "present.txt", false)); }},
      {"bucket type", [&] { return error_of(call(client_->async_get_bucket_type(kFlat))); }},
      {"bucket type, blocking", [&] { return error_of(client_->get_bucket_type(kFlat)); }},
      {"file status",
       [&] { return error_of(call(client_->async_get_file_status(kFlat, "present.txt"))); }},
      {"list page",
       [&] {
         return error_of(call(client_->async_list_objects_no_stream(kFlat, "", 10, O(), O(), O())));
       }},
      {"batch delete",
       [&] { return error_of(call(client_->async_delete_multi_objects(kFlat, {"present.txt"}))); }},
      {"rename object",
       [&] {
         return error_of(
             call(client_->async_rename_object_directly(kFlat, "present.txt", "x", false, false)));
       }},
      {"rename folder",
       [&] {
         return error_of(
             call(client_->async_rename_folder_directly(kFlat, "d/", "e/", false, false)));
       }},
      {"get",
       [&] {
         return error_of(call(client_->async_get_object_directly(kFlat, "present.txt", O(), O(),
                                                                 O(), std::nullopt)));
       }},
      {"put from memory",
       [&] {
         return error_of(call(client_->async_put_object_from_buffer(
             kFlat, "k", chunks_of({"x"}), 1, WriteParameters(), std::nullopt)));
       }},
      {"put from memory, blocking",
       [&] {
         return error_of(client_->put_object_from_buffer(kFlat, "k", chunks_of({"x"}), 1,
                                                         WriteParameters(), std::nullopt));
       }},
      {"put from a file",
       [&] {
         // The file is really written before the call, so a missing source can't be the reason for
         // the error. The other attempts that send from a file do the same.
         return error_of(call(client_->async_put_object_from_file(
             kFlat, "k", write_file("f", "x"), 1, O(), WriteParameters(), std::nullopt)));
       }},
      {"append from memory",
       [&] {
         return error_of(call(client_->async_append_object_from_buffer(
             kFlat, "k", chunks_of({"x"}), 1, 0, std::nullopt, WriteParameters())));
       }},
      {"append from a file",
       [&] {
         return error_of(call(client_->async_append_object_from_file(
             kFlat, "k", write_file("f", "x"), 1, 0, std::nullopt, WriteParameters())));
       }},
      {"create upload",
       [&] {
         return error_of(call(
             client_->async_create_multipart_upload(kFlat, "k", WriteParameters(), std::nullopt)));
       }},
      {"part from memory",
       [&] {
         // Upload "u" was not created. An open client would get an error from the service here, so
         // the exact closed-client error matters, not merely that the call fails.
         return error_of(call(client_->async_upload_part_from_buffer(
             kFlat, "k", "u", 1, chunks_of({"x"}), 1, std::nullopt)));
       }},
      {"part from a file",
       [&] {
         return error_of(call(client_->async_upload_part_from_file(
             kFlat, "k", "u", 1, write_file("f", "x"), 1, O(), std::nullopt)));
       }},
      {"part copy",
       [&] {
         return error_of(call(client_->async_upload_part_copy(
             kFlat, "k", kFlat, "present.txt", "u", 1, O(), O(), std::nullopt, std::nullopt)));
       }},
      {"complete upload",
       [&] {
         // The empty part list reaches a closed client, and the expected error is still the closed
         // one, not a complaint about the parts.
         return error_of(
             call(client_->async_complete_multipart_upload(kFlat, "k", "u", {}, false, O())));
       }},
      {"abort upload",
       [&] { return error_of(call(client_->async_abort_multipart_upload(kFlat, "k", "u"))); }},
      {"copy",
       [&] {
         return error_of(call(client_->async_copy_object_directly(kFlat, "k", kFlat, "present.txt",
                                                                  O(), O(), WriteParameters(),
                                                                  std::nullopt, std::nullopt)));
       }},
      {"head bucket", [&] { return error_of(call(client_->async_head_bucket(kFlat))); }},
      {"head bucket, blocking", [&] { return error_of(client_->head_bucket(kFlat)); }},
      {"list buckets", [&] { return error_of(call(client_->async_list_buckets(O(), O()))); }},
      {"list buckets, blocking", [&] { return error_of(client_->list_buckets(O(), O())); }},
      {"create bucket", [&] { return error_of(call(client_->async_create_bucket("new", "fns"))); }},
      {"create bucket, blocking", [&] { return error_of(client_->create_bucket("new", "fns")); }},
      {"delete bucket", [&] { return error_of(call(client_->async_delete_bucket(kFlat))); }},
      {"delete bucket, blocking", [&] { return error_of(client_->delete_bucket(kFlat)); }},
      {"batch get",
       [&] {
         return error_of(call(client_->async_batch_get_objects(
             {{kFlat, "present.txt"}}, 0, true, false, false, std::nullopt, std::nullopt)));
       }},
      {"batch get, blocking",
       [&] {
         return error_of(client_->batch_get_objects({{kFlat, "present.txt"}}, 0, true, false, false,
                                                    std::nullopt, std::nullopt));
       }},
  };
  for (const auto& [label, attempt] : attempts) {
    // The operations share one loop body, so the label in the trace is what tells which of them
    // failed.
    SCOPED_TRACE(label);
    const std::optional<yorv_sdk::YorvError> error = attempt();
    // Must be an assertion that stops the test: the next line dereferences the error, which is
    // absent if the operation went through.
    ASSERT_TRUE(error.has_value());
    expect_client_error(*error, kClientClosed);
  }
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(sink_->emitted().empty());
  // Read through the emulator, since the client is closed. The unchanged content shows that the
  // delete, batch delete and rename attempts had no effect.
  EXPECT_EQ(emulator_->get_object(kFlat, "present.txt"), "here");
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
