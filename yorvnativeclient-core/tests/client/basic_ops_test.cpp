// The basic operations of the core client over a scripted backend: one
// backend call and one request record each, under the right action, bucket
// and key; errors come back unchanged; arguments reach the backend as the
// caller gave them; a closed client refuses at once; the blocking forms
// return what their operations return.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/log/test_capture.h"
#include "support/yorv_client_test_support.h"
#include "yorv_sdk/body/rate_limiter.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

using testing::Call;
using testing::client_over;
using testing::eventually;
using testing::FakeBackend;
using testing::RecordingSink;
using testing::run;
using testing::TagList;
using testing::test_runtime;
using Operation = std::function<asio::awaitable<bool>(const YorvClient&)>;

// What a successful operation emits when it counts no traffic. The tests compare whole lists, so
// the order, counter before timer, matters too.
const std::vector<std::string> kPlainSuccess = {"counter uniclient.req.succeed",
                                                "timer uniclient.req.latency"};

class BasicOperationTest : public ::testing::Test {
 protected:
  // Runs one operation to its end on the runtime while the test thread waits. Only success or
  // failure comes back, so a test that needs the error itself has to call the client directly.
  bool perform(const Operation& operation) { return run(*runtime_, operation(*client_)); }

  // Members are initialised in the order they are declared, and client_ is built from the three
  // above it, so it has to stay last.
  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<YorvClient> client_ = client_over(backend_, runtime_, sink_);
};

// One operation together with everything it should leave behind. The backend operation and the
// action are separate because they can differ: a put from a file reaches the backend as
// put_object_from_file but is recorded as put_object.
struct RecordCase {
  const char* label;
  Operation operation;
  std::string backend_operation;
  std::string action;
  std::string bucket;
  // When absent, the audit line must leave out the "with key" part altogether. The metric tags
  // carry no key in either case.
  std::optional<std::string> key;  // in the audit line
  std::vector<std::string> emits;
};

