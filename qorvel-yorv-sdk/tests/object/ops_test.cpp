/*
 * Runs the object operations through the client against an emulator shared by the suite: uploads,
 * appends, reads, copies, metadata and listings. The fixture's put and get cover the plain round
 * trip, and get drains the body through read_body because a read can still fail after its head has
 * arrived. Tests look at the emulator directly to see what was stored or asked, and inject faults
 * to force bad answers. Sleeps recorded by the client's runtime show whether a call was retried.
 * SetUp resets the emulator and makes a new client, so both records start fresh for a test.
 */
#include "qorvel_yorv_sdk/object/ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/codec/crc.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "platform/log/test_capture.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::run;

platform::Bytes bytes(std::string_view text) { return platform::Bytes::copy_from(text); }

// Reads chunks until an empty one marks the end. An error at any point drops the bytes gathered so
// far and returns its message, so a partial body is not mistaken for a whole one. The output is
// taken by reference and must outlive the coroutine.
asio::awaitable<std::expected<std::string, std::string>> read_body(GetObjectOutput& output) {
  std::string out;
  for (;;) {
    ChunkResult chunk = co_await output.next();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    // Two layers are tested: the result itself says whether the read failed, and the optional
    // inside says whether there was more data.
    if (!*chunk) co_return out;
    out.append((*chunk)->view());
  }
}

class ObjectOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(1, false); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->create_bucket("bkt"));
    made_ = testing::make_client(*emulator_, "bkt");
    ASSERT_TRUE(made_.client);
  }
  const YorvClientImpl& client() const { return *made_.client; }
  // Sets just the key and content, so the length and the other fields keep their defaults.
  Result<PutObjectOutput> put(std::string key, std::string_view data) {
    PutObjectFromBufferInput input;
    input.key = std::move(key);
    input.content = bytes(data);
    return run(put_object_from_buffer(client(), input));
  }
  // Errors from the request and from reading the body both come back as text, so a test can
  // compare the outcome with the expected string directly. An empty range reads the whole object.
  std::expected<std::string, std::string> get(std::string key, std::string range = "") {
    GetObjectInput input;
    input.key = std::move(key);
    input.range = std::move(range);
    auto output = run(get_object(client(), input));
    if (!output) return std::unexpected(output.error().to_string());
    return run(read_body(*output));
  }

  static yorv_test::InhouseEmulator* emulator_;
  testing::TestClient made_;
};

// Shared by the tests of this suite, so state left in it by one test is visible to the next until
// SetUp resets it.
yorv_test::InhouseEmulator* ObjectOpsTest::emulator_ = nullptr;

TEST_F(ObjectOpsTest, KeysReachExactlyTheObjectTheyName) {
  // These keys would change if a URL layer resolved dots, merged slashes, split off a query or
  // fragment, or decoded a percent sequence. The bytes C3 A9 are a non-ASCII letter in UTF-8.
  for (std::string key : {"../other/x", "a?b", "a#b", "%41", "a b/c~\xC3\xA9", "dir//x", "./y"}) {
    // The data contains the key, so an object stored under or read from the wrong key shows up as
    // a mismatch.
    const std::string data = "data of " + key;
    auto stored = put(key, data);
    ASSERT_TRUE(stored) << key << ": " << stored.error().to_string();
    EXPECT_EQ(stored->hash_crc64ecma, platform::crc64(0, data)) << key;
    // Looking in the emulator's own store comes before reading back through the client. A key
    // mangled the same way on upload and download would pass the second check but not this one.
    EXPECT_EQ(emulator_->process().get_object("bkt", key), data) << key;
    EXPECT_EQ(get(key), data) << key;
  }
  EXPECT_EQ(emulator_->process().get_object("bkt", "A"), std::nullopt) << "%41 is not A";
}

