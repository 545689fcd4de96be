// Writes at an offset against the emulator: the road the bucket's type and
// the object's state choose, the CRC-64 carried from write to write, the
// retries an append may take, and the caller's conditions on the
// hierarchical road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "yorv_sdk/object/append_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;

// Starts from 0, so it gives the CRC-64 of an object that consists of exactly these bytes; the
// tests compare it with values built up over several writes.
std::uint64_t append_crc(std::string_view data) {
  return platform::crc64(0, data);
}

// A local file that lives as long as the object.
class AppendTempFile {
 public:
  // The process id keeps test processes that run side by side apart, and the counter keeps files
  // within one process apart, so two live objects never share a path.
  explicit AppendTempFile(std::string_view content) {
    static int counter = 0;
    path_ =
        std::filesystem::temp_directory_path() /
        ("object_append_ops_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are on disk before path() is handed to an upload.
    std::ofstream(path_, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ~AppendTempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Leaves the offset, the content length and the previous CRC-64 at their defaults. Tests of the
// hierarchical road set them as needed, because the offset and the length decide which requests
// are sent.
AppendObjectFromBufferInput append_buffer_input(std::string bucket, std::string key,
                                                std::string_view data) {
  AppendObjectFromBufferInput input(std::move(bucket), std::move(key));
  input.set_content_with_bytes_list({platform::Bytes::copy_from(data)});
  return input;
}

class AppendOpsTest : public ObjectOpsTest {};

// Two writes make one object, the first from a buffer and the second from a file. The output of
// the first feeds the second: offset 6 after "hello ", then 6 + 5 = 11 after "world".
TEST_F(AppendOpsTest, FlatBucketAppendsAndCarriesTheCrc) {
  auto client = make_client();
  AppendObjectFromBufferInput first = append_buffer_input("flat", "log.txt", "hello ");
  Result<AppendObjectOutput> one = run(append_object_from_buffer(*client, first));
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(one->next_append_offset, 6);
  EXPECT_EQ(one->hash_crc64ecma, append_crc("hello "));

  // The next write starts where the first ended and continues its CRC-64.
  AppendTempFile file("world");
  AppendObjectFromFileInput second("flat", "log.txt");
  second.offset = one->next_append_offset;
  // The service reports the CRC-64 of the whole object, so the client can only check the second
  // answer if it continues from the value of the first write.
  second.pre_hash_crc64ecma = one->hash_crc64ecma;
  second.file_path = file.path();
  Result<AppendObjectOutput> two = run(append_object_from_file(*client, second));
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(two->next_append_offset, 11);
  EXPECT_EQ(two->hash_crc64ecma, append_crc("hello world"));
  EXPECT_EQ(emulator_->get_object("flat", "log.txt"), "hello world");

  // One lookup of the type, then appends only, whatever the offset.
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "AppendObject", "AppendObject"}));
  std::vector<LoggedRequest> requests = logged_requests();
  EXPECT_EQ(requests[1].sorted_query(), (Pairs{{"append", ""}, {"offset", "0"}}));
  EXPECT_EQ(requests[2].sorted_query(), (Pairs{{"append", ""}, {"offset", "6"}}));
  // No length was set on the input; 5 is the size of the file.
  EXPECT_EQ(requests[2].header("Content-Length"), "5");
}

// A wrong previous CRC-64 makes the check fail although the service has stored the bytes. Sending
// the append again could not mend that, so exactly one request is expected.
TEST_F(AppendOpsTest, FlatBucketCrcMismatchIsNotRetried) {
  auto client = make_client();
  ASSERT_TRUE(run(append_object_from_buffer(*client, append_buffer_input("flat", "k", "abc"))));
  // Drops the first append and its HeadBucket from the log. The client has learned the bucket's
  // type by then, so the second write shows up as a single request.
  ASSERT_TRUE(clear_log());
  AppendObjectFromBufferInput next = append_buffer_input("flat", "k", "def");
  next.offset = 3;
  next.pre_hash_crc64ecma = 12345;  // not the object's
  Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, next));
  ASSERT_FALSE(output.has_value());
  // The value the client arrives at: its wrong start of 12345 combined with the CRC-64 of the 3
  // bytes sent. The service's side of the message is the checksum of the real object, "abcdef".
  const std::uint64_t sent = platform::crc64_combine(12345, append_crc("def"), 3);
  EXPECT_EQ(output.error().message(), "expect crc64 " + std::to_string(append_crc("abcdef")) +
                                          ", actual crc64 " + std::to_string(sent));
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"AppendObject"}));
}