// Three tests walk this table: the one for records, the one for a closed client and the one for
// cancelled callers. A new row therefore has to succeed against an unscripted backend, make
// exactly one backend call, and name that call correctly, since the cancellation test holds the
// backend by that name.
std::vector<RecordCase> record_cases() {
  using O = std::optional<std::string>;
  // For writes with a declared length of 12: a traffic counter appears, and the latency goes to a
  // write timer named by size instead of the plain request timer. Only names are compared, so the
  // amount counted is not checked here.
  const std::vector<std::string> write_12 = {"counter uniclient.req.succeed",
                                             "counter uniclient.req.traffic",
                                             "timer uniclient.write.latency.8kb"};
  // A write of length 0 emits no traffic counter but still uses the write timer.
  const std::vector<std::string> write_0 = {"counter uniclient.req.succeed",
                                            "timer uniclient.write.latency.8kb"};
  return {
      {"head object",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_head_object("b1", "k1", std::nullopt, std::nullopt))
             .has_value();
       },
       "head_object", "head_object", "b1", "k1", kPlainSuccess},
      {"delete object",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_delete_object("b1", "k1", std::nullopt, std::nullopt, false))
             .has_value();
       },
       "delete_object", "delete_object", "b1", "k1", kPlainSuccess},
      {"bucket type is a bucket head",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // The backend sees get_bucket_type while the tags and the audit line say head_bucket, so
         // in the records this call cannot be told from a plain bucket head except by its request
         // id.
         co_return (co_await c.async_get_bucket_type("b1")).has_value();
       },
       "get_bucket_type", "head_bucket", "b1", std::nullopt, kPlainSuccess},
      {"file status",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_get_file_status("b1", "k1")).has_value();
       },
       "get_file_status", "get_file_status", "b1", "k1", kPlainSuccess},
      {"listing page records no key, whatever the prefix",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_list_objects_no_stream("b1", "dir/", 10, O("/"), O(), O()))
             .has_value();
       },
       "list_objects", "list_objects", "b1", std::nullopt, kPlainSuccess},
      {"batch delete records no key",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         std::vector<std::string> keys = {"k1", "k2"};
         co_return (co_await c.async_delete_multi_objects("b1", std::move(keys))).has_value();
       },
       "delete_multi_objects", "delete_multi_objects", "b1", std::nullopt, kPlainSuccess},
      {"object rename records the current key",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // Only k1, the name before the rename, is expected in the audit line; the new name k9
         // appears in no record.
         co_return (co_await c.async_rename_object_directly("b1", "k1", "k9", false, false))
             .has_value();
       },
       "rename_object", "rename_object", "b1", "k1", kPlainSuccess},
      {"folder rename records the source folder",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_rename_folder_directly("b1", "d1/", "d9/", true, false))
             .has_value();
       },
       "rename_folder", "rename_folder", "b1", "d1/", kPlainSuccess},
      {"direct read counts no traffic",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_get_object_directly("b1", "k1", O(), O(), O("bytes=0-3"),
                                                         std::nullopt))
             .has_value();
       },
       "get_object", "get_object", "b1", "k1", kPlainSuccess},
      {"put from memory with its declared length",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         std::optional<uni_client::ChunkSequence> content(
             uni_client::ChunkSequence{platform::Bytes::copy_from("0123456789")});
         // The chunks hold 10 bytes while the declared length is 12. The put still succeeds, so
         // the client does not compare the two.
         co_return (co_await c.async_put_object_from_buffer("b1", "k1", std::move(content), 12,
                                                            WriteParameters(), std::nullopt))
             .has_value();
       },
       "put_object_from_buffer", "put_object", "b1", "k1", write_12},
      {"put without content",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_put_object_from_buffer("b1", "k1", std::nullopt, 0,
                                                            WriteParameters(), std::nullopt))
             .has_value();
       },
       "put_object_from_buffer", "put_object", "b1", "k1", write_0},
      {"put from a file is a put too",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_put_object_from_file("b1", "k1", "/tmp/f", 12, O(),
                                                          WriteParameters(), std::nullopt))
             .has_value();
       },
       "put_object_from_file", "put_object", "b1", "k1", write_12},
      {"part upload from a file counts its part size",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_upload_part_from_file("b1", "k1", "u1", 2, "/tmp/f", 12, O(),
                                                           std::nullopt))
             .has_value();
       },
       "upload_part_from_file", "upload_part", "b1", "k1", write_12},
      {"part upload from memory",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // There is no content here, yet the traffic counter is expected. It follows the declared
         // size of 12, not the bytes handed over.
         co_return (co_await c.async_upload_part_from_buffer("b1", "k1", "u1", 2, std::nullopt, 12,
                                                             std::nullopt))
             .has_value();
       },
       "upload_part_from_buffer", "upload_part", "b1", "k1", write_12},
      {"append from a file",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_append_object_from_file("b1", "k1", "/tmp/f", 12, 0, 0,
                                                             WriteParameters()))
             .has_value();
       },
       "append_object_from_file", "append_object", "b1", "k1", write_12},
      {"append from memory",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_append_object_from_buffer("b1", "k1", std::nullopt, 12, 0, 0,
                                                               WriteParameters()))
             .has_value();
       },
       "append_object_from_buffer", "append_object", "b1", "k1", write_12},
      {"multipart creation",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_create_multipart_upload("b1", "k1", WriteParameters(),
                                                             std::nullopt))
             .has_value();
       },
       "create_multipart_upload", "create_multipart_upload", "b1", "k1", kPlainSuccess},
      {"part copy names only its target and counts no traffic",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // The source bucket and key, src and sk, must not show up in the tags or the audit line.
         // The requested range of 100 bytes is not counted as traffic either.
         co_return (co_await c.async_upload_part_copy("b1", "k1", "src", "sk", "u1", 1,
                                                      O("bytes=0-99"), O(), std::nullopt,
                                                      std::nullopt))
             .has_value();
       },
       "upload_part_copy", "upload_part_copy", "b1", "k1", kPlainSuccess},
      {"multipart completion",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // An empty part list is passed on without complaint; the client does not insist on at
         // least one part.
         co_return (co_await c.async_complete_multipart_upload("b1", "k1", "u1", {}, false, O()))
             .has_value();
       },
       "complete_multipart_upload", "complete_multipart_upload", "b1", "k1", kPlainSuccess},
      {"multipart abort",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_abort_multipart_upload("b1", "k1", "u1")).has_value();
       },
       "abort_multipart_upload", "abort_multipart_upload", "b1", "k1", kPlainSuccess},
      {"copy names only its target",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_copy_object_directly("b1", "k1", "src", "sk", O(), O("COPY"),
                                                          WriteParameters(), std::nullopt,
                                                          std::nullopt))
             .has_value();
       },
       "copy_object", "copy_object", "b1", "k1", kPlainSuccess},
      {"bucket head",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_head_bucket("b1")).has_value();
       },
       "head_bucket", "head_bucket", "b1", std::nullopt, kPlainSuccess},
      {"bucket listing records the empty bucket",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_list_buckets(O(), O())).has_value();
       },
       "list_buckets", "list_buckets", "", std::nullopt, kPlainSuccess},
      {"bucket creation",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_create_bucket("b1", "hns")).has_value();
       },
       "create_bucket", "create_bucket", "b1", std::nullopt, kPlainSuccess},
      {"bucket deletion",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_delete_bucket("b1")).has_value();
       },
       "delete_bucket", "delete_bucket", "b1", std::nullopt, kPlainSuccess},
  };
}