TEST_F(ObjectOpsTest, StreamAndFileUploads) {
  PutObjectInput stream;
  stream.key = "streamed";
  stream.content_length = 5;
  stream.content->stream = InternalReader::of_buffer(bytes("hello"));
  ASSERT_TRUE(run(put_object(client(), stream)));
  EXPECT_EQ(get("streamed"), "hello");
  // The first put drained the stream, and it cannot be rewound. Sending the same input again
  // therefore fails instead of storing an empty object.
  auto again = run(put_object(client(), stream));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "body already consumed");

  char name[] = "/tmp/qorvel_put_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << std::string(30000, 'f');
  PutObjectFromFileInput file;
  file.key = "filed";
  file.file_path = name;
  ASSERT_TRUE(run(put_object_from_file(client(), file)));
  EXPECT_EQ(get("filed")->size(), 30000u);
  // The file holds 30000 bytes, but a declared length of 10 sends just the first 10 of them.
  file.content_length = 10;
  ASSERT_TRUE(run(put_object_from_file(client(), file))) << "a caller's length sends that many bytes";
  EXPECT_EQ(get("filed"), std::string(10, 'f'));
  // A length beyond the end of the file fails once the 30000 bytes run out, so the object is not
  // stored as if it were complete.
  file.content_length = 40000;
  auto longer = run(put_object_from_file(client(), file));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "Request failed: premature end, expected 40000, actual 30000");
  std::filesystem::remove(name);

  // The declared length is put back to -1 so that the empty path is what gets refused.
  file.content_length = -1;
  file.file_path.clear();
  auto empty_path = run(put_object_from_file(client(), file));
  ASSERT_FALSE(empty_path);
  EXPECT_EQ(empty_path.error().message(), "empty file path");

  file.file_path = "/tmp/qorvel-no-such-file";
  auto missing = run(put_object_from_file(client(), file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open file error");
  // The count covers the whole test, since the runtime belongs to the fixture. The three sleeps
  // come from the file that cannot be opened; the consumed stream, the short file and the empty
  // path add none.
  EXPECT_EQ(made_.runtime->sleeps().size(), 3u) << "an I/O cause is retried up to the limit";
}

TEST_F(ObjectOpsTest, BuffersHeldToTheirDeclaredLength) {
  PutObjectFromBufferInput input;
  input.key = "k";
  input.content = bytes("hello");
  // The content has 5 bytes, so 3 tests a body that is too long and 9, below, one that is too
  // short.
  input.content_length = 3;
  auto longer = run(put_object_from_buffer(client(), input));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "Request failed: body longer than its declared length 3");
  input.content_length = 9;
  auto shorter = run(put_object_from_buffer(client(), input));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "Request failed: premature end, expected 9, actual 5");
  // The declared length of 9 stays in place while the body is removed.
  input.content.reset();
  auto none = run(put_object_from_buffer(client(), input));
  ASSERT_FALSE(none) << "a declared length and no body";
  EXPECT_FALSE(emulator_->process().get_object("bkt", "k")) << "nothing was stored";
  EXPECT_TRUE(made_.runtime->sleeps().empty()) << "never repeated";
}