// An append is not idempotent: if the first try was applied, a repeat would meet an object that
// has already grown. So 503 and 429 are retried, while 500, 502 and 408 leave the outcome open and
// end the write.
TEST_F(AppendOpsTest, AppendsAreRetriedOnlyWhenTheServiceRefusedThem) {
  struct Case {
    std::string name;
    std::string fault;
    int requests;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"503 then done", R"({"operation": "AppendObject", "status": 503})", 2, true},
      {"429 then done", R"({"operation": "AppendObject", "status": 429})", 2, true},
      {"500 ends it", R"({"operation": "AppendObject", "status": 500})", 1, false},
      {"502 ends it", R"({"operation": "AppendObject", "status": 502})", 1, false},
      {"408 ends it", R"({"operation": "AppendObject", "status": 408})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an emptied emulator and a new client, so neither stored objects nor a
    // remembered bucket type carry over and HeadBucket is expected every time.
    ASSERT_TRUE(emulator_->reset());
    // An injected fault answers one matching request and is then used up, which is why the second
    // append of a "then done" row succeeds.
    ASSERT_TRUE(emulator_->inject(c.fault));
    auto client = make_client();
    Result<AppendObjectOutput> output =
        run(append_object_from_buffer(*client, append_buffer_input("flat", "k", "payload")));
    EXPECT_EQ(output.has_value(), c.succeeds);
    std::vector<LoggedRequest> requests = logged_requests();
    // For the 503 row this is 1 + 2 = 3 requests: the lookup, the refused append and its repeat.
    // It is an ASSERT because requests.back() is used below.
    ASSERT_EQ(static_cast<int>(requests.size()), 1 + c.requests);  // HeadBucket first
    if (c.succeeds) {
      // The retry sends the whole body again and says it is one.
      EXPECT_EQ(requests.back().header("x-sdk-retry-count"), "attempt=1; max=3");
      EXPECT_EQ(requests.back().header("Content-Length"), "7");
      EXPECT_EQ(emulator_->get_object("flat", "k"), "payload");
    }
  }
}

// A write whose answer was lost may have been applied: it is not sent again.
TEST_F(AppendOpsTest, TransportFailureIsNotRetried) {
  // This test needs a client of its own because it sets the request timeout, which the emulator's
  // delayed answer has to outlast.
  YorvClientBuilder builder;
  builder.ak(std::string(kAccessKey))
      .sk(std::string(kSecretKey))
      .region("test-region-1")
      .endpoint(emulator_->endpoint())
      .runtime(runtime_);
  builder.config().dns_cache_async_refresh = false;
  builder.config().request_timeout = 300;
  auto client = std::move(builder).build();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(emulator_->inject(R"({"operation": "AppendObject", "head_delay": 3})"));
  Result<AppendObjectOutput> output =
      run(append_object_from_buffer(**client, append_buffer_input("flat", "k", "abc")));
  ASSERT_FALSE(output.has_value());
  // The transport failure is kept as the source of the outer error; the pointer is checked first
  // because the next line dereferences it.
  ASSERT_NE(output.error().source(), nullptr);
  EXPECT_TRUE(output.error().source()->is_transport());
  // The append stands in the log once, so the request did reach the service. That is the case in
  // which a repeat could write the bytes twice.
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket", "AppendObject"}));
}