TEST_F(BasicOperationTest, EachOperationCallsItsBackendOnceAndRecordsOneRequest) {
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(c.label);
    // The sink is shared by all rows, so it is emptied to leave only this row's emissions for the
    // comparison below.
    sink_->clear();
    // The backend's call log keeps growing from row to row, so the test compares its size before
    // and after instead of expecting 1.
    const std::size_t calls_before = backend_->calls().size();
    // Created anew for each row and before the operation runs, so it holds this row's audit output
    // alone.
    platform::log::LogCapture capture("audit=debug");

    ASSERT_TRUE(perform(c.operation));

    const std::vector<Call> calls = backend_->calls();
    // This must hold before calls.back() is used: it proves that the last entry belongs to this
    // row and that no second call, such as a retry, was made.
    ASSERT_EQ(calls.size(), calls_before + 1);
    EXPECT_EQ(calls.back().operation, c.backend_operation);

    EXPECT_EQ(sink_->names(), c.emits);
    // The complete tag list of a success. Comparing all of it also catches extra tags, such as the
    // status or error tags that failures carry.
    const TagList tags = {{"action", c.action}, {"bucket", c.bucket}};
    for (const auto& emitted : sink_->emitted()) EXPECT_EQ(emitted.tags, tags) << emitted.name;

    // The request id is built from the backend operation, not from the action. For the put from a
    // file the full line is "put_object for bucket b1 with key k1, request_id
    // req-put_object_from_file, headers {}".
    const std::string request = "request_id req-" + c.backend_operation + ", headers {}";
    const std::string audit = c.key ? c.action + " for bucket " + c.bucket + " with key " +
                                          *c.key + ", " + request
                                    : c.action + " for bucket " + c.bucket + ", " + request;
    // Comparing with a list of one also fails if the operation writes a second audit line.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{audit});
  }
}