TEST_F(ObjectOpsTest, ChecksumsOfUploadsAndAppends) {
  // The fault replaces the checksum header in the answer with 1. The client compares it with the
  // checksum of the bytes it sent and fails the put, although the service answered with success.
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "PutObject", "set_headers": {"x-yorv-hash-crc64ecma": "1"}})"));
  auto mismatch = put("k", "hello");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "expect crc64 1, actual crc64 " + std::to_string(platform::crc64(0, std::string_view("hello"))));

  AppendObjectFromBufferInput append;
  append.key = "log";
  append.content = bytes("abc");
  auto first = run(append_object_from_buffer(client(), append));
  ASSERT_TRUE(first) << first.error().to_string();
  // No offset was set, so the first append starts at 0 and the next one belongs at 3, the length
  // of "abc".
  EXPECT_EQ(first->next_append_offset, 3);
  append.offset = 3;
  append.content = bytes("def");
  // The CRC-64 before the append is not known: nothing to hold the
  // service's whole-object value against once it accepted the bytes.
  auto unknown = run(append_object_from_buffer(client(), append));
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  // The returned value covers the whole object "abcdef" and not just the appended "def".
  EXPECT_EQ(unknown->hash_crc64ecma, platform::crc64(0, std::string_view("abcdef")));
  append.offset = 6;
  // With the checksum of the first 6 bytes known, the client can extend it over "g" and compare
  // the result with the service's value for all 7 bytes.
  append.pre_hash_crc64ecma = unknown->hash_crc64ecma;
  append.content = bytes("g");
  auto known = run(append_object_from_buffer(client(), append));
  ASSERT_TRUE(known) << known.error().to_string();
  EXPECT_EQ(get("log"), "abcdefg");
  // The offset is right, at 3 + 3 + 1 = 7, so the wrong starting checksum is the sole cause of the
  // failure.
  append.offset = 7;
  append.pre_hash_crc64ecma = 12345;  // wrong
  append.content = bytes("h");
  auto wrong = run(append_object_from_buffer(client(), append));
  ASSERT_FALSE(wrong) << "a known CRC-64 that does not match fails";
  EXPECT_TRUE(wrong.error().message().starts_with("expect crc64 "));
  append.offset = -1;
  EXPECT_EQ(run(append_object_from_buffer(client(), append)).error().message(),
            "invalid offset for append object");
}

TEST_F(ObjectOpsTest, ChecksumsOffAcceptTheServiceValue) {
  // A separate client is needed because the fixture's client keeps checksums on.
  ConfigHolder config = testing::endpoint_config(*emulator_);
  config.enable_crc = false;
  auto unchecked = testing::make_client(*emulator_, "bkt", config);
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "PutObject", "set_headers": {"x-yorv-hash-crc64ecma": "1"}})"));
  PutObjectFromBufferInput input;
  input.key = "k";
  input.content = bytes("hello");
  auto stored = run(put_object_from_buffer(*unchecked.client, input));
  ASSERT_TRUE(stored);
  // The false value 1 is handed to the caller as the service sent it, where the same fault fails
  // the put when checksums are on.
  EXPECT_EQ(stored->hash_crc64ecma, 1u);
}

TEST_F(ObjectOpsTest, ReadsHeadsAndRanges) {
  ASSERT_TRUE(put("k", "0123456789"));
  // Both ends of a range are included, so 2-4 gives three bytes.
  EXPECT_EQ(get("k", "bytes=2-4"), "234");
  GetObjectInput ranged;
  ranged.key = "k";
  ranged.range_start = 8;
  // The end lies far past the 10-byte object. The service cuts it at the last byte, so 8 to 100
  // yields "89", still with status 206.
  ranged.range_end = 100;
  auto output = run(get_object(client(), ranged));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->request_info.status_code, 206);
  EXPECT_EQ(run(read_body(*output)), "89");

  HeadObjectInput head;
  head.key = "k";
  auto headed = run(head_object(client(), head));
  ASSERT_TRUE(headed);
  EXPECT_EQ(headed->content_length, 10);
  EXPECT_TRUE(headed->last_modified);
  EXPECT_EQ(headed->request_info.header.at("x-yorv-hash-crc64ecma"),
            std::to_string(platform::crc64(0, std::string_view("0123456789"))));

  head.key = "missing";
  auto missing = run(head_object(client(), head));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().server(), nullptr);
  EXPECT_EQ(missing.error().server()->status_code, 404);
  // With no error document to parse, the message is built from the status code alone.
  EXPECT_EQ(missing.error().server()->message, "unexpected status code: 404") << "a HEAD has no body";
  EXPECT_TRUE(made_.runtime->sleeps().empty()) << "404 is not retried";
}