// On a hierarchical bucket the write becomes a put or a modify. An offset of 0 with a known length
// asks for the object's state first: a missing object is created, an empty one is modified under
// the tag the head found. An offset past 0 or an unknown length goes straight to the modify.
TEST_F(AppendOpsTest, HierarchicalBucketRoads) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // the object before the write
    std::int64_t offset;
    std::int64_t content_length;
    std::vector<std::string> operations;  // after the bucket-type lookup
    Pairs write_query;                    // of the last request
    bool guarded;                         // the write carries the entity tag the head found
  };
  const std::vector<Case> cases = {
      {"missing object at 0: created", std::nullopt, 0, 4, {"HeadObject", "PutObject"}, {}, false},
      {"empty object at 0: modified under its tag",
       "",
       0,
       4,
       {"HeadObject", "ModifyObject"},
       {{"modify", ""}, {"offset", "0"}},
       true},
      {"length unknown: no head",
       "",
       0,
       -1,
       {"ModifyObject"},
       {{"modify", ""}, {"offset", "0"}},
       false},
      {"past the start: no head",
       "0123",
       4,
       4,
       {"ModifyObject"},
       {{"modify", ""}, {"offset", "4"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    auto client = make_client();
    ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
    std::string etag;
    const std::string before = c.existing.value_or("");
    if (c.existing) {
      // Stored through the admin call because its answer carries the entity tag, which the guarded
      // row compares with the one sent.
      yorv_test::AdminResponse stored =
          emulator_->admin("PUT", "objects/tree/f", before, "application/octet-stream");
      ASSERT_EQ(stored.status, 200);
      auto answer = platform::json::parse_strict(stored.body);
      ASSERT_TRUE(answer.has_value());
      etag = std::string(answer->as_object().at("etag").as_string());
    }
    // Setting up the bucket and the object leaves requests in the log; clearing it here lets the
    // lists below name only what the append itself sends.
    ASSERT_TRUE(clear_log());
    AppendObjectFromBufferInput input = append_buffer_input("tree", "f", "data");
    input.offset = c.offset;
    // In the third row -1 stands for an unknown length, although the buffers hold 4 bytes: the
    // road is chosen by this field, not by the content.
    input.content_length = c.content_length;
    // A write past the start has to continue the CRC-64 of the bytes already there. For a missing
    // or empty object that is 0, the value append_crc starts from.
    input.pre_hash_crc64ecma = before.empty() ? 0 : append_crc(before);
    Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, input));
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    // The 4 is the length of "data": 0 + 4 = 4 for a new or empty object, 4 + 4 = 8 after "0123".
    EXPECT_EQ(output->next_append_offset, static_cast<std::int64_t>(before.size() + 4));
    EXPECT_EQ(output->hash_crc64ecma, append_crc(before + "data"));
    EXPECT_EQ(emulator_->get_object("tree", "f"), before + "data");

    // The type lookup comes first in every row, so the table leaves it out and it is put in front
    // here.
    std::vector<std::string> expected = {"HeadBucket"};
    expected.insert(expected.end(), c.operations.begin(), c.operations.end());
    EXPECT_EQ(logged_operations(), expected);
    const LoggedRequest write = logged_requests().back();
    EXPECT_EQ(write.sorted_query(), c.write_query);
    if (c.guarded) {
      EXPECT_EQ(write.header("x-yorv-if-match"), etag);
    } else {
      // Without a head there is no tag to send, so these writes go out unguarded.
      EXPECT_FALSE(write.header("x-yorv-if-match").has_value());
    }
    // A modify never gets a content type guessed from the key.
    if (write.operation == "ModifyObject") {
      EXPECT_FALSE(write.header("Content-Type"));
    }
  }
}