TEST_F(BasicOperationTest, FailuresComeBackUnchangedAndAreCountedWithoutAnAuditLine) {
  struct Case {
    const char* label;
    yorv_sdk::YorvError error;
    TagList tags;
  };
  // The tags depend on the kind of error. A server error adds its status code and its ec value
  // before the type; a client error adds its type and then a finer kind, json for the JSON cause
  // and basic for the refusal.
  const Case cases[] = {
      {"server error",
       testing::server_error(404, "NoSuchKey", "0017-00000003"),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"status_code", "404"},
        {"ec", "0017-00000003"},
        {"error_type", "server"}}},
      {"client error with a JSON cause",
       yorv_sdk::YorvError::client_error_with_cause("bad answer",
                                                    yorv_sdk::GenericError::json("eof")),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"error_type", "client"},
        {"client_error_kind", "json"}}},
      {"backend refusal",
       uni_client::unsupported_arguments("head_object", {"sse"}, uni_client::kQorvelYorvBackend),
       {{"action", "head_object"},
        {"bucket", "b1"},
        {"error_type", "client"},
        {"client_error_kind", "basic"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sink_->clear();
    backend_->fail("head_object", c.error);
    // Audit output is switched on here although none is expected; otherwise the empty capture at
    // the end would prove nothing.
    platform::log::LogCapture capture("audit=debug");

    auto outcome =
        run(*runtime_, client_->async_head_object("b1", "k1", std::nullopt, std::nullopt));

    ASSERT_FALSE(outcome.has_value());
    // Compares the whole error with the scripted one, so wrapping it or adding context on the way
    // up would fail the test.
    EXPECT_EQ(outcome.error(), c.error);
    // The failure counter takes the place of the success counter, and latency is still timed for a
    // request that failed.
    EXPECT_EQ(sink_->names(), (std::vector<std::string>{"counter uniclient.req.failed",
                                                        "timer uniclient.req.latency"}));
    // Index 0 is the failure counter, as the name check above expects. The timer's tags are not
    // looked at.
    EXPECT_EQ(sink_->emitted()[0].tags, c.tags);
    EXPECT_TRUE(capture.messages().empty());
  }
}

// Every later request of an upload names it: a creation answered without
// an upload id created nothing the client could use.
TEST_F(BasicOperationTest, AMultipartCreationAnsweredWithoutAnUploadIdFails) {
  backend_->created_upload_id = "";
  auto created = run(*runtime_, client_->async_create_multipart_upload(
                                    "b1", "k1", WriteParameters(), std::nullopt));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "create multipart upload in bucket b1 with key k1: the answer named no upload id");
  // The creation did reach the backend, and the client neither repeated it nor sent a follow-up
  // request.
  EXPECT_EQ(backend_->calls().size(), 1u);
}