TEST_F(ObjectOpsTest, ShortBodiesFailTheRead) {
  ASSERT_TRUE(put("k", std::string(100000, 'x')));
  // The answer is cut after 1000 of its 100000 bytes. The call itself succeeds because the head is
  // intact, so a caller learns of the loss only by reading the body to its end.
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "GetObject", "body_cut_after": 1000})"));
  GetObjectInput input;
  input.key = "k";
  auto output = run(get_object(client(), input));
  ASSERT_TRUE(output) << "the head arrived whole";
  EXPECT_FALSE(run(read_body(*output))) << "a body cut short is not a shorter object";
}

TEST_F(ObjectOpsTest, ServerErrorsCarryTheServiceFields) {
  GetObjectInput input;
  input.key = "missing";
  auto missing = run(get_object(client(), input));
  ASSERT_FALSE(missing);
  const YorvServerError* error = missing.error().server();
  ASSERT_NE(error, nullptr);
  // The code, ec and message come from the service's error answer, unlike the HEAD case above,
  // where the message has to be made from the status.
  EXPECT_EQ(error->code, "404");
  EXPECT_EQ(error->ec, "0017-00000003");
  EXPECT_EQ(error->message, "The specified key does not exist.");
  EXPECT_EQ(error->host_id, emulator_->face_address());
  // The request id changes from call to call, so it is compared with the response header and not
  // with a fixed text.
  EXPECT_EQ(error->request_id, error->header.at("x-yorv-request-id"));
  EXPECT_EQ(missing.error().to_string(),
            "status_code: 404, code: 404, request_id: " + error->request_id +
                ", ec: 0017-00000003, message: The specified key does not exist.");
}

TEST_F(ObjectOpsTest, CopyStatusMetadataAndDelete) {
  ASSERT_TRUE(put("src key", "copied"));
  CopyObjectInput copy;
  copy.key = "dst";
  // The space in the source key checks that the key survives being passed along as a copy source.
  copy.src_key = "src key";
  ASSERT_TRUE(run(copy_object(client(), copy)));
  EXPECT_EQ(get("dst"), "copied");
  copy.src_key = "absent";
  EXPECT_FALSE(run(copy_object(client(), copy)));

  GetFileStatusInput stat;
  stat.key = "dst";
  auto status = run(get_file_status(client(), stat));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->size, 6);
  // The file status gives its checksum as text, while the upload results hold a number, hence the
  // conversion.
  EXPECT_EQ(status->crc64, std::to_string(platform::crc64(0, std::string_view("copied"))));
  EXPECT_TRUE(status->last_modified);

  SetObjectMetaInput meta;
  meta.key = "dst";
  meta.content_type = "text/plain";
  // The name has capitals and a space, and the value is not ASCII. Reading it back gives "owner
  // name" with the value unchanged, so names come back in lower case.
  meta.meta = {{"Owner Name", "\xC3\xA9l\xC3\xA9na"}};
  ASSERT_TRUE(run(set_object_meta(client(), meta)));
  HeadObjectInput head;
  head.key = "dst";
  auto headed = run(head_object(client(), head));
  ASSERT_TRUE(headed);
  EXPECT_EQ(headed->content_type, "text/plain");
  // Compares the whole map, so an extra or missing metadata entry would fail as well.
  EXPECT_EQ(headed->meta, (UserMeta{{"owner name", "\xC3\xA9l\xC3\xA9na"}}));

  DeleteObjectInput del;
  del.key = "dst";
  ASSERT_TRUE(run(delete_object(client(), del)));
  EXPECT_FALSE(emulator_->process().get_object("bkt", "dst"));
}