// These writes stop after the head: nothing is put or modified, and the object stays as it was.
// The first and last rows are refused by the client from what the head reported; the middle one
// passes on the service's own error.
TEST_F(AppendOpsTest, HierarchicalBucketRefusals) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::int64_t offset;
    std::int64_t content_length;
    std::string head_fault;  // empty: none
    std::vector<std::string> operations;
    std::string message;
    std::int64_t status;  // 0: a client error
  };
  // In the first row the object has 5 bytes, so the one offset that fits is 5 and a write at 0 is
  // refused. The second row's 404 has a different error code from the one that stands for a
  // missing object in the test further down, so status 404 alone does not lead to a create.
  const std::vector<Case> cases = {
      {"object already holds data",
       "12345",
       0,
       4,
       "",
       {"HeadObject"},
       "invalid offset,  expected 5, actual 0",
       0},
      {"head fails otherwise",
       std::nullopt,
       0,
       4,
       R"({"operation": "HeadObject", "status": 404, "ec": "0017-00000099"})",
       {"HeadObject"},
       "",
       404},
      {"negative offset into an empty object",
       "",
       -1,
       0,
       "",
       {"HeadObject"},
       "invalid offset for modify object",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    auto client = make_client();
    ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
    if (c.existing) {
      ASSERT_TRUE(emulator_->put_object("tree", "f", *c.existing));
    }
    ASSERT_TRUE(clear_log());
    if (!c.head_fault.empty()) {
      // Injected after the log is cleared and just before the append, so the append's own head is
      // the request that meets the fault.
      ASSERT_TRUE(emulator_->inject(c.head_fault));
    }
    AppendObjectFromBufferInput input = append_buffer_input("tree", "f", "data");
    input.offset = c.offset;
    input.content_length = c.content_length;
    Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, input));
    ASSERT_FALSE(output.has_value());
    // Status 0 marks a refusal made by the client, where the message is fixed. For a server error
    // the status is compared and the message is not.
    if (c.status == 0) {
      EXPECT_EQ(output.error().message(), c.message);
      EXPECT_TRUE(output.error().is_client_error());
    } else {
      ASSERT_TRUE(output.error().is_server_error());
      EXPECT_EQ(output.error().server()->status_code, c.status);
    }
    std::vector<std::string> expected = {"HeadBucket"};
    expected.insert(expected.end(), c.operations.begin(), c.operations.end());
    EXPECT_EQ(logged_operations(), expected);
    // For the row without an object both sides are nullopt, which shows that the failed head did
    // not lead to a create.
    EXPECT_EQ(emulator_->get_object("tree", "f"), c.existing);
  }
}

// Another writer creates the object between the head that found it missing
// and the put that would create it. The head is answered as it was before
// that writer came; the put must not replace the other writer's object:
// the write goes on as one into the object that is there.
TEST_F(AppendOpsTest, CreateNeverReplacesAnObjectMadeAfterTheHead) {
  // A put that finds an object in the way is answered by a second head, and that head decides as
  // it would have at the start: an object with 6 bytes refuses offset 0, an empty one is modified
  // under its tag.
  struct Case {
    std::string name;
    std::string theirs;  // what the other writer stored
    std::vector<std::string> operations;
    std::string message;  // empty: the write succeeds
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"their object holds data: refused as at an offset past 0",
       "theirs",
       {"HeadObject", "PutObject", "HeadObject"},
       "invalid offset,  expected 6, actual 0",
       "theirs"},
      {"their object is empty: the bytes go in under its tag",
       "",
       {"HeadObject", "PutObject", "HeadObject", "ModifyObject"},
       "",
       "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    auto client = make_client();
    ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
    // The other writer's object is stored before the append begins. The race is acted out by the
    // faked head below, so the test does not depend on timing.
    yorv_test::AdminResponse stored =
        emulator_->admin("PUT", "objects/tree/f", c.theirs, "application/octet-stream");
    ASSERT_EQ(stored.status, 200);
    auto answer = platform::json::parse_strict(stored.body);
    ASSERT_TRUE(answer.has_value());
    const std::string etag(answer->as_object().at("etag").as_string());
    ASSERT_TRUE(clear_log());
    // Only the first head gets this 404. The second one reaches the stored object and reports its
    // real size and tag.
    ASSERT_TRUE(emulator_->inject(
        R"({"operation": "HeadObject", "status": 404, "ec": "0017-00000003"})"));

    AppendObjectFromBufferInput input = append_buffer_input("tree", "f", "data");
    // The length has to be known, or the write would skip the head and go straight to a modify.
    input.content_length = 4;
    Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, input));
    // Checked for both rows before the branch, since what is stored matters whether or not the
    // write succeeded.
    EXPECT_EQ(emulator_->get_object("tree", "f"), c.stored);
    if (c.message.empty()) {
      ASSERT_TRUE(output.has_value()) << output.error().to_string();
      EXPECT_EQ(output->next_append_offset, 4);
      EXPECT_EQ(output->hash_crc64ecma, append_crc("data"));
    } else {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error(), YorvError::client_error(c.message));
    }

    std::vector<std::string> expected = {"HeadBucket"};
    expected.insert(expected.end(), c.operations.begin(), c.operations.end());
    EXPECT_EQ(logged_operations(), expected);
    std::vector<LoggedRequest> requests = logged_requests();
    // Guards the index below: 0 is HeadBucket, 1 the head and 2 the put.
    ASSERT_GE(requests.size(), 3U);
    // This header makes the put a create-only one: the service refuses it when the object exists
    // instead of replacing the object.
    EXPECT_EQ(requests[2].header("x-yorv-forbid-overwrite"), "true");
    if (requests.back().operation == "ModifyObject") {
      // The tag is that of the other writer's empty object, so a further change between the second
      // head and the modify would be refused as well.
      EXPECT_EQ(requests.back().header("x-yorv-if-match"), etag);
    }
  }
}