TEST_F(BasicOperationTest, ArgumentsReachTheBackendAsGiven) {
  using O = std::optional<std::string>;
  // The fake backend keeps each argument as text, in call order, with "none" for an absent
  // optional. A row therefore pins the order of the arguments as well as their values.
  struct Case {
    const char* label;
    Operation operation;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"delete keeps the recursive flag, no version, no condition",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_delete_object("b1", "d/", O(), O(), true)).has_value();
       },
       {"b1", "d/", "none", "none", "true"}},
      {"empty bucket and key are not checked",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_head_object("", "", O("v1"), std::nullopt)).has_value();
       },
       {"", "", "v1", "none"}},
      {"listing: absent texts are sent as not given, max_keys unchanged",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_list_objects_no_stream("b1", "p/", -1, O(), O(), O()))
             .has_value();
       },
       {"b1", "p/", "-1", "", "", ""}},
      {"listing: present texts pass through",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_list_objects_no_stream("b1", "p/", 0, O("/"), O("t1"),
                                                            O("p/a")))
             .has_value();
       },
       {"b1", "p/", "0", "/", "t1", "p/a"}},
      {"batch delete keeps order and duplicates",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // The repeated k2 must survive and nothing may be sorted: the backend has to see
         // [k2,k1,k2].
         std::vector<std::string> keys = {"k2", "k1", "k2"};
         co_return (co_await c.async_delete_multi_objects("b1", std::move(keys))).has_value();
       },
       {"b1", "[k2,k1,k2]"}},
      {"bucket filters keep their order",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         co_return (co_await c.async_list_buckets(O(), O("hns"))).has_value();
       },
       {"none", "hns"}},
      {"put: chunks in order, the declared length, no limiter",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // Logged as the number of chunks and then their joined bytes, so ab, cd and e become
         // "chunks:3:abcde". Merging the chunks into one would change the 3 to a 1 and fail the
         // row.
         std::optional<uni_client::ChunkSequence> content(uni_client::ChunkSequence{
             platform::Bytes::copy_from("ab"), platform::Bytes::copy_from("cd"),
             platform::Bytes::copy_from("e")});
         WriteParameters parameters;
         parameters.content_type = "text/plain";
         MetaParameters meta;
         meta.cache_control = "no-cache";
         // The declared 99 goes through although the chunks add up to 5 bytes. The final "none" in
         // the expected list is the limiter, because this client has none set.
         co_return (co_await c.async_put_object_from_buffer("b1", "k1", std::move(content), 99,
                                                            std::move(parameters), meta))
             .has_value();
       },
       {"b1", "k1", "chunks:3:abcde", "99", "write:text/plain", "meta:no-cache", "none"}},
      {"put without content hands over no chunks at all",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // Absent content has to arrive as absent. Turning it into an empty chunk sequence would
         // make the backend log chunks instead of "none".
         co_return (co_await c.async_put_object_from_buffer("b1", "k1", std::nullopt, 0,
                                                            WriteParameters(), std::nullopt))
             .has_value();
       },
       {"b1", "k1", "none", "0", "write:", "none", "none"}},
      {"append: offset and prior CRC-64",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // The three numbers differ on purpose of the check: length 5, offset 10 and checksum 77
         // would show up in the wrong places if two of them were swapped.
         co_return (co_await c.async_append_object_from_buffer("b1", "k1", std::nullopt, 5, 10,
                                                               77, WriteParameters()))
             .has_value();
       },
       {"b1", "k1", "none", "5", "10", "77", "write:", "none"}},
      {"completion: the parts as the caller ordered them",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // Part 2 stands before part 1, and the log must read "2=e2;1=e1;". The client leaves the
         // order to its caller and does not sort by part number.
         std::vector<uni_client::CompletedPart> parts = {{2, "e2"}, {1, "e1"}};
         co_return (co_await c.async_complete_multipart_upload("b1", "k1", "u1", std::move(parts),
                                                               true, O("m1")))
             .has_value();
       },
       {"b1", "k1", "u1", "parts:2=e2;1=e1;", "true", "m1"}},
      {"copy: source, directive and no metadata",
       [](const YorvClient& c) -> asio::awaitable<bool> {
         // The target b1/k1 comes first and the source b2/k2 second, both in the call and in the
         // log. All four are plain strings, so the compiler would not notice a swap.
         co_return (co_await c.async_copy_object_directly("b1", "k1", "b2", "k2", O("e1"),
                                                          O("COPY"), WriteParameters(),
                                                          std::nullopt, std::nullopt))
             .has_value();
       },
       {"b1", "k1", "b2", "k2", "e1", "COPY", "write:", "none", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(perform(c.operation));
    // Looks only at the latest call; perform has just succeeded, so that entry comes from this
    // row.
    EXPECT_EQ(backend_->calls().back().arguments, c.arguments);
  }
}

TEST_F(BasicOperationTest, DataOperationsShareTheClientsOneRateLimiter) {
  auto limiter = std::make_shared<yorv_sdk::RateLimiter>(100, 100);
  // Set after the client was built, so the operations have to pick the limiter up when they run
  // and not from a copy taken at construction.
  client_->rate_limiter = uni_client::YorvLimiter{limiter};
  // Covers the calls that move object data: the direct read, and the puts, part uploads and
  // appends from memory and from a file. An operation that takes a limiter but is missing here
  // would go unchecked.
  const Operation data_operations[] = {
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_get_object_directly("b1", "k1", std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt))
            .has_value();
      },
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_put_object_from_buffer("b1", "k1", std::nullopt, 0,
                                                           WriteParameters(), std::nullopt))
            .has_value();
      },
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_put_object_from_file("b1", "k1", "/f", 1, std::nullopt,
                                                         WriteParameters(), std::nullopt))
            .has_value();
      },
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_upload_part_from_file("b1", "k1", "u", 1, "/f", 1,
                                                          std::nullopt, std::nullopt))
            .has_value();
      },
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_upload_part_from_buffer("b1", "k1", "u", 1, std::nullopt, 1,
                                                            std::nullopt))
            .has_value();
      },
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_append_object_from_file("b1", "k1", "/f", 1, std::nullopt,
                                                            std::nullopt, WriteParameters()))
            .has_value();
      },
      [](const YorvClient& c) -> asio::awaitable<bool> {
        co_return (co_await c.async_append_object_from_buffer("b1", "k1", std::nullopt, 1,
                                                              std::nullopt, std::nullopt,
                                                              WriteParameters()))
            .has_value();
      },
  };
  for (const Operation& operation : data_operations) {
    ASSERT_TRUE(perform(operation));
    // Shared pointers are equal only when they point to the same object. A second limiter with the
    // same settings would fail here, and would in practice let the operations together exceed the
    // one limit.
    EXPECT_EQ(uni_client::yorv_limiter(backend_->last_limiter()), limiter)
        << backend_->calls().back().operation;
  }
}