TEST_F(ObjectOpsTest, ListingsGatherPages) {
  // Creates the 2500 objects on the emulator's side in one call, named p/0000 to p/2499, instead
  // of uploading them one at a time.
  ASSERT_EQ(emulator_->process()
                .admin("POST", "generate/bkt", R"({"prefix": "p/", "count": 2500, "size": 1})")
                .status,
            200);
  ListObjectsType2Input input;
  input.prefix = "p/";
  // The limit applies to the gathered result and not to a single page, so the call keeps asking
  // until it has 2500 objects.
  input.max_keys = 2500;
  auto gathered = run(list_objects_type2(client(), input));
  ASSERT_TRUE(gathered) << gathered.error().to_string();
  EXPECT_EQ(gathered->objects.size(), 2500u);
  EXPECT_EQ(gathered->key_count, 2500);
  EXPECT_FALSE(gathered->is_truncated);
  EXPECT_EQ(gathered->objects.front().key, "p/0000");
  EXPECT_EQ(gathered->objects.back().key, "p/2499");
  // Pages for 2500, then what is left: 1500, then 500.
  std::vector<std::string> asked;
  for (const auto& request : emulator_->inhouse_requests()) {
    if (request.operation == "ListObjectsType2") asked.push_back(*request.query_value("max-keys"));
  }
  // A page brings 1000 objects here, so the limit shrinks from 2500 to 2500 - 1000 = 1500 and then
  // to 500. Asking for 2500 each time could gather more than the caller wanted.
  EXPECT_EQ(asked, (std::vector<std::string>{"2500", "1500", "500"}));

  // Turns gathering off, so one request is made and its page is returned as it is. A max_keys of
  // -1 leaves the parameter out of the query, as the last check confirms.
  input.single_request = true;
  input.max_keys = -1;
  // With "/" as delimiter and no prefix, all 2500 keys fold into the single common prefix "p/".
  input.delimiter = "/";
  input.prefix = "";
  auto one = run(list_objects_type2(client(), input));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->common_prefix, (std::vector<std::string>{"p/"}));
  EXPECT_FALSE(emulator_->inhouse_requests().back().query_value("max-keys"));
}

// A truncated page that names no way on, or the token it was asked with,
// ends the gathering with the pages so far instead of asking again.
TEST_F(ObjectOpsTest, GatheringStopsAtAPageThatLeadsNowhere) {
  ASSERT_TRUE(put("a", "1"));
  ASSERT_TRUE(put("b", "2"));
  ListObjectsType2Input first;
  // One key per page with two objects stored makes the first page truncated, which yields a real
  // continuation token for the faults below.
  first.max_keys = 1;
  first.single_request = true;
  auto real = run(list_objects_type2(client(), first));
  ASSERT_TRUE(real) << real.error().to_string();
  ASSERT_TRUE(real->is_truncated);
  const std::string token = real->next_continuation_token;
  ASSERT_FALSE(token.empty());

  // A page of the one object "a" that goes on with `next`.
  auto page = [](std::string_view next) {
    return std::string(R"("json_set": {"payload": {"isTruncated": true, "keyCount": 1, )") +
           R"("nextContinuationToken": ")" + std::string(next) +
           R"(", "objects": [{"key": "a", "size": 1}]}})";
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> faults;
    // Counts both the requests expected and the objects gathered, since a faked page holds exactly
    // one object.
    std::size_t pages;
  };
  // In the second case, the first fault answers the opening request with the token, and the other
  // matches requests that carry this token and returns it again. That makes two pages before the
  // repeat is noticed. With times set to 3, a client that kept asking would meet the same page and
  // be caught by the request count.
  const Case cases[] = {
      {"no token", {R"({"operation": "ListObjectsType2", "times": 3, )" + page("") + "}"}, 1},
      {"the same token",
       {R"({"operation": "ListObjectsType2", )" + page(token) + "}",
        R"({"operation": "ListObjectsType2", "times": 3, "query_values": {"continuation-token": ")" +
            token + R"("}, )" + page(token) + "}"},
       2},
  };
  for (const Case& c : cases) {
    // The log already holds the listing that fetched the token, or the requests of the previous
    // case, and either would spoil the count.
    ASSERT_TRUE(emulator_->clear_inhouse_requests());
    for (const std::string& fault : c.faults) ASSERT_TRUE(emulator_->inject_inhouse(fault));
    ListObjectsType2Input input;
    // The limit is above the one or two objects gathered, so reaching it cannot be what ends the
    // loop.
    input.max_keys = 10;
    auto gathered = run(list_objects_type2(client(), input));
    ASSERT_TRUE(gathered) << c.name << ": " << gathered.error().to_string();
    // The result stays marked as truncated, so a caller can tell that the listing stopped early.
    EXPECT_TRUE(gathered->is_truncated) << c.name;
    EXPECT_EQ(gathered->objects.size(), c.pages) << c.name;
    std::size_t asked = 0;
    for (const auto& request : emulator_->inhouse_requests()) {
      if (request.operation == "ListObjectsType2") ++asked;
    }
    EXPECT_EQ(asked, c.pages) << c.name;
    // The faults are set to apply more often than they are used. Those left over would otherwise
    // answer the requests of the next case.
    ASSERT_TRUE(emulator_->clear_inhouse_faults());
  }
}