// A create-only put whose answer is lost is not sent again: a repeat would
// be refused by its own bytes. The caller looks at the object.
TEST_F(AppendOpsTest, CreateWithALostAnswerIsNotRepeated) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  ASSERT_TRUE(clear_log());
  // The put is applied and only its answer is dropped, as the stored "data" at the end of the test
  // shows.
  ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "drop_answer": true})"));
  AppendObjectFromBufferInput input = append_buffer_input("tree", "f", "data");
  // Together with the default offset of 0, a known length leads to the head and, as the object is
  // missing, to the create.
  input.content_length = 4;
  Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, input));
  ASSERT_FALSE(output.has_value());
  ASSERT_NE(output.error().source(), nullptr);
  EXPECT_TRUE(output.error().source()->is_transport());
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "HeadObject", "PutObject"}));
  // The caller gets an error although the bytes are stored, so a failed create does not prove that
  // nothing was written.
  EXPECT_EQ(emulator_->get_object("tree", "f"), "data");
}

// The counterpart of the refusal above: the same offset of -1 is an error for an existing empty
// object, but a missing object is created without regard to it.
TEST_F(AppendOpsTest, NegativeOffsetCreatesAMissingObject) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  AppendObjectFromBufferInput input = append_buffer_input("tree", "f", "");
  input.offset = -1;
  input.content_length = 0;
  Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // The next offset follows from the 0 bytes written, not from the -1 passed in.
  EXPECT_EQ(output->next_append_offset, 0);
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "HeadObject", "PutObject"}));
  EXPECT_EQ(emulator_->get_object("tree", "f"), "");
}

// Runs the create and the modify with files as the source and carries the offset and the CRC-64
// from one to the other, 6 and then 6 + 6 = 12.
TEST_F(AppendOpsTest, FileRoadsOnAHierarchicalBucket) {
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  AppendTempFile first("first ");
  AppendObjectFromFileInput create("tree", "dir/f.txt");
  // The length is given by hand so that the write at offset 0 takes the head and create road; with
  // an unknown length it would be sent as a modify.
  create.content_length = 6;
  create.file_path = first.path();
  Result<AppendObjectOutput> created = run(append_object_from_file(*client, create));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->next_append_offset, 6);
  EXPECT_EQ(created->hash_crc64ecma, append_crc("first "));

  AppendTempFile second("second");
  AppendObjectFromFileInput modify("tree", "dir/f.txt");
  // Offset 6 is past the start, so the modify needs no head and the log shows just one for both
  // writes.
  modify.offset = created->next_append_offset;
  modify.pre_hash_crc64ecma = created->hash_crc64ecma;
  modify.file_path = second.path();
  Result<AppendObjectOutput> modified = run(append_object_from_file(*client, modify));
  ASSERT_TRUE(modified.has_value()) << modified.error().to_string();
  EXPECT_EQ(modified->next_append_offset, 12);
  EXPECT_EQ(modified->hash_crc64ecma, append_crc("first second"));
  EXPECT_EQ(emulator_->get_object("tree", "dir/f.txt"), "first second");
  EXPECT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "HeadObject", "PutObject", "ModifyObject"}));
  // The modify was given no content length; 6 is the size of the second file.
  EXPECT_EQ(logged_requests().back().header("Content-Length"), "6");
}