TEST_F(BasicOperationTest, ClosedClientRefusesEveryOperationWithoutReachingTheBackend) {
  run(*runtime_, client_->async_close(std::nullopt, false));
  ASSERT_TRUE(client_->is_closed());
  // Shutdowns are counted apart from calls, which is why the call log can still be expected to be
  // empty at the end of the test.
  EXPECT_EQ(backend_->shutdowns(), 1);
  // Drops whatever the close itself may have emitted, so that the last check speaks only of the
  // refused operations.
  sink_->clear();

  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(c.label);
    // This shows only that each operation failed. The checks after the loop look at the refusal
    // itself, using one operation as the sample.
    EXPECT_FALSE(perform(c.operation));
  }
  auto refused = run(*runtime_, client_->async_head_bucket("b1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_client_error());
  EXPECT_EQ(refused.error().message(), kClientClosed);
  EXPECT_EQ(refused.error().source(), nullptr);

  // The batch read is not awaited: it hands back its result directly, so it is refused in the call
  // itself. It is not in the table and needs its own check.
  auto batch = client_->batch_get_objects({BatchGetItem{"b1", "k1"}}, 0, true, false, false,
                                          std::nullopt, std::nullopt);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), kClientClosed);

  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_TRUE(sink_->emitted().empty());
}

// A caller cancelled while the backend holds its request gets an error
// value from every operation, whether the backend unwinds or answers the
// cancellation with an error of its own; nothing is recorded.
TEST_F(BasicOperationTest, CancelledCallerGetsAnErrorValueFromEveryOperation) {
  for (const bool backend_answers : {false, true}) {
    for (const RecordCase& c : record_cases()) {
      SCOPED_TRACE(std::string(c.label) + (backend_answers ? ", backend answers" : ", unwinds"));
      // Each row gets its own backend, sink and client, so neither the hold nor the cancellation
      // mode set for one row can affect the next.
      auto backend = std::make_shared<FakeBackend>();
      if (backend_answers) backend->answer_cancellation_with_error();
      auto sink = std::make_shared<RecordingSink>();
      auto client = client_over(backend, runtime_, sink);
      // Has to come before the spawn, or the request could finish before there is anything to
      // cancel. The hold goes by the backend's name for the call, not by the recorded action.
      backend->hold(c.backend_operation);
      // The operation receives the client by reference, so the client must outlive the task. The
      // join further down, inside the same scope, takes care of that.
      auto handle = runtime_->spawn(c.operation(*client));
      ASSERT_TRUE(eventually([&] { return backend->waiting() == 1; }));

      handle.abort();
      auto joined = handle.join_blocking();
      ASSERT_TRUE(joined.has_value()) << joined.error().message;
      // False means that the operation itself returned an error. A cancellation that escaped it as
      // an exception would already have failed the check on the join.
      EXPECT_FALSE(*joined);
      EXPECT_TRUE(sink->emitted().empty());
    }
  }
}