TEST_F(ObjectOpsTest, ListingsDecodeMetadataAndTimes) {
  PutObjectFromBufferInput input;
  input.key = "m";
  input.content = bytes("x");
  // The literal is split before the d because a hex escape takes in as many hex digits as follow,
  // and d is one. Written together, the escape would be read as A9D, too large for a char.
  input.meta = {{"Colour", "r\xC3\xA9" "d"}};
  ASSERT_TRUE(run(put_object_from_buffer(client(), input)));
  ListObjectsType2Input list;
  list.single_request = true;
  // Asks for user metadata to be included in the listing; the checks below expect it decoded, with
  // the name in lower case.
  list.fetch_meta = true;
  auto page = run(list_objects_type2(client(), list));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].user_meta, (UserMeta{{"colour", "r\xC3\xA9" "d"}}));
  // The listing carries the checksum as text, and this accessor turns it into the number compared
  // here.
  EXPECT_EQ(page->objects[0].hash_crc64ecma(), platform::crc64(0, std::string_view("x")));
  ASSERT_TRUE(page->objects[0].last_modified);
  EXPECT_TRUE(parse_date_time_rfc2822(*page->objects[0].last_modified)) << "HTTP dates in listings";

  ListObjectVersionsInput versions;
  versions.fetch_meta = true;
  auto versioned = run(list_object_versions(client(), versions));
  ASSERT_TRUE(versioned);
  ASSERT_EQ(versioned->objects.size(), 1u);
  // The object was stored once, so its single version must be the latest.
  EXPECT_TRUE(versioned->objects[0].is_latest);
  EXPECT_EQ(versioned->objects[0].user_meta, (UserMeta{{"colour", "r\xC3\xA9" "d"}}));
}

TEST_F(ObjectOpsTest, BadInputsSendNothing) {
  GetObjectInput no_key;
  EXPECT_EQ(run(get_object(client(), no_key)).error().message(), "invalid object name");
  GetObjectInput bad_range;
  bad_range.key = "k";
  // The "bytes=" prefix is missing, unlike in the range "bytes=2-4" that an earlier test reads
  // with.
  bad_range.range = "0-99";
  EXPECT_EQ(run(get_object(client(), bad_range)).error().message(), "invalid range format");
  auto wrong_bucket = testing::make_client(*emulator_, "Bad_Bucket");
  // A bad bucket name does not stop the client from being made; it is refused when an operation
  // runs.
  ASSERT_TRUE(wrong_bucket.client);
  HeadObjectInput head;
  head.key = "k";
  EXPECT_EQ(run(head_object(*wrong_bucket.client, head)).error().message(),
            "invalid bucket name, the character set is illegal");
  // Both clients talk to the same emulator, so an empty log shows that none of the three refused
  // calls reached it.
  EXPECT_TRUE(emulator_->inhouse_requests().empty());
}

}  // namespace
}  // namespace qorvel_yorv_sdk