// A modify follows the same rule as a flat append: 503 means the write was refused and may be
// repeated, while 500 leaves open whether it was applied.
TEST_F(AppendOpsTest, ModifyIsRetriedOnlyWhenRefused) {
  struct Case {
    std::string name;
    std::string fault;
    int modifies;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"503 then done", R"({"operation": "ModifyObject", "status": 503})", 2, true},
      {"500 ends it", R"({"operation": "ModifyObject", "status": 500})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emulator_->reset());
    auto client = make_client();
    ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
    ASSERT_TRUE(emulator_->put_object("tree", "f", "ab"));
    ASSERT_TRUE(clear_log());
    ASSERT_TRUE(emulator_->inject(c.fault));
    AppendObjectFromBufferInput input = append_buffer_input("tree", "f", "cd");
    input.offset = 2;
    // The modified object's checksum covers "abcd", so the retry that succeeds can pass the check
    // only with the CRC-64 of "ab" as its start.
    input.pre_hash_crc64ecma = append_crc("ab");
    Result<AppendObjectOutput> output = run(append_object_from_buffer(*client, input));
    EXPECT_EQ(output.has_value(), c.succeeds) << (output ? "" : output.error().to_string());
    std::vector<std::string> expected = {"HeadBucket"};
    // Inserts the same name as many times as modifies are expected: two for the 503 row, one for
    // the 500 row. There is no HeadObject, as offset 2 is past the start.
    expected.insert(expected.end(), static_cast<std::size_t>(c.modifies), "ModifyObject");
    EXPECT_EQ(logged_operations(), expected);
  }
}

// The caller's conditions reach the service on every road that can carry
// them; where a road cannot, the write is refused rather than sent
// without them.
TEST_F(AppendOpsTest, CallerConditionsOnTheHierarchicalRoad) {
  // One client serves all four steps, and "new", created in the first, is the object that the last
  // two try to change. The order of the steps therefore matters.
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));

  // Create road: both conditions go with the put.
  AppendObjectFromBufferInput create = append_buffer_input("tree", "new", "x");
  create.content_length = 1;
  create.if_none_match = "*";
  // The condition "*" holds because the object does not exist yet, so this create succeeds.
  ASSERT_TRUE(run(append_object_from_buffer(*client, create)).has_value());
  LoggedRequest put = logged_requests().back();
  EXPECT_EQ(put.operation, "PutObject");
  EXPECT_EQ(put.header("If-None-Match"), "*");

  ASSERT_TRUE(clear_log());
  AppendObjectFromBufferInput guarded = append_buffer_input("tree", "other", "x");
  guarded.content_length = 1;
  guarded.if_match = "\"no-such-tag\"";
  Result<AppendObjectOutput> refused = run(append_object_from_buffer(*client, guarded));
  ASSERT_FALSE(refused.has_value());
  // The put has to carry the condition although the head has already found no object. Dropping it
  // would create an object the caller wanted written only over a known version.
  EXPECT_EQ(logged_requests().back().header("x-yorv-if-match"), "\"no-such-tag\"");
  EXPECT_EQ(emulator_->get_object("tree", "other"), std::nullopt);

  // Modify road: the caller's if_match is sent in place of the head's tag.
  ASSERT_TRUE(clear_log());
  AppendObjectFromBufferInput modify = append_buffer_input("tree", "new", "y");
  // Offset 1 is the end of "x", so the modify would fit. The stale tag is thus the one reason for
  // the 412 below.
  modify.offset = 1;
  modify.if_match = "\"stale\"";
  Result<AppendObjectOutput> stale = run(append_object_from_buffer(*client, modify));
  ASSERT_FALSE(stale.has_value());
  ASSERT_TRUE(stale.error().is_server_error());
  EXPECT_EQ(stale.error().server()->status_code, 412);
  EXPECT_EQ(logged_requests().back().header("x-yorv-if-match"), "\"stale\"");
  EXPECT_EQ(emulator_->get_object("tree", "new"), "x");

  // A modify cannot carry If-None-Match: refused before any write.
  ASSERT_TRUE(clear_log());
  AppendObjectFromBufferInput none_match = append_buffer_input("tree", "new", "y");
  none_match.offset = 1;
  none_match.if_none_match = "*";
  Result<AppendObjectOutput> unsupported = run(append_object_from_buffer(*client, none_match));
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(),
            YorvError::client_error("if-none-match is not supported when modifying an object"));
  // Not even a HeadBucket is logged, because the client knows the bucket's type from the first
  // step.
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_EQ(emulator_->get_object("tree", "new"), "x");
}