TEST_F(BasicOperationTest, BlockingFormsReturnWhatTheirOperationsReturn) {
  // The head result is a pair: the answer first, then the response information that carries the
  // request id.
  auto head = client_->head_object("b1", "k1", SSEType(SSEType::ServiceManaged{}));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->first, backend_->head_answer);
  EXPECT_EQ(head->second.request_id, "req-head_object");
  // The blocking head never asks for a version.
  EXPECT_EQ(backend_->calls().back().arguments,
            (std::vector<std::string>{"b1", "k1", "none", "sse"}));

  // The short blocking form takes no version and no condition; both must reach the backend as
  // "none", with the recursive flag last.
  ASSERT_TRUE(client_->delete_object("b1", "d/", true).has_value());
  EXPECT_EQ(backend_->calls().back().arguments,
            (std::vector<std::string>{"b1", "d/", "none", "none", "true"}));

  ASSERT_TRUE(client_->get_bucket_type("b1").has_value());
  ASSERT_TRUE(client_->head_bucket("b1").has_value());
  ASSERT_TRUE(client_->list_buckets(std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(client_->create_bucket("b1", "fns").has_value());
  ASSERT_TRUE(client_->delete_bucket("b1").has_value());
  std::optional<uni_client::ChunkSequence> content(
      uni_client::ChunkSequence{platform::Bytes::copy_from("data")});
  ASSERT_TRUE(
      client_->put_object_from_buffer("b1", "k1", content, 4, WriteParameters(), std::nullopt)
          .has_value());
  // This is the full call log since the start of the test, so adding, removing or moving a
  // blocking call above means changing this list too.
  EXPECT_EQ(backend_->operations(),
            (std::vector<std::string>{"head_object", "delete_object", "get_bucket_type",
                                      "head_bucket", "list_buckets", "create_bucket",
                                      "delete_bucket", "put_object_from_buffer"}));

  const yorv_sdk::YorvError error = testing::server_error(403, "AccessDenied", "0003-1");
  // The same operation succeeded a few lines earlier, so the failure below can only come from this
  // script.
  backend_->fail("delete_bucket", error);
  auto refused = client_->delete_bucket("b1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error);
}

TEST_F(BasicOperationTest, BlockingFormOnARuntimeThreadFailsInsteadOfDeadlocking) {
  // The lambda captures this, and a coroutine reads captures from the lambda object, not from its
  // own frame. It therefore has to be a named local that lives until run returns.
  auto attempt = [this]() -> asio::awaitable<yorv_sdk::Result<ResponseInfo>> {
    // Runs on a runtime thread, where waiting would block a thread that the operation may itself
    // need. The client has to notice this and return an error at once.
    co_return client_->delete_bucket("b1");
  };
  auto outcome = run(*runtime_, attempt());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_client_error());
  EXPECT_NE(outcome.error().message().find("deadlock"), std::string::npos)
      << outcome.error().message();
  // The refusal comes before anything is sent, so the bucket is not deleted behind the caller's
  // back.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(BasicOperationTest, ConcurrentOperationsEachRecordTheirOwnRequest) {
  constexpr int kOperations = 16;
  auto many = [this]() -> asio::awaitable<bool> {
    std::vector<platform::JoinHandle<bool>> handles;
    for (int i = 0; i < kOperations; ++i) {
      // Takes the client and the index as parameters, which are copied into the coroutine frame.
      // As captures they would be gone with the lambda at the end of the loop pass, while the
      // spawned task may still be running.
      auto one = [](std::shared_ptr<YorvClient> client, int i) -> asio::awaitable<bool> {
        co_return (co_await client->async_head_object("b1", "k" + std::to_string(i),
                                                      std::nullopt, std::nullopt))
            .has_value();
      };
      handles.push_back(runtime_->spawn(one(client_, i)));
    }
    bool all = true;
    // The join stands to the left of && so that every handle is awaited. With all first, one
    // failure would skip the remaining joins and leave tasks running past the checks. A task that
    // ended without a value counts as false.
    for (auto& handle : handles) all = (co_await handle.join()).value_or(false) && all;
    co_return all;
  };
  ASSERT_TRUE(run(*runtime_, many()));
  EXPECT_EQ(backend_->calls().size(), static_cast<std::size_t>(kOperations));
  // Each head emits one counter and one timer, so 16 operations give 32 emissions. Only the total
  // is checked, because the tasks may finish in any order.
  EXPECT_EQ(sink_->emitted().size(), static_cast<std::size_t>(2 * kOperations));
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client