// The caller's extra headers go with its own request only; the requests
// made on its behalf carry its host and date alone.
TEST_F(AppendOpsTest, CallerExtrasReachOnlyTheCallersRequest) {
  // The same file is appended to one bucket of each kind. Only the flat append counts as the
  // caller's own request; the lookups and the modify are made on its behalf and must not carry the
  // extra header.
  auto client = make_client();
  ASSERT_TRUE(create_hierarchical_bucket(*client, "tree"));
  ASSERT_TRUE(emulator_->put_object("tree", "f", "ab"));
  ASSERT_TRUE(clear_log());
  AppendTempFile file("cd");
  for (std::string bucket : {"flat", "tree"}) {
    AppendObjectFromFileInput input(bucket, "f");
    input.file_path = file.path();
    input.generic_input.request_header = StringMap{{"x-yorv-meta-extra", "1"}};
    // The object in "tree" already holds "ab", so this write starts at 2 and continues its CRC-64.
    // In "flat" the object does not exist and the defaults fit.
    if (bucket == "tree") {
      input.offset = 2;
      input.pre_hash_crc64ecma = append_crc("ab");
    }
    Result<AppendObjectOutput> output = run(append_object_from_file(*client, input));
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
  }
  std::vector<LoggedRequest> requests = logged_requests();
  // An ASSERT, since the checks below pick the requests by position. The lookup shows twice
  // because a bucket's type is remembered per bucket.
  ASSERT_EQ(logged_operations(),
            (std::vector<std::string>{"HeadBucket", "AppendObject", "HeadBucket", "ModifyObject"}));
  EXPECT_FALSE(requests[0].header("x-yorv-meta-extra").has_value());
  EXPECT_EQ(requests[1].header("x-yorv-meta-extra"), "1");
  EXPECT_FALSE(requests[2].header("x-yorv-meta-extra").has_value());
  // The hierarchical write succeeds without the caller's header: the extra is left out, not
  // refused.
  EXPECT_FALSE(requests[3].header("x-yorv-meta-extra").has_value());
}

// Without the bucket's type no road can be chosen, so the lookup's error becomes the result of the
// append. The 403 is not retried either: the log holds a single HeadBucket.
TEST_F(AppendOpsTest, LookupFailureSendsNoObjectRequest) {
  auto client = make_client();
  ASSERT_TRUE(emulator_->inject(R"({"operation": "HeadBucket", "status": 403})"));
  Result<AppendObjectOutput> output =
      run(append_object_from_buffer(*client, append_buffer_input("flat", "k", "x")));
  ASSERT_FALSE(output.has_value());
  ASSERT_TRUE(output.error().is_server_error());
  EXPECT_EQ(output.error().server()->status_code, 403);
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket"}));
}

}  // namespace
}  // namespace yorv_sdk
